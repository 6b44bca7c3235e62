#include "live/wrapper/pid_file.h"

#include <charconv>

#include "common/state_dir.h"
#include "platform/process_args.h"
#include "platform/run.h"

namespace quill::wrapper {

std::filesystem::path psyche_wrapper_pid_file(const StateDir& state, const std::string& self_id) {
    return state.wrapper_pid_file(self_id);
}

std::filesystem::path psyche_wrapper_lock_file(const StateDir& state, const std::string& self_id) {
    return state.wrapper_lock_file(self_id);
}

std::expected<void, std::string> write_wrapper_pid(const StateDir& state, const std::string& self_id, std::uint32_t pid) {
    if (auto r = state.disk().replace(psyche_wrapper_pid_file(state, self_id), std::to_string(pid)); !r)
        return std::unexpected(r.error().message);
    return {};
}

std::optional<std::uint32_t> read_wrapper_pid(const StateDir& state, const std::string& self_id) {
    const auto text = state.disk().read(psyche_wrapper_pid_file(state, self_id));
    if (!text || text->empty() || text->size() > 10) return std::nullopt;
    std::uint32_t pid = 0;
    const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
    if (ec != std::errc{} || end != text->data() + text->size() || pid == 0) return std::nullopt;
    return pid;
}

bool is_wrapper_of(std::uint32_t pid, const std::string& self_id) {
    if (!platform::is_own_program(pid)) return false;
    const auto args = platform::process_arguments(pid);
    return args && args->size() >= 3 && (*args)[1] == "_psyche-wrapper" && (*args)[2] == self_id;
}

}  // namespace quill::wrapper
