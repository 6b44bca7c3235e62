#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "platform/files.h"
#include "platform/held_retry.h"
#include "platform/process.h"
#include "platform/win32_nofollow.h"
#include "platform/win32_text.h"

namespace quill::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    std::string plain(mode);
    const auto x = plain.find('x');
    if (x == std::string::npos) {
        // "N": the C runtime's flag for a handle that children do not inherit.
        const std::wstring wmode = win32::widen(plain + "N");
        return ::_wfopen(path.c_str(), wmode.c_str());
    }
    // This C runtime rejects "x" in a mode: create exclusively, then attach.
    plain.erase(x, 1);
    const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY | _O_NOINHERIT, _S_IREAD | _S_IWRITE);
    if (fd < 0) return nullptr;
    std::FILE* f = ::_fdopen(fd, plain.c_str());
    if (f == nullptr) ::_close(fd);
    return f;
}

namespace {

// FileRenameInfoEx and its flags (Windows 10 1607 on), which the system headers
// show only to a build that targets that version.
constexpr auto kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

struct Handle {
    HANDLE h;
    ~Handle() { ::CloseHandle(h); }
};

// Renames the file open at `h` over `to`, replacing what is there, in the POSIX
// manner: the name changes even while others hold the old file open (with
// delete sharing, as every reader here opens), and they keep reading the old
// content. False where the system or the volume does not offer it.
bool rename_posix(HANDLE h, const std::filesystem::path& to) {
    const std::wstring target = std::filesystem::absolute(to).wstring();
    const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    // The flags share the first member's place: a DWORD where older headers
    // declare only the BOOLEAN.
    const DWORD flags = kRenameReplaceIfExists | kRenamePosixSemantics;
    std::memcpy(buffer.data(), &flags, sizeof flags);
    info->RootDirectory = nullptr;
    info->FileNameLength = name_bytes;
    std::memcpy(info->FileName, target.data(), name_bytes);
    return ::SetFileInformationByHandle(h, kFileRenameInfoEx, info, static_cast<DWORD>(buffer.size())) != 0;
}

Refusal refusal_of(DWORD error) {
    switch (error) {
        case ERROR_SHARING_VIOLATION:
        case ERROR_LOCK_VIOLATION: return Refusal::SharingViolation;
        case ERROR_ACCESS_DENIED: return Refusal::AccessDenied;
        default: return Refusal::Other;
    }
}

bool marked_read_only(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) != 0;
}

// The volume and file index of what `path` names (a link itself, not its target).
std::optional<std::tuple<DWORD, DWORD, DWORD>> file_identity(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return std::nullopt;
    const Handle handle{h};
    BY_HANDLE_FILE_INFORMATION about{};
    if (!::GetFileInformationByHandle(h, &about)) return std::nullopt;
    return std::tuple{about.dwVolumeSerialNumber, about.nFileIndexHigh, about.nFileIndexLow};
}

// Whether `path` is the very file this process runs from, whatever name leads to it.
// Its own file is looked at once per process, not at every refusal of a retry.
bool is_own_executable(const std::filesystem::path& path) {
    static const auto own = file_identity(own_executable());
    return own && own == file_identity(path);
}

// What is known of `path` when `error` refused a change of it; whether the file
// is the running executable is looked at only for a refusal that could be it.
RefusalSeen seen_at(const std::filesystem::path& path, DWORD error) {
    RefusalSeen seen{refusal_of(error)};
    if (seen.refusal != Refusal::Other) {
        seen.read_only = marked_read_only(path);
        seen.own_executable = is_own_executable(path);
    }
    return seen;
}

// Makes one try (`attempt` returns ERROR_SUCCESS, or the system's error) and
// tries again while `held` says the refusal is another holder's, by the schedule
// of held_retry.h: up to ten seconds in all, as long as a reader on a loaded
// machine may take to let go. The last error when it gives up.
template <class Attempt, class Held>
DWORD while_held(Attempt attempt, Held held) {
    const auto start = std::chrono::steady_clock::now();
    for (int refusals = 1;; ++refusals) {
        const DWORD error = attempt();
        if (error == ERROR_SUCCESS || !held(error)) return error;
        const auto elapsed =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        const auto wait = held_retry_wait(refusals, elapsed);
        if (!wait) return error;
        ::Sleep(static_cast<DWORD>(wait->count()));
    }
}

}  // namespace

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    // Our own new file, opened without following a link, only to be renamed.
    const HANDLE opened = ::CreateFileW(from.c_str(), DELETE | SYNCHRONIZE,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (opened != INVALID_HANDLE_VALUE) {
        const Handle handle{opened};
        if (rename_posix(opened, to)) return {};
    }
    // The classic rename is refused while anyone holds the target open, even
    // with delete sharing (and both renames while a holder does not share
    // deletion); holders let go soon, so wait them out. A target that this very
    // process runs, or that is marked read-only, refuses for good: tried once.
    const DWORD error = while_held(
        [&]() -> DWORD {
            if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH))
                return ERROR_SUCCESS;
            return ::GetLastError();
        },
        [&](DWORD refused) { return refusal_may_end(seen_at(to, refused)); });
    if (error != ERROR_SUCCESS) return std::unexpected(win32::error_text(error));
    return {};
}

namespace {

// FileDispositionInfoEx and its flags (Windows 10 1709 on), which the system
// headers show only to a build that targets that version; this program also
// runs on older systems, where the call is refused and the fallback below used.
constexpr auto kFileDispositionInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(21);
constexpr DWORD kDispositionDelete = 0x1;
constexpr DWORD kDispositionPosixSemantics = 0x2;
struct DispositionEx {
    DWORD flags;
};

// A name in the same folder (a rename cannot leave the volume) that no other
// remove of this or another process picks.
std::filesystem::path aside_name(const std::filesystem::path& path) {
    static std::atomic<unsigned> counter{0};
    std::wstring name = L".";
    name += path.filename().wstring();
    name += L".removed." + std::to_wstring(current_pid()) + L"." + std::to_wstring(::GetTickCount64()) + L"." +
            std::to_wstring(counter.fetch_add(1));
    return path.parent_path() / name;
}

// Moves the open file to `to` through the handle already open on it, so no
// second open of the name is needed (nor can be refused).
bool rename_handle(HANDLE h, const std::filesystem::path& to) {
    const std::wstring target = std::filesystem::absolute(to).wstring();
    const DWORD name_bytes = static_cast<DWORD>(target.size() * sizeof(wchar_t));
    std::vector<unsigned char> buffer(sizeof(FILE_RENAME_INFO) + name_bytes + sizeof(wchar_t), 0);
    auto* info = reinterpret_cast<FILE_RENAME_INFO*>(buffer.data());
    info->ReplaceIfExists = FALSE;
    info->RootDirectory = nullptr;
    info->FileNameLength = name_bytes;
    std::memcpy(info->FileName, target.data(), name_bytes);
    return ::SetFileInformationByHandle(h, FileRenameInfo, info, static_cast<DWORD>(buffer.size())) != 0;
}

}  // namespace

namespace {

// Whether a name is one aside_name gave: a removed file whose last holder has
// not let go yet.
bool is_aside_name(const std::wstring& name) {
    return name.starts_with(L".") && name.find(L".removed.") != std::wstring::npos;
}

// Whether all that is left in `folder` are removed files still held by their
// readers (moved aside below, and gone once they let go), so that the folder is
// refused only until then. Anything else there, or a folder that cannot be
// listed, is no such wait.
bool only_removed_files_left(const std::filesystem::path& folder) {
    std::error_code ec;
    bool any = false;
    for (std::filesystem::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (!is_aside_name(it->path().filename().wstring())) return false;
        any = true;
    }
    return !ec && any;
}

// One try at removing the name: ERROR_SUCCESS (also when nothing is there), or
// the system's error.
DWORD remove_once(const std::filesystem::path& path) {
    // Delete sharing lets the name go while others read; the reparse flag opens a
    // link itself, never its target.
    const HANDLE opened = ::CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                                        FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                        FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (opened == INVALID_HANDLE_VALUE) {
        const DWORD error = ::GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) return ERROR_SUCCESS;
        return error;
    }
    Handle handle{opened};
    BY_HANDLE_FILE_INFORMATION about{};
    if (!::GetFileInformationByHandle(opened, &about)) return ::GetLastError();
    const bool folder = (about.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (about.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;

    // The POSIX manner (Windows 10 1709 on, NTFS): the name goes now, the file
    // when its last holder closes it.
    DispositionEx posix{kDispositionDelete | kDispositionPosixSemantics};
    if (::SetFileInformationByHandle(opened, kFileDispositionInfoEx, &posix, sizeof posix)) return ERROR_SUCCESS;

    // Refused: a classic delete would leave the name taken ("delete pending")
    // while anyone holds the file, so move the file out of the name first.
    if (!folder && rename_handle(opened, aside_name(path))) {
        FILE_DISPOSITION_INFO classic{};
        classic.DeleteFile = TRUE;
        // The name is free either way; a file left under its aside name is only
        // clutter, never read by anyone.
        (void)::SetFileInformationByHandle(opened, FileDispositionInfo, &classic, sizeof classic);
        return ERROR_SUCCESS;
    }
    // A folder, or a file that cannot be moved: the classic delete, as before.
    FILE_DISPOSITION_INFO classic{};
    classic.DeleteFile = TRUE;
    if (::SetFileInformationByHandle(opened, FileDispositionInfo, &classic, sizeof classic)) return ERROR_SUCCESS;
    return ::GetLastError();
}

}  // namespace

std::error_code remove_name(const std::filesystem::path& path) {
    // A holder that does not share deletion refuses the removal until it lets
    // go, and a folder keeps the removed files its readers still hold (where
    // the POSIX manner is refused) until they let go: both are waited out. A
    // read-only mark, or this process's own running file, is no holder's.
    const DWORD error = while_held([&] { return remove_once(path); },
                                   [&](DWORD refused) {
                                       if (refused == ERROR_DIR_NOT_EMPTY && only_removed_files_left(path))
                                           return refusal_may_end({Refusal::RemovedFilesLeft});
                                       return refusal_may_end(seen_at(path, refused));
                                   });
    if (error != ERROR_SUCCESS) return win32::error_code_from(error);
    return {};
}

}  // namespace quill::platform
