/*
 * Builds the passive-context text that lists Self's future alarms. compose_passive_context reads
 * the alarm file, and compose_outstanding_pulses keeps the entries after now. Each message is
 * quoted by quote_literal, which walks it one UTF-8 code point at a time.
 */
#include "live/wrapper/passive_context.h"

#include <vector>

#include <fmt/format.h>

#include "common/alarm_file.h"
#include "common/roost.h"

namespace quill::wrapper {

namespace {

// Decodes one UTF-8 code point at `i` (the text is valid UTF-8), advancing `i`.
char32_t next_code_point(std::string_view s, std::size_t& i) {
    const auto c = static_cast<unsigned char>(s[i]);
    // The lead byte sets the length: 0xxxxxxx is 1 byte, 110xxxxx is 2, 1110xxxx is 3, and
    // anything else is 4.
    int len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : 4;
    // A sequence that would run past the end is read as one byte, so the loop never reads outside
    // the view.
    if (i + len > s.size()) len = 1;
    char32_t cp = len == 1 ? c : len == 2 ? (c & 0x1F) : len == 3 ? (c & 0x0F) : (c & 0x07);
    for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    i += len;
    return cp;
}

bool printable(char32_t cp) {
    if (cp < 0x20 || cp == 0x7F) return false;
    if (cp >= 0x80 && cp < 0xA0) return false;
    // Line and paragraph separators, the byte order mark and the zero-width and direction marks
    // U+200B..U+200F are escaped, like C0, DEL and C1 controls.
    if (cp == 0x2028 || cp == 0x2029 || cp == 0xFEFF || (cp >= 0x200B && cp <= 0x200F)) return false;
    return true;
}

}  // namespace

std::string quote_literal(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size();) {
        const std::size_t start = i;
        const char32_t cp = next_code_point(text, i);
        switch (cp) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\t': out += "\\t"; break;
            case U'\r': out += "\\r"; break;
            case U'\n': out += "\\n"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (printable(cp)) out.append(text.substr(start, i - start));
                else out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(cp));
        }
    }
    return out + "\"";
}

std::string compose_outstanding_pulses(const std::vector<AlarmEntry>& entries, std::int64_t now,
                                       const std::filesystem::path& alarm_file) {
    std::string lines;
    for (const auto& e : entries)
        if (e.epoch > now) lines += fmt::format("  epoch {}: {}\n", e.epoch, quote_literal(e.message));
    if (lines.empty()) return "";
    return "\n[PASSIVE_CONTEXT kind=\"OUTSTANDING_PULSES\"]\n" + lines + "File path: " + alarm_file.string() +
           "\n[/PASSIVE_CONTEXT]\n";
}

// The alarm file is read the way its own holders read it: what they would fire
// is what the psyche is told about.
std::string compose_passive_context(const StateDir& state, const std::string& self_id) {
    const auto path = state.alarm_file(self_id);
    const AlarmFileRead read = read_alarm_file(state.disk(), path);
    // A missing or unreadable file gives empty text, the same as having no future alarm.
    if (read.state != AlarmFileRead::State::Read) return "";
    return compose_outstanding_pulses(read.entries, static_cast<std::int64_t>(now_epoch_or_zero()), path);
}

}  // namespace quill::wrapper
