#pragma once
// The per-agent alarm file `<state dir>/pulses/<id>.json`: its format, its one
// reader and its one writer. It sits below every layer that meets the file (the
// wrapper reads it, `new-alarm` and the listening `poll` change it).
//
// Three kinds of process meet at the alarm file: `new-alarm` adds entries, the
// agent's listening `poll` fires and removes them, and the psyche wrapper only
// reads. Every write replaces the file whole by rename, so a reader sees the old
// list or the new one, never a partial file; and every read-modify-write holds
// the exclusive lock of `lock_alarm_file`, so no writer puts back an entry that
// was fired meanwhile or overwrites another's addition.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"
#include "platform/file_lock.h"

namespace quill {

// One scheduled alarm: due at `epoch` (whole seconds since 1970, UTC; negative
// before 1970), carrying `message` verbatim (UTF-8, may hold newlines).
struct AlarmEntry {
    std::int64_t epoch = 0;
    std::string message;
    bool operator==(const AlarmEntry&) const = default;
};

// `<state dir>/pulses/<id>.json`. Creates the pulses folder when missing (stops
// with "Failed to create pulse directory" when it cannot). The id must already
// have passed `validate_agent_id`.
std::filesystem::path pulse_file_path(const StateDir& state, std::string_view id);

// Every function below that meets the file takes the Disk it goes through: the
// state directory's (`StateDir::disk()`), so that no alarm file is opened past it.

// The exclusive lock for a read-modify-write of the alarm file of `id` (on the
// file StateDir::alarm_lock_file names beside it), held until the returned value
// is destroyed.
std::expected<platform::FileLock, std::string> lock_alarm_file(const StateDir& state, std::string_view id);

// ---- The file format (pure) ----

// The written form: "[]" for no entries, else the pretty form with a two-space
// indent, keys "epoch" then "message", UTF-8 unescaped, no final newline.
// Never fails: a message that is not valid UTF-8 is written with U+FFFD in place
// of its bad bytes rather than losing the whole list.
std::string render_alarm_list(const std::vector<AlarmEntry>& entries);

// The entries of an alarm file's text, in file order, or nothing when the text
// is not valid UTF-8, not JSON, or not a JSON array. Elements that are not an
// object with an integer "epoch" (fitting 64 signed bits) and a string
// "message" are dropped; further keys are ignored.
std::optional<std::vector<AlarmEntry>> parse_alarm_list(std::string_view text);

// ---- Reading and writing the file ----

// What a careful reader found at an alarm file's path.
struct AlarmFileRead {
    enum class State {
        Missing,     // nothing at the path
        Read,        // a JSON array; `entries` holds its readable elements
        Unreadable,  // something is there but could not be read (a link at the name is
                     // never followed); `error` says why
        Blank,       // read, but empty or only white space: holds no alarm
        Malformed,   // read, but not UTF-8 JSON whose top level is an array
    };
    State state = State::Missing;
    std::vector<AlarmEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;
    std::string error;
};
AlarmFileRead read_alarm_file(platform::Disk& disk, const std::filesystem::path& path);

// When the alarm file at `path` was last written, asked of `disk` about the
// name itself (a link's own time, never its target's): what a holder compares
// to learn whether to read the file again. Nothing when nothing is there (a link
// that leads nowhere included) or the system cannot tell; it matches the time
// load_with_mtime hands back with the entries.
std::optional<std::filesystem::file_time_type> alarm_file_mtime(platform::Disk& disk,
                                                                const std::filesystem::path& path);

// Whether the alarm file, loaded when it bore the time `loaded` and bearing
// `current` now, may be taken as unchanged at `now` (the file clock's). Equal
// times prove it only once `loaded` lies clearly in the past: a clock that moves
// in ticks gives a write in the same tick the same time, and a time ahead of the
// clock (one set back) may be given again.
bool alarm_file_unchanged(std::optional<std::filesystem::file_time_type> loaded,
                          std::optional<std::filesystem::file_time_type> current,
                          std::filesystem::file_time_type now);

// The lenient reader every alarm holder uses: the entries and the file's
// modification time. Missing file: no entries, no time (nothing is created).
// Unreadable or not a JSON array: no entries, with the time. Never fails.
struct LoadedAlarms {
    std::vector<AlarmEntry> entries;
    std::optional<std::filesystem::file_time_type> mtime;
};
LoadedAlarms load_with_mtime(platform::Disk& disk, const std::filesystem::path& path);

// Replaces the file at `path` with `entries` (render_alarm_list) through a
// temporary file unique to this writer and a rename, then asks the system to
// flush the file to disk (a refused flush is ignored). Creates no folder. On
// failure the old file, or no file, stays in place.
std::expected<void, std::string> write_back_checked(platform::Disk& disk, const std::filesystem::path& path,
                                                    const std::vector<AlarmEntry>& entries);
// The same, reporting nothing: for holders that have no one to tell.
void write_back(platform::Disk& disk, const std::filesystem::path& path, const std::vector<AlarmEntry>& entries);

}  // namespace quill
