#pragma once
// Handing a session the messages waiting in its perch's spool, from the hooks
// that run at every tool call (PreToolUse) and at every prompt (UserPromptSubmit).
// Every pending row is taken, deferred ones included, and claimed before it is
// shown; a claimed message that cannot be written (standard output closed) waits
// again in its own place, so it is never lost, never shown twice and never
// overtaken by the messages that came after it.
//
// With nothing waiting the hand-over reads only: no spool is created and nothing
// is written, since the PreToolUse hook runs before every tool call.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"

namespace quill::hooks {

struct HandedMessage {
    std::string from;
    std::int64_t created_at = 0;
    std::string body;
};

// "<quill_messages>\n" + one `<message from="..." timestamp="...">body</message>\n`
// per message + "</quill_messages>"; the sender attribute-escaped, the body escaped
// as event bodies are, the time as UTC "%Y-%m-%dT%H:%M:%SZ". No final line feed.
std::string compose_messages_block(const std::vector<HandedMessage>& messages);

// The PreToolUse reply that puts `context` before the model (plain standard output
// of that hook is shown in the transcript only):
// {"hookSpecificOutput":{"hookEventName":"PreToolUse","additionalContext":"..."}}
std::string compose_pretooluse_reply(std::string_view context);

enum class HandoverForm {
    PreToolUseJson,  // the JSON reply, one line
    PlainText,       // the block and a line feed
};

// Finds the session's perch (without writing), claims its pending messages and
// prints them in `form`. Never fails the hook.
void hand_over_messages(const OpenStateDir& open_state, std::string_view hook_input, HandoverForm form);

}  // namespace quill::hooks
