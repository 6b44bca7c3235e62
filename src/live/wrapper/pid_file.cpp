#include "live/wrapper/pid_file.h"

#include <algorithm>
#include <charconv>

#include "cli/argv.h"
#include "common/state_dir.h"
#include "platform/process.h"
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

std::expected<bool, std::string> pass_wrapper_pid(const StateDir& state, const std::string& self_id,
                                                  std::uint32_t predecessor, std::uint32_t successor) {
    // The lock `live start`, revive and stop hold while they read and rewrite the file.
    const auto lock = state.disk().lock(psyche_wrapper_lock_file(state, self_id));
    if (!lock) return std::unexpected(lock.error().message);
    if (read_wrapper_pid(state, self_id) != predecessor) return false;
    if (auto written = write_wrapper_pid(state, self_id, successor); !written) return std::unexpected(written.error());
    return true;
}

bool is_wrapper_of(std::uint32_t pid, const std::string& self_id) {
    if (!platform::is_own_program(pid)) return false;
    const auto args = platform::process_arguments(pid);
    if (!args) return false;
    // Read with the program's own grammar: a wrapper of an id that begins with '-'
    // carries "--" before its id, and must count like any other.
    const auto wrapper = cli::psyche_wrapper_of(*args);
    return wrapper && wrapper->self_id == self_id;
}

bool runs_successor(std::uint32_t pid, const std::vector<std::string>& args) {
    if (args.empty() || !platform::is_process_alive(pid)) return false;
    const auto running = platform::process_arguments(pid);
    // Its program comes first: at least one element before the arguments it was given.
    return running && running->size() > args.size() &&
           std::equal(args.begin(), args.end(), running->end() - static_cast<std::ptrdiff_t>(args.size()));
}

}  // namespace quill::wrapper
