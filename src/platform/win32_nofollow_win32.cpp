/*
 * Opens a file in the state directory through one CreateFileW call that opens a reparse point
 * itself rather than its target. It then reads the opened handle's attributes and refuses a link
 * or a folder before anything is changed. Win32 failures come back as error_codes through
 * error_code_from, which folds the codes callers test into portable errc conditions. For
 * CreateOrEmpty the file is opened without truncation and emptied only after both checks pass.
 */
#include <windows.h>

#include "platform/win32_nofollow.h"

namespace quill::platform::win32 {

// Two Win32 codes map onto each portable condition. Any other code keeps its number under
// system_category, so a caller comparing against an errc value matches only the listed codes.
std::error_code error_code_from(unsigned long code) {
    switch (code) {
        case ERROR_FILE_EXISTS:
        case ERROR_ALREADY_EXISTS: return std::make_error_code(std::errc::file_exists);
        case ERROR_FILE_NOT_FOUND:
        case ERROR_PATH_NOT_FOUND: return std::make_error_code(std::errc::no_such_file_or_directory);
        case ERROR_ACCESS_DENIED:
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return std::make_error_code(std::errc::permission_denied);
        case ERROR_DISK_FULL:
        case ERROR_HANDLE_DISK_FULL: return std::make_error_code(std::errc::no_space_on_device);
        default: return std::error_code(static_cast<int>(code), std::system_category());
    }
}

void* open_nofollow(const std::filesystem::path& path, unsigned long access, Disposition disposition,
                    std::error_code& ec) {
    ec.clear();
    DWORD how = OPEN_EXISTING;
    switch (disposition) {
        case Disposition::CreateNew: how = CREATE_NEW; break;
        // Emptying happens after the checks below, so a link is never truncated.
        case Disposition::OpenOrCreate:
        case Disposition::CreateOrEmpty: how = OPEN_ALWAYS; break;
        case Disposition::OpenExisting: how = OPEN_EXISTING; break;
    }
    // The end-of-file change below needs write access, so CreateOrEmpty adds it even when the
    // caller asked only to read.
    if (disposition == Disposition::CreateOrEmpty) access |= GENERIC_WRITE;
    access |= FILE_READ_ATTRIBUTES;  // for the check below
    // FILE_FLAG_OPEN_REPARSE_POINT opens a link itself instead of its target; the
    // attribute check then refuses it. A null security descriptor: not inherited.
    HANDLE h = ::CreateFileW(path.c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, how,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                             nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        ec = error_code_from(::GetLastError());
        return nullptr;
    }
    // A folder can be opened here only because of FILE_FLAG_BACKUP_SEMANTICS in the call above.
    // The attributes read here then decide whether the handle is refused.
    BY_HANDLE_FILE_INFORMATION info{};
    if (!::GetFileInformationByHandle(h, &info)) {
        ec = error_code_from(::GetLastError());
        ::CloseHandle(h);
        return nullptr;
    }
    // Tested before the folder check, so a junction, which is both a reparse point and a folder,
    // is refused with ELOOP rather than EISDIR.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        ::CloseHandle(h);
        ec = std::make_error_code(std::errc::too_many_symbolic_link_levels);
        return nullptr;
    }
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
        ::CloseHandle(h);
        ec = std::make_error_code(std::errc::is_a_directory);
        return nullptr;
    }
    // Setting the end of file to zero is what empties the file. It happens only once the handle is
    // known to be neither a link nor a folder, and a failure closes the handle and returns the
    // error.
    if (disposition == Disposition::CreateOrEmpty) {
        FILE_END_OF_FILE_INFO end{};
        if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end)) {
            ec = error_code_from(::GetLastError());
            ::CloseHandle(h);
            return nullptr;
        }
    }
    return h;
}

}  // namespace quill::platform::win32
