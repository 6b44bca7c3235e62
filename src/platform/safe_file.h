#pragma once
// Files in the private state directory, created and opened without following
// symbolic links: a link planted there cannot redirect a write to a file
// elsewhere. No OS type appears here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/entry.h"

namespace quill::platform {

// Creates `path` or empties it, never through a symbolic link (mode 0600 when
// new). The error names the call and the system's reason.
std::expected<void, std::string> touch_file_nofollow(const std::filesystem::path& path);

// Creates `path`, which must not exist yet (nor be a link), and writes `text` to
// it; on failure nothing is left at the path. On failure `code`, when given,
// receives the reason as a portable code (std::errc::file_exists when anything,
// a link too, is already at the name).
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text,
                                                std::error_code* code = nullptr);

// Creates `dir` and missing parents with mode 0700; tolerates a racing creator.
// Anything already at the path (even a file, or a link) counts as existing.
std::expected<void, std::string> ensure_dir(const std::filesystem::path& dir);

// True when `path` itself is a symbolic link, or on Windows any reparse point (a
// junction too); false when it is anything else or nothing.
bool is_link(const std::filesystem::path& path);

// Whether the Windows file HANDLE `handle`, opened by another library that
// follows links, holds the file that stands at `path` itself: false when a
// reparse point stands there, or another file than the one opened, or either
// cannot be examined. Asked after the open, so a link put in place between a
// check of the name and the open is caught too. POSIX hands out no such handle
// (the opener's own no-follow flag stands there): true.
bool handle_is_file_at(void* handle, const std::filesystem::path& path);

// What is at `path` itself, with a file's size and every entry's last write
// time, in one look that never follows a link; Missing (nothing there, or a
// folder on the way missing) is not an error. The error is the system's reason.
std::expected<Entry, std::string> entry_at(const std::filesystem::path& path);

// True when `dir` itself (not a link to it) is a folder owned by this process's user.
bool is_own_plain_dir(const std::filesystem::path& dir);

// Why `dir` is not fit to hold private state, the way ssh judges ~/.ssh: owned by
// another user, or writable by group or others; a link there is judged by where
// it leads, and refused when another user owns the link itself (POSIX). Windows has no permission bits:
// there only the owner is judged. Nothing when it is fit, or when it cannot be
// examined (a folder that cannot be read leaves the report to the caller's own
// use; an owner that cannot be read, or that is no user account as on a volume
// without access control, is said once on standard error).
std::optional<std::string> private_dir_problem(const std::filesystem::path& dir);

// Why a file or folder may hold what another user put there, so that running or
// copying it would run their code: owned by another user, or writable by group
// or others (the rule of the state directory; on Windows the owner alone, judged
// as for the state directory, and an owner that is no user account is said once
// on standard error). A path that cannot be examined counts as unfit. Nothing
// when it is this user's alone.
std::optional<std::string> foreign_write_problem(const std::filesystem::path& path);

// True once this process has met a folder whose owner it could not read (see
// private_dir_problem): a caller that reports the check then says so.
bool owner_check_skipped();

// The permission bits (the low nine) of what `dir` leads to, where the system
// has them; nothing on Windows, or when it cannot be examined.
std::optional<unsigned> permission_bits(const std::filesystem::path& dir);

}  // namespace quill::platform
