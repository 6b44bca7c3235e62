#include <windows.h>

#include "platform/file_sync.h"

namespace quill::platform {

bool sync_file(const std::filesystem::path& path) {
    // Flushing needs write access; sharing everything keeps other readers and
    // writers of the file undisturbed.
    HANDLE h = ::CreateFileW(path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                             nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    const bool synced = ::FlushFileBuffers(h) != 0;
    ::CloseHandle(h);
    return synced;
}

}  // namespace quill::platform
