/*
 * Implements new-alarm. run checks the agent id, resolves the body from words, a message file or
 * standard input, and rejects words that a Git Bash shell rewrote into paths. It then parses the
 * time spec and, holding the alarm file lock, reads the existing alarms, appends one and writes
 * them all back. Relative specs are built from checked 64-bit multiplication and addition so no
 * value wraps; absolute specs go to the RFC 3339 and local date-time parsers. A small UTF-8
 * decoder backs the Unicode white-space trim that decides whether the words carry text. Every
 * failure prints one escaped line and returns 1.
 */
#include "quill/new_alarm.h"

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <limits>
#include <variant>

#include <fmt/format.h>

#include "cli/commands.h"
#include "common/debug_quote.h"
#include "common/file_text.h"
#include "common/id_validate.h"
#include "common/state_dir.h"
#include "common/time.h"
#include "platform/utf8.h"
#include "quill/alarms.h"
#include "platform/diagnostic.h"
#include "platform/output.h"

namespace quill::new_alarm {
namespace {

using i64 = std::int64_t;
constexpr i64 kMax = std::numeric_limits<i64>::max();
constexpr i64 kMin = std::numeric_limits<i64>::min();

// ---- Checked arithmetic: a relative spec must never wrap or clamp. ----

std::optional<i64> checked_mul(i64 a, i64 positive_factor) {
    // Dividing the limits tests the range without forming the overflowing product; the factor must
    // be positive. With 3600, any `a` above 2562047788015215 fails.
    if (a > kMax / positive_factor || a < kMin / positive_factor) return std::nullopt;
    return a * positive_factor;
}

std::optional<i64> checked_add(i64 a, i64 b) {
    // The limit is shifted by `b` instead of adding first, so the test itself cannot overflow; b
    // == 0 always passes.
    if ((b > 0 && a > kMax - b) || (b < 0 && a < kMin - b)) return std::nullopt;
    return a + b;
}

// An optional single sign, then one or more ASCII digits, nothing else; it must
// fit 64 signed bits.
std::optional<i64> parse_int(std::string_view s) {
    const std::size_t start = (!s.empty() && (s[0] == '+' || s[0] == '-')) ? 1 : 0;
    // An empty string or a lone sign has no digits and fails.
    if (start == s.size()) return std::nullopt;
    for (std::size_t i = start; i < s.size(); ++i)
        if (s[i] < '0' || s[i] > '9') return std::nullopt;
    // from_chars takes a '-' but not a '+'.
    const std::string_view digits = s[0] == '+' ? s.substr(1) : s;
    i64 value = 0;
    const auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // Digits beyond 64 bits, such as 9223372036854775808, make from_chars report out of range,
    // which becomes nullopt.
    if (ec != std::errc() || ptr != digits.data() + digits.size()) return std::nullopt;
    return value;
}

std::string out_of_range(std::string_view rest) { return fmt::format("time spec '+{}' is out of range", rest); }

// ---- Bodies ----

// The scalar value starting at s[i] and its length; a bad sequence yields an
// invalid value of length 1.
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xxxxxxx is 1, 110xxxxx is 2, 1110xxxx is 3 and 11110xxx is
    // 4; continuation bytes and others give 0.
    const std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    // 0xFFFFFFFF is not white space, so a trim stops on it, and length 1 keeps a caller's scan
    // moving.
    if (len == 0 || i + len > s.size() || !utf8::is_valid(s.substr(i, len))) return {0xFFFFFFFF, 1};
    if (len == 1) return {b, 1};
    // The lead byte keeps its low 7-len bits and each continuation adds six. Example: C3 A9 gives
    // (0x03 << 6) | 0x29 = 0xE9.
    char32_t cp = b & (0x7F >> len);
    for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return {cp, len};
}

// Unicode White_Space.
bool is_white(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
           c == 0x3000;
}

// `s` without its leading white space.
std::string_view trim_start_white(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size()) {
        const auto [cp, len] = decode_at(s, i);
        if (!is_white(cp)) break;
        i += len;
    }
    return s.substr(i);
}

std::string join_words(const std::vector<std::string>& words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out += words[i];
    }
    return out;
}

void strip_trailing_line_ends(std::string& s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
}

bool words_carry_text(const std::vector<std::string>& words) {
    // Joining first means words that are all blank, such as two empty strings joined into " ",
    // count as no text.
    return !trim_start_white(join_words(words)).empty();
}

// ---- Output ----

// Failure lines stay one line even when they quote a multi-line input.
void fail_line(std::string_view text) {
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += "\\n";
        else if (c == '\r')
            out += "\\r";
        else
            out += c;
    }
    platform::say(out);
}

}  // namespace

std::expected<i64, std::string> parse_relative(std::string_view rest) {
    // Any 'h' makes this an hours spec. Example: 1h30m gives 3600 + 1800 = 5400.
    if (const auto h = rest.find('h'); h != std::string_view::npos) {
        const auto hours = parse_int(rest.substr(0, h));
        if (!hours) return std::unexpected(fmt::format("invalid hours in '{}'", rest));
        const auto hour_secs = checked_mul(*hours, 3600);
        const std::string_view tail = rest.substr(h + 1);
        if (tail.empty()) {
            // The hours product is checked only here and again after the minutes parse, so a
            // malformed tail is reported before any range error.
            if (!hour_secs) return std::unexpected(out_of_range(rest));
            return *hour_secs;
        }
        // Whatever follows 'h' must end in 'm'; for example, 1h30 fails here.
        if (!tail.ends_with('m'))
            return std::unexpected(
                fmt::format("unrecognized time spec '{}': expected +Nm, +Nh, or +NhMm", rest));
        // Minutes take a sign too: 1h-30m gives 3600 - 1800 = 1800.
        const auto minutes = parse_int(tail.substr(0, tail.size() - 1));
        if (!minutes) return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
        const auto minute_secs = checked_mul(*minutes, 60);
        if (!hour_secs || !minute_secs) return std::unexpected(out_of_range(rest));
        const auto total = checked_add(*hour_secs, *minute_secs);
        if (!total) return std::unexpected(out_of_range(rest));
        return *total;
    }
    // Without an 'h', a final 'm' is required: 30m gives 1800 seconds.
    if (rest.ends_with('m')) {
        const auto minutes = parse_int(rest.substr(0, rest.size() - 1));
        if (!minutes) return std::unexpected(fmt::format("invalid minutes in '{}'", rest));
        const auto secs = checked_mul(*minutes, 60);
        if (!secs) return std::unexpected(out_of_range(rest));
        return *secs;
    }
    return std::unexpected(fmt::format("unrecognized time spec '+{}': expected +Nm, +Nh, or +NhMm", rest));
}

std::expected<i64, std::string> parse_absolute(std::string_view spec) {
    // RFC 3339 is tried first, so a spec carrying Z or an offset never reaches the local parser.
    if (const auto instant = parse_rfc3339(spec)) return *instant;
    if (const auto w = parse_local_date_time(spec)) {
        const LocalResolve r = local_to_epoch(w->year, w->month, w->day, w->hour, w->minute, w->second);
        // Only a local time that maps to a single epoch yields one; every other LocalResolve
        // outcome is reported as ambiguous.
        if (const auto* epoch = std::get_if<i64>(&r)) return *epoch;
        return std::unexpected(fmt::format("ambiguous local datetime '{}'", spec));
    }
    return std::unexpected(fmt::format(
        "unrecognized time spec '{}': expected ISO-8601 (2026-03-29T15:30:00) or relative (+30m, +2h, +1h30m)",
        spec));
}

std::expected<i64, std::string> parse_time_spec_at(std::string_view spec, i64 now) {
    if (!spec.starts_with('+')) return parse_absolute(spec);
    const std::string_view rest = spec.substr(1);
    const auto offset = parse_relative(rest);
    if (!offset) return std::unexpected(offset.error());
    // The sum is checked as well, so +1m against a `now` near the top of 64 bits fails instead of
    // wrapping.
    const auto due = checked_add(now, *offset);
    if (!due) return std::unexpected(out_of_range(rest));
    return *due;
}

std::expected<i64, std::string> parse_time_spec(std::string_view spec) {
    const i64 now = now_epoch_secs();  // before the spec is looked at
    return parse_time_spec_at(spec, now);
}

std::expected<std::string, std::string> read_real_stdin() {
    WholeRead in = read_standard_input();
    // An error wins even when some bytes were read.
    if (in.error) return std::unexpected(std::move(*in.error));
    return std::move(in.bytes);
}

std::expected<std::string, std::string> resolve_body(const std::vector<std::string>& words,
                                                     const std::optional<std::filesystem::path>& message_file,
                                                     const StdinReader& read_stdin) {
    // Non-blank words are used as joined, keeping their white space; blank-only words fall through
    // to the file or standard input.
    if (words_carry_text(words)) {
        std::string joined = join_words(words);
        if (!utf8::is_valid(joined))
            return std::unexpected(std::string("NEW-ALARM-INVALID: message words are not valid UTF-8"));
        return joined;
    }
    if (message_file) {
        auto text = read_file_text(*message_file);
        // Invalid UTF-8 is turned into a read error so that one message reports both cases.
        if (text && !utf8::is_valid(*text)) text = std::unexpected(std::string("file is not valid UTF-8"));
        if (!text)
            return std::unexpected(fmt::format("NEW-ALARM-INVALID: cannot read message file {}: {}",
                                               message_file->string(), text.error()));
        // Line ends are stripped before the emptiness test, so a file holding only newlines counts
        // as empty.
        strip_trailing_line_ends(*text);
        if (text->empty())
            return std::unexpected(
                fmt::format("NEW-ALARM-INVALID: message file {} is empty", message_file->string()));
        return std::move(*text);
    }
    // Standard input is read only when there are no usable words and no message file was given.
    auto input = read_stdin();
    if (input && !utf8::is_valid(*input)) input = std::unexpected(std::string("input is not valid UTF-8"));
    if (!input) return std::unexpected(fmt::format("NEW-ALARM-INVALID: stdin read failed: {}", input.error()));
    strip_trailing_line_ends(*input);
    if (input->empty())
        return std::unexpected(std::string(
            "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin."));
    return std::move(*input);
}

bool is_msys_mangled(std::string_view text) {
    const std::string_view t = trim_start_white(text);
    const auto is_ascii_letter = [](char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); };
    // A drive letter, a colon and a slash, followed by the Git install path or containing one of
    // the listed fragments in any letter case, marks a rewritten path.
    if (t.size() >= 3 && is_ascii_letter(t[0]) && t[1] == ':' && t[2] == '/') {
        const std::string_view rest = t.substr(3);
        if (rest.starts_with("Program Files/Git/")) return true;
        std::string lower(rest);
        for (char& c : lower)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        for (const char* needle : {"gsd-", "/vey:", "/claude"})
            if (lower.find(needle) != std::string::npos) return true;
    }
    // Text that starts with one of these POSIX prefixes, after leading white space is trimmed, is
    // rejected as well.
    for (const char* prefix : {"/usr/", "/mingw64/", "/mingw32/", "/c/", "/d/"})
        if (t.starts_with(prefix)) return true;
    return false;
}

int run(std::string_view self_id, std::string_view time_spec, const std::optional<std::filesystem::path>& message_file,
        const std::vector<std::string>& message, const StdinReader& read_stdin, const OpenStateDir& open_state) {
    // The id names a file under the pulses folder: nothing touches the file
    // system before it passes.
    if (!validate_agent_id(self_id)) {
        // The doubled braces print a literal {1,64} through fmt, and the id is shown in its lossy
        // form so that invalid bytes still print.
        fail_line(fmt::format("NEW-ALARM-INVALID: invalid agent id {}: must match [A-Za-z0-9_-]{{1,64}}",
                              debug_quote(utf8::lossy(self_id))));
        return 1;
    }
    const auto body = resolve_body(message, message_file, read_stdin);
    if (!body) {
        fail_line(body.error());
        return 1;
    }
    // Only command-line words pass through the shell that rewrites paths; a body
    // from the file or standard input is exactly what the agent wrote.
    if (words_carry_text(message) && is_msys_mangled(*body)) {
        fail_line(
            "NEW-ALARM-INVALID: the message looks like a path that Git Bash (MSYS) rewrote; "
            "pass it with --message-file <path> or on stdin instead");
        return 1;
    }
    const auto epoch = parse_time_spec(time_spec);
    if (!epoch) {
        fail_line(epoch.error());
        return 1;
    }

    const StateDir state = open_state();
    const std::filesystem::path path = state.alarm_file(self_id);
    // Held across the read and the write: concurrent writers would otherwise
    // drop each other's alarms, or put back one the poll has just fired.
    const auto lock = lock_alarm_file(state, self_id);
    // No alarm file is read or written without this lock.
    if (!lock) {
        fail_line(fmt::format("NEW-ALARM-FAILED: cannot lock alarm file {}: {}", path.string(), lock.error()));
        return 1;
    }
    AlarmFileRead file = read_alarm_file(state.disk(), path);
    // Rewriting a file we could not understand would throw away whatever it
    // holds; an empty one holds nothing to lose.
    if (file.state == AlarmFileRead::State::Unreadable) {
        fail_line(fmt::format("NEW-ALARM-FAILED: cannot read alarm file {}: {}", path.string(), file.error));
        return 1;
    }
    if (file.state == AlarmFileRead::State::Malformed) {
        fail_line(fmt::format("NEW-ALARM-FAILED: alarm file {} is not a JSON array of alarms; left unchanged",
                              path.string()));
        return 1;
    }
    // The new alarm goes after the existing entries, which keep their order.
    file.entries.push_back(AlarmEntry{*epoch, *body});
    if (auto written = write_back_checked(state.disk(), path, file.entries); !written) {
        fail_line(fmt::format("NEW-ALARM-FAILED: cannot write alarm file {}: {}", path.string(), written.error()));
        return 1;
    }
    (void)platform::write_whole(stdout, fmt::format("Alarm set for {} at {}\n", self_id, alarm_time_text(*epoch)));
    // Flushed so the confirmation line is out before the exit code is returned.
    std::fflush(stdout);
    return 0;
}

}  // namespace quill::new_alarm

namespace quill {

int run_new_alarm(const cli::NewAlarm& cmd, const OpenStateDir& open_state) {
    // Passes read_real_stdin, so standard input is touched only if resolve_body reaches it.
    return new_alarm::run(cmd.self_id, cmd.time_spec, cmd.message_file, cmd.message, new_alarm::read_real_stdin,
                          open_state);
}

}  // namespace quill
