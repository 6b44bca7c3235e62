/*
 * Opens the file through the win32 no-follow helper and hands its handle to the C runtime as a
 * descriptor, through which every write and the close go.
 */
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cerrno>
#include <climits>
#include <utility>

#include "platform/nofollow_file.h"
#include "platform/win32_nofollow.h"

namespace quill::platform {

// `flags`: 0 creates or empties, 1 creates only a new file. The handle becomes a
// C runtime descriptor so the class keeps one representation on every system.
NoFollowWriter NoFollowWriter::open_with(const std::filesystem::path& path, int flags, std::error_code& ec) {
    const auto how = flags == 1 ? win32::Disposition::CreateNew : win32::Disposition::CreateOrEmpty;
    void* h = win32::open_nofollow(path, GENERIC_WRITE, how, ec);
    if (h == nullptr) return {};
    // Once this succeeds the descriptor owns the handle and _close releases it; when it fails the
    // handle is still open, so it is closed here.
    const int fd = ::_open_osfhandle(reinterpret_cast<std::intptr_t>(h), _O_WRONLY | _O_BINARY);
    if (fd < 0) {
        ::CloseHandle(static_cast<HANDLE>(h));
        ec = std::make_error_code(std::errc::too_many_files_open);
        return {};
    }
    return NoFollowWriter(fd);
}

NoFollowWriter NoFollowWriter::create_truncate(const std::filesystem::path& path, std::error_code& ec) {
    return open_with(path, 0, ec);
}

NoFollowWriter NoFollowWriter::create_new(const std::filesystem::path& path, std::error_code& ec) {
    return open_with(path, 1, ec);
}

std::error_code NoFollowWriter::write(std::string_view bytes) {
    if (fd_ < 0) return std::make_error_code(std::errc::bad_file_descriptor);
    while (!bytes.empty()) {
        // _write takes an unsigned count but returns an int, so each part is capped at INT_MAX to
        // keep the result from going negative; a longer text goes out over several calls.
        const unsigned part = bytes.size() > INT_MAX ? INT_MAX : static_cast<unsigned>(bytes.size());
        const int n = ::_write(fd_, bytes.data(), part);
        if (n < 0) return std::error_code(errno, std::generic_category());
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

std::error_code NoFollowWriter::close() {
    if (fd_ < 0) return {};
    const int fd = std::exchange(fd_, -1);
    // fd_ is already -1, so a failed close leaves nothing for the destructor to close again.
    if (::_close(fd) != 0) return std::error_code(errno, std::generic_category());
    return {};
}

}  // namespace quill::platform
