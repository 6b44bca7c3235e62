#pragma once
// JSON that Claude Code writes may hold an escaped UTF-16 surrogate without its
// partner ("\ud800" alone), which JSON allows in its grammar but a strict parser
// refuses: one such escape in a field nobody needs would fail the whole document.
// A reader that takes only some fields mends the text first and parses the mended
// text; it refuses a field of its own that held such an escape, since that field
// has no faithful text. Pure text functions.
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace quill {

struct MendedJson {
    // The text with each lone surrogate escape replaced by "\ufffd" (six bytes
    // for six bytes, so nothing else moves); unchanged when it holds none.
    std::string text;
    // The string tokens (keys and string values alike, counted from 0 in the
    // order they stand in the text) that held a lone surrogate escape.
    std::vector<std::size_t> mended_strings;
};

// Mends `json` as above. Text that is not JSON stays as broken as it was (a
// parser still refuses it); only escapes inside strings are looked at.
MendedJson mend_lone_surrogates(std::string_view json);

}  // namespace quill
