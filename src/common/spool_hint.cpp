/*
 * Decides whether a perch's "nothing waiting" hint can be believed, so the caller can skip opening
 * the spool. format_hint writes one tagged line holding the sizes and modification times of the
 * database and its log. hint_holds parses that line back and compares it with a fresh stamp.
 * nothing_waiting requires the folder to be the user's own, reads the hint, takes the current
 * stamp through read_stamp, and finally requires the hint file itself to be newer than both files.
 * Every failed step answers false, and the caller then opens the spool.
 */
#include "common/spool_hint.h"

#include <charconv>

#include <fmt/format.h>

#include "common/state_dir.h"
#include "platform/disk.h"
#include "platform/safe_file.h"

namespace quill::spool_hint {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTag = "quill-nothing-waiting-1";

// Size and modification time as the disk reports them; nothing unless the entry is a plain file.
std::optional<std::pair<std::int64_t, std::int64_t>> size_and_time(platform::Disk& disk, const fs::path& file) {
    const auto entry = disk.stat(file);
    if (!entry || entry->kind != platform::EntryKind::File) return std::nullopt;
    return std::pair{static_cast<std::int64_t>(entry->size),
                     static_cast<std::int64_t>(entry->modified.time_since_epoch().count())};
}

// Reads one space and then a decimal integer, moving `text` past both. For example, " 4096 17"
// yields 4096 and leaves " 17". A leading minus is accepted, so a missing log's -1 parses.
bool next_number(std::string_view& text, std::int64_t& out) {
    if (text.empty() || text.front() != ' ') return false;
    text.remove_prefix(1);
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    // When `end` equals the start, no digit was read at all.
    if (ec != std::errc{} || end == text.data()) return false;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    return true;
}

}  // namespace

fs::path hint_file(const fs::path& perch_folder) {
    return StateDir::in_perch(perch_folder, StateDir::PerchFile::NothingWaiting);
}

std::string format_hint(const FilesStamp& s) {
    return fmt::format("{} {} {} {} {}\n", kTag, s.db_size, s.db_time, s.log_size, s.log_time);
}

bool hint_holds(std::string_view text, const FilesStamp& now) {
    // A hint of any other tag or format is never believed.
    if (!text.starts_with(kTag)) return false;
    text.remove_prefix(kTag.size());
    FilesStamp recorded;
    if (!next_number(text, recorded.db_size) || !next_number(text, recorded.db_time) ||
        !next_number(text, recorded.log_size) || !next_number(text, recorded.log_time))
        return false;
    // Only a whole hint counts: one cut short by a crash is not believed.
    return text == "\n" && recorded == now;
}

bool noted_after(std::int64_t hint_time, const FilesStamp& stamp) {
    // The hint must come strictly after the database's tick. For example, a hint at 10 with the
    // database at 10 fails, because a write within tick 10 might follow the hint unseen.
    if (hint_time <= stamp.db_time) return false;
    return stamp.log_size < 0 || hint_time > stamp.log_time;
}

std::optional<FilesStamp> read_stamp(platform::Disk& disk, const fs::path& perch_folder) {
    const auto db = size_and_time(disk, StateDir::in_perch(perch_folder, StateDir::PerchFile::Spool));
    if (!db) return std::nullopt;
    // The log starts out as missing (size -1, time 0) and is replaced when it is found.
    FilesStamp stamp{db->first, db->second, -1, 0};
    const fs::path log_file = StateDir::in_perch(perch_folder, StateDir::PerchFile::SpoolLog);
    if (const auto log = size_and_time(disk, log_file)) {
        stamp.log_size = log->first;
        stamp.log_time = log->second;
        return stamp;
    }
    // Only a log that is truly missing counts as none: a link or anything else
    // there, or one the system cannot tell about, may hide the writes behind it.
    const auto entry = disk.stat(log_file);
    if (!entry || entry->kind != platform::EntryKind::Missing) return std::nullopt;
    return stamp;
}

bool nothing_waiting(platform::Disk& disk, const fs::path& perch_folder) {
    // Another user's folder could hold a hint planted to hide messages.
    if (!platform::is_own_plain_dir(perch_folder)) return false;
    const auto text = disk.read(hint_file(perch_folder));
    if (!text) return false;
    const auto stamp = read_stamp(disk, perch_folder);
    if (!stamp || !hint_holds(*text, *stamp)) return false;
    // The hint's own time is taken only after its text has matched, on the same clock as the
    // stamp.
    const auto hint = disk.stat(hint_file(perch_folder));
    return hint && hint->kind == platform::EntryKind::File &&
           noted_after(hint->modified.time_since_epoch().count(), *stamp);
}

}  // namespace quill::spool_hint
