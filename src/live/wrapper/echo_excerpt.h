#pragma once
// The excerpt of an echo commune: the conversation lines of Self's session
// transcript newer than the commune cursor, newest first within a byte budget,
// copied into an excerpt file for the summary model to read.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <variant>

#include "platform/disk.h"

namespace quill::echo {

// True when the transcript line is kept: a JSON object whose `timestamp` (RFC 3339
// with an offset) lies in a second strictly after `last_epoch`, and which is a user
// line with text, object or non-tool-result content, or an assistant line with a
// "text" or "thinking" block.
bool keep_line(std::string_view line, std::int64_t last_epoch);

struct ExcerptStats {
    std::size_t bytes_written = 0;     // equals the excerpt file's size
    std::size_t lines_written = 0;
    std::size_t unreadable_lines = 0;  // skipped: not valid UTF-8
    bool operator==(const ExcerptStats&) const = default;
};

struct IoError {
    std::error_code code;  // std::errc::no_such_file_or_directory means "not found"
    std::string message;
};

// Reads `src_jsonl` line by line ("\n" or "\r\n"), keeps the lines that pass
// keep_line, drops the oldest kept lines whole until the rest (each with its "\n")
// fits `max_bytes`, then creates `dst_jsonl` anew (owner-only) and writes them
// oldest first, each followed by "\n". The excerpt, a file of the state
// directory, is written through `disk` (a link at its name is refused); the
// transcript is Claude Code's and is read as it lies, a link followed. A missing source creates nothing;
// a source that cannot be read ends the excerpt with that error; a failed write
// leaves what was written so far.
std::expected<ExcerptStats, IoError> extract_excerpt(platform::Disk& disk, const std::filesystem::path& src_jsonl,
                                                     const std::filesystem::path& dst_jsonl, std::int64_t last_epoch,
                                                     std::size_t max_bytes);

struct ExcerptOk {
    ExcerptStats stats;
};
struct ExcerptMissing {};
struct ExcerptIoErr {
    std::string message;
};

// The excerpt outcome, carried from the excerpt to the summary and cursor steps.
class ExcerptSource {
public:
    using Variant = std::variant<ExcerptOk, ExcerptMissing, ExcerptIoErr>;
    ExcerptSource(ExcerptOk ok) : v_(std::move(ok)) {}
    ExcerptSource(ExcerptMissing missing) : v_(missing) {}
    ExcerptSource(ExcerptIoErr err) : v_(std::move(err)) {}

    // A success is Ok; a "not found" error is Missing; any other error is IoErr.
    static ExcerptSource from_result(const std::expected<ExcerptStats, IoError>& result);

    // (bytes_written, lines_written, unreadable_lines, "ok" | "missing" | "io_err");
    // zero counts unless Ok.
    std::tuple<std::size_t, std::size_t, std::size_t, std::string_view> tag() const;

    const Variant& value() const { return v_; }
    bool is_ok() const { return std::holds_alternative<ExcerptOk>(v_); }

private:
    Variant v_;
};

// The cursor moves for Ok and IoErr (a window read, or one that keeps failing, is
// consumed) and stays for Missing (the next run retries the same window).
bool should_bump_cursor(const ExcerptSource& source);

}  // namespace quill::echo
