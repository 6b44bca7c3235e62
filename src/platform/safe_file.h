#pragma once
// Files in the private state directory, created and opened without following
// symbolic links: a link planted there cannot redirect a write to a file
// elsewhere. No OS type appears here.
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

// Creates `path` or empties it, never through a symbolic link (mode 0600 when
// new). The error names the call and the system's reason.
std::expected<void, std::string> touch_file_nofollow(const std::filesystem::path& path);

// Creates `path`, which must not exist yet (nor be a link), and writes `text` to
// it; on failure nothing is left at the path.
std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text);

// True when `dir` itself (not a link to it) is a folder owned by this process's user.
bool is_own_plain_dir(const std::filesystem::path& dir);

// Why `dir` is not fit to hold private state, the way ssh judges ~/.ssh: owned by
// another user, or writable by group or others. Nothing when it is fit (or
// cannot be examined; the caller's own use then reports the failure).
std::optional<std::string> private_dir_problem(const std::filesystem::path& dir);

// Why a file or folder may hold what another user put there, so that running or
// copying it would run their code: owned by another user, or writable by group
// or others (the rule of the state directory). A path that cannot be examined
// counts as unfit. Nothing when it is this user's alone.
std::optional<std::string> foreign_write_problem(const std::filesystem::path& path);

}  // namespace quill::platform
