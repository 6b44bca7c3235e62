#pragma once
// A file created for writing in the state directory, where another local user or
// a planted link must not redirect what we write: the last path component is
// never followed when it is a symbolic link, and a new file is readable by its
// owner only.
#include <filesystem>
#include <string_view>
#include <system_error>

namespace quill::platform {

class NoFollowWriter {
public:
    // Creates `path` (or truncates the regular file there) with mode 0600; a
    // symbolic link at `path` is an error (ELOOP), nothing is written through it,
    // and anything else not a regular file (a FIFO, a device, a socket) is refused
    // at once (invalid_argument), never waited on, emptied or written.
    static NoFollowWriter create_truncate(const std::filesystem::path& path, std::error_code& ec);
    // Creates `path` only when nothing (not even a dangling link) is there yet:
    // std::errc::file_exists otherwise. Claims a name among concurrent writers.
    // (write_new_file claims names on its own; the Windows probe checks this one.)
    static NoFollowWriter create_new(const std::filesystem::path& path, std::error_code& ec);

    NoFollowWriter() = default;
    ~NoFollowWriter();
    NoFollowWriter(NoFollowWriter&& other) noexcept;
    NoFollowWriter& operator=(NoFollowWriter&& other) noexcept;
    NoFollowWriter(const NoFollowWriter&) = delete;
    NoFollowWriter& operator=(const NoFollowWriter&) = delete;

    // Writes all of `bytes` (retrying short writes); the error of the first failure.
    std::error_code write(std::string_view bytes);
    // Closes the file; the close error, if any.
    std::error_code close();

private:
    explicit NoFollowWriter(int fd) : fd_(fd) {}
    static NoFollowWriter open_with(const std::filesystem::path& path, int flags, std::error_code& ec);
    int fd_ = -1;
};

}  // namespace quill::platform
