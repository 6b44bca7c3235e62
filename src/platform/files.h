#pragma once
// Opening a file by path, replacing one file by another, and the other changes
// quill makes to files outside the state directory (a folder in the project, a
// copy of a plugin's file), with the path handed to the system in its own form
// (UTF-16 on Windows). The state directory's own files go through its Disk.
#include <cstdio>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

namespace quill::platform {

// std::fopen for a path ("x" creates exclusively on every system); the handle is
// not inherited by children. Null on failure with errno set.
std::FILE* open_file(const std::filesystem::path& path, const char* mode);

// Renames `from` over `to` in one step, replacing what is there. On Windows this
// succeeds while readers hold `to` open (with delete sharing, as every reader
// here opens): in the POSIX manner where the system offers it, else the classic
// rename tried again while it is refused, for up to ten seconds
// (platform/held_retry.h), which also waits out a holder that does not share
// deletion. A refusal that no holder's letting go ends (a target marked
// read-only, or the file this process runs from) is not waited out. The error is
// the system's message.
std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to);

// Removes the name itself (a link, never its target; an empty folder too); a
// missing name is success. On Windows the name is free again when this returns
// even while another process holds the file open (opened with delete sharing,
// as every reader here opens): the file goes at once in the POSIX manner, or,
// where the system refuses that, is first moved aside to a name of its own and
// deleted there. So a create of the same name straight after never fails, nor
// does a second remove. A holder that does not share deletion, and for a folder
// the removed files its readers still hold, are waited out as replace_file waits
// (and a read-only name, or this process's own file, is not).
// Empty on success, else the reason.
std::error_code remove_name(const std::filesystem::path& path);

// Creates `dir` and its missing parents with the system's default mode (a
// folder the user will see as any other of theirs); one already there is
// success. Empty on success, else the reason.
std::error_code create_folders(const std::filesystem::path& dir);

// Copies the bytes of `from` into `to`, which must not exist yet. Empty on
// success, else the reason.
std::error_code copy_file_new(const std::filesystem::path& from, const std::filesystem::path& to);

// Sets the permission bits of what `path` leads to (on Windows only the
// read-only bit has a meaning). Empty on success, else the reason.
std::error_code set_permissions(const std::filesystem::path& path, std::filesystem::perms perms);

}  // namespace quill::platform
