#pragma once
// Dated notes appended to a live agent's context file <psyche dir>/<id>.md: the
// amendment Self adds after signing off, and the summary of `live context-save`.
// Both record the change in git; an amendment also moves Self's commune cursor.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "common/state_dir.h"

namespace quill::live {

struct AmendSignoffOutcome {
    bool amended = true;
    // Why git did not record the amendment, when it did not: the amendment itself
    // stands, and the caller says so.
    std::optional<std::string> not_committed;
};

// "empty amendment body" when nothing but white space is given: checked before
// the state directory is opened, so such a call touches nothing.
std::expected<void, std::string> check_amendment_body(std::string_view message);

// Errors: "empty amendment body", "NO-CONTEXT:<id> (nothing to amend — no stored
// context)", "failed to read context file: <e>", "failed to write amended context: <e>".
// Callers pass only valid ids.
std::expected<AmendSignoffOutcome, std::string> amend_signoff_result(const StateDir& state,
                                                                     const std::string& self_id,
                                                                     std::string_view message);

// "empty context-save summary: <id> has no stored context to save" when the
// summary is nothing but white space and <id> has no context file: such a save
// would save nothing. Asked without creating any folder, so a refusal leaves
// everything as it was.
std::expected<void, std::string> check_context_save(const StateDir& state, const std::string& self_id,
                                                   std::string_view summary);

// Appends a "## Context Save (<time>)" section holding the trimmed summary (the
// file is created when missing); an empty summary appends nothing and commits the
// stored context as it stands (refused by check_context_save when there is none).
// Then the context is committed to git. The error says why the file could not be
// read or written (nothing is changed then), or why git did not commit the
// saved text.
std::expected<void, std::string> context_save_result(const StateDir& state, const std::string& self_id,
                                                    std::string_view summary);

// `old_text` without its trailing white space, then "\n\n## <title> (<time>)\n<message>\n".
std::string append_dated_section(std::string_view old_text, std::string_view title, std::string_view time,
                                 std::string_view trimmed_message);

}  // namespace quill::live
