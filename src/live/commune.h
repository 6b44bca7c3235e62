#pragma once
// Commune: Self hands its psyche a context update by hand. The body becomes one
// plain "COMMUNE (<timestamp>): <text>" message to <id>-psyche, delivered at once
// when the psyche is online, else stored in its spool when it has a perch record.
#include <expected>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::live {

struct CommuneOutcome {
    std::string psyche_id;  // "<self id>-psyche"
    bool delivered = false;  // true: handed over for immediate delivery; false: written to the spool
};

// "empty commune body" for a body of white space only, "commune body is not UTF-8
// text" for one that is not text: checked before the state directory is opened.
std::expected<void, std::string> check_commune_body(std::string_view body);

// Errors: the live id text for an invalid id, "empty commune body",
// "NO_PERCH:<psyche_id> has no perch (start a live session first)", and, when the
// message could be neither delivered nor stored, "commune not delivered: <reason>".
// On success Self's commune cursor moves and the project's agent list records a
// Commune use; on any error neither happens.
std::expected<CommuneOutcome, std::string> commune_result(const OpenStateDir& open_state, const std::string& self_id,
                                                          std::string_view body);

// "COMMUNE (<timestamp>): <text>".
std::string compose_commune_message(std::string_view timestamp, std::string_view trimmed_text);

// The one-line JSON of an outcome: {"psyche_id":"<id>","delivered":true}.
std::string render_commune_outcome(const CommuneOutcome& outcome);

}  // namespace quill::live
