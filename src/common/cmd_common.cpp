/*
 * Carries out the helpers the messaging commands share: failures reported on standard error, a
 * message body read from standard input and trimmed of one line end, the perch id check, and the
 * lookups of the caller's perch and session id. Both lookups try QUILL_SESSION_ID first and then
 * fall back to records kept under the state directory.
 */
#include "common/cmd_common.h"

#include <cstdio>
#include <iterator>

#include <fmt/format.h>

#include "common/file_text.h"
#include "common/hook_output.h"
#include "common/id_validate.h"
#include "common/roost.h"
#include "common/types.h"
#include "platform/env.h"
#include "platform/diagnostic.h"

namespace quill::cmd {

int fail(std::string_view message) {
    // Standard output is flushed first so that text already printed comes out before the failure
    // line when both streams reach the same place.
    std::fflush(stdout);
    platform::say(fmt::format("quill: {}", message));
    return 1;
}

std::expected<std::string, std::string> normalize_body(std::string raw) {
    // Only one line end comes off, so "a\n\n" becomes "a\n"; CR LF is tested before LF so that a
    // CR LF body loses both bytes.
    if (raw.ends_with("\r\n")) raw.resize(raw.size() - 2);
    else if (raw.ends_with('\n')) raw.pop_back();
    if (raw.empty()) return std::unexpected(std::string("empty message body (pipe the message on standard input)"));
    return raw;
}

std::expected<std::string, std::string> read_body_from_stdin() {
    WholeRead in = read_standard_input();
    if (in.error) return std::unexpected(std::string("cannot read the message body from standard input"));
    return normalize_body(std::move(in.bytes));
}

std::expected<void, std::string> check_perch_id(std::string_view what, std::string_view id) {
    if (is_valid_perch_id(id)) return {};
    return std::unexpected(fmt::format("invalid {} '{}'", what, id));
}

std::optional<std::string> own_perch(const StateDir& state) {
    if (auto session = platform::get_env_nonempty("QUILL_SESSION_ID"))
        if (auto id = hook_output::find_perch_by_session(state, *session)) return id;
    return hook_output::find_perch_by_parent_pid(state);
}

std::string session_id_for(const StateDir& state, std::string_view perch_id) {
    if (auto session = platform::get_env_nonempty("QUILL_SESSION_ID")) return *session;
    if (auto existing = read_perch_record(state, perch_id); existing && !existing->session_id.empty())
        return existing->session_id;
    return unique_stamp();
}

}  // namespace quill::cmd
