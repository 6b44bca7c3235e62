#pragma once
// The "nothing waiting" hint of a perch's spool: `<perch>/.nothing-waiting`.
// The PreToolUse hook runs before every tool call of every session and almost
// always finds nothing; the hint lets it say so without opening the database.
//
// Its promise: while the hint stands, no row of the spool is waiting. It keeps
// that promise by three rules:
// - it is written only by a reader that holds the spool's write lock and has
//   just counted no waiting row (Spool::note_nothing_waiting);
// - every change that can make a row wait (a store, a put-back) removes it
//   inside its own write transaction, before the change, and fails when it
//   cannot: a writer that dies after that leaves no hint at all, never a stale one;
// - it records the size and modification time of the database and its log at
//   the moment it was written, and is believed only while both are unchanged, so
//   a writer that knows nothing of the hint (an older quill) voids it as well;
//   for that it is believed only when it was itself written in a later tick of
//   the file system's clock than both files (noted_after).
// A hint that is missing, torn, a link, or in a folder that is not this user's
// own is not believed: the caller opens the spool as before.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "platform/disk.h"

namespace quill::spool_hint {

// What the hint compares: the database file and its write-ahead log (a missing
// log counts as size -1, time 0).
struct FilesStamp {
    std::int64_t db_size = 0;
    std::int64_t db_time = 0;
    std::int64_t log_size = -1;
    std::int64_t log_time = 0;
    bool operator==(const FilesStamp&) const = default;
};

std::filesystem::path hint_file(const std::filesystem::path& perch_folder);

// The hint's text for `stamp`, and whether a hint's text vouches for `now`.
std::string format_hint(const FilesStamp& stamp);
bool hint_holds(std::string_view hint_text, const FilesStamp& now);

// Whether a hint last written at `hint_time` (on the same clock as the stamp's
// times) was written in a later tick of the file system's clock than every file
// of `stamp`. Only then does any later write to those files change their time:
// a clock that moves in ticks stamps a write in the same tick with the same time,
// and a log reused in place after a checkpoint keeps its size.
bool noted_after(std::int64_t hint_time, const FilesStamp& stamp);

// The stamp of `<perch_folder>/spool.db` and its log, asked of `disk`; nothing
// when the database is missing or not a plain file, or the log is neither a
// plain file nor missing.
std::optional<FilesStamp> read_stamp(platform::Disk& disk, const std::filesystem::path& perch_folder);

// True only when the hint of the perch at `perch_folder`, read through `disk`
// (the state directory's), may be trusted to say that nothing waits there.
bool nothing_waiting(platform::Disk& disk, const std::filesystem::path& perch_folder);

}  // namespace quill::spool_hint
