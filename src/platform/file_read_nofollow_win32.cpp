/*
 * Reads a file whole, or up to max_bytes, through a handle from open_nofollow, and rejects
 * anything GetFileType does not report as a disk file. Reads fill 64 KiB chunks, each capped by
 * what is left below max_bytes, until ReadFile reports zero bytes. Each failure closes the handle
 * and gives the system's text plus, when code is given, a portable error code.
 */
#include <windows.h>

#include <algorithm>

#include "platform/file_read_nofollow.h"
#include "platform/win32_nofollow.h"
#include "platform/win32_text.h"

namespace quill::platform {

std::expected<std::string, std::string> read_file_nofollow(const std::filesystem::path& path, std::error_code* code,
                                                           std::size_t max_bytes) {
    std::error_code ec;
    void* opened = win32::open_nofollow(path, GENERIC_READ, win32::Disposition::OpenExisting, ec);
    if (opened == nullptr) {
        if (code) *code = ec;
        return std::unexpected(ec.message());
    }
    const HANDLE h = static_cast<HANDLE>(opened);
    if (::GetFileType(h) != FILE_TYPE_DISK) {
        ::CloseHandle(h);
        if (code) *code = std::make_error_code(std::errc::invalid_argument);
        return std::unexpected(std::string("not a regular file"));
    }
    std::string out;
    char buf[65536];
    while (out.size() < max_bytes) {
        DWORD n = 0;
        const auto want = static_cast<DWORD>(std::min<std::size_t>(sizeof buf, max_bytes - out.size()));
        if (!::ReadFile(h, buf, want, &n, nullptr)) {
            // Taken at once, before formatting the text or closing the handle can change the last
            // error.
            const DWORD last = ::GetLastError();
            const std::string err = win32::error_text(last);
            if (code) *code = win32::error_code_from(last);
            ::CloseHandle(h);
            return std::unexpected(err);
        }
        if (n == 0) break;
        out.append(buf, n);
    }
    ::CloseHandle(h);
    return out;
}

}  // namespace quill::platform
