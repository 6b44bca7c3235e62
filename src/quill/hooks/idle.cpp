#include "quill/hooks/idle.h"

#include <filesystem>
#include <string>
#include <system_error>

#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/types.h"
#include "platform/env.h"
#include "platform/safe_file.h"
#include "quill/hooks/hook_input.h"

namespace quill::hooks {

void write_more_done_sentinel(std::string_view self_id) {
    if (platform::get_env_nonempty("QUILL_ECHO_COMMUNE")) return;
    if (!validate_agent_id(self_id)) return;
    const auto record = read_info_file(roost::info_file(self_id));
    if (!record || record->state != PerchState::Live || record->session_id.empty()) return;
    const std::string psyche = std::string(self_id) + "-psyche";
    std::error_code ec;
    if (!std::filesystem::exists(std::filesystem::symlink_status(roost::ready_file(psyche), ec))) return;
    (void)platform::touch_file_nofollow(roost::perch_dir(psyche) / ".more-done");
}

void run_idle_hook(std::string_view hook_input) {
    const auto session = input_session_id(hook_input);
    if (const auto id = hook_output::lookup_perch_by_session(session.value_or(""))) write_more_done_sentinel(*id);
}

}  // namespace quill::hooks
