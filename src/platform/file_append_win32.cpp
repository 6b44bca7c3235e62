/*
 * Appends text to a file opened through open_nofollow with append-only access, and refuses
 * anything GetFileType does not report as a disk file. Writes go in pieces of at most 0x40000000
 * bytes; a failed or zero-byte write ends the loop with false, and the handle is closed either
 * way.
 */
#include <windows.h>

#include "platform/file_append.h"
#include "platform/win32_nofollow.h"

namespace quill::platform {

bool append_nofollow(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    // Append-only access: every write lands at the end, even with other writers.
    void* opened = win32::open_nofollow(path, FILE_APPEND_DATA | SYNCHRONIZE, win32::Disposition::OpenOrCreate, ec);
    if (opened == nullptr) return false;
    const HANDLE h = static_cast<HANDLE>(opened);
    bool ok = ::GetFileType(h) == FILE_TYPE_DISK;
    std::size_t done = 0;
    while (ok && done < text.size()) {
        const std::size_t left = text.size() - done;
        const DWORD part = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD n = 0;
        if (::WriteFile(h, text.data() + done, part, &n, nullptr) && n > 0) done += n;
        else ok = false;
    }
    ::CloseHandle(h);
    return ok;
}

}  // namespace quill::platform
