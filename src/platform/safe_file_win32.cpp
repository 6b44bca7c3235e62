#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <fmt/format.h>

#include "platform/safe_file.h"
#include "platform/win32_nofollow.h"
#include "platform/win32_text.h"
#include "platform/diagnostic.h"

namespace quill::platform {
namespace {

std::string failure(const char* call, const std::filesystem::path& path, const std::string& reason) {
    return fmt::format("{} {} failed: {}", call, path.string(), reason);
}

}  // namespace

std::expected<void, std::string> touch_file_nofollow(const std::filesystem::path& path) {
    std::error_code ec;
    void* h = win32::open_nofollow(path, GENERIC_WRITE, win32::Disposition::CreateOrEmpty, ec);
    if (h == nullptr) return std::unexpected(failure("open", path, ec.message()));
    ::CloseHandle(static_cast<HANDLE>(h));
    return {};
}

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text,
                                                std::error_code* code) {
    std::error_code ec;
    void* opened = win32::open_nofollow(path, GENERIC_WRITE, win32::Disposition::CreateNew, ec);
    if (opened == nullptr) {
        if (code) *code = ec;
        return std::unexpected(failure("open", path, ec.message()));
    }
    const HANDLE h = static_cast<HANDLE>(opened);
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        const DWORD part = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, text.data() + done, part, &n, nullptr) || n == 0) {
            const DWORD last = ::GetLastError();
            const std::string err = win32::error_text(last);
            ::CloseHandle(h);
            ::DeleteFileW(path.c_str());
            if (code) *code = win32::error_code_from(last);
            return std::unexpected(failure("write", path, err));
        }
        done += n;
    }
    if (!::CloseHandle(h)) {
        const DWORD last = ::GetLastError();
        const std::string err = win32::error_text(last);
        ::DeleteFileW(path.c_str());
        if (code) *code = win32::error_code_from(last);
        return std::unexpected(failure("close", path, err));
    }
    return {};
}

bool is_link(const std::filesystem::path& path) {
    const DWORD attributes = ::GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

bool handle_is_file_at(void* handle, const std::filesystem::path& path) {
    BY_HANDLE_FILE_INFORMATION opened{};
    if (!::GetFileInformationByHandle(static_cast<HANDLE>(handle), &opened)) return false;
    // The name itself, never what a reparse point there leads to.
    const HANDLE named = ::CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                       FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                       FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (named == INVALID_HANDLE_VALUE) return false;
    BY_HANDLE_FILE_INFORMATION there{};
    const bool read = ::GetFileInformationByHandle(named, &there) != 0;
    ::CloseHandle(named);
    return read && (there.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0 &&
           there.dwVolumeSerialNumber == opened.dwVolumeSerialNumber && there.nFileIndexHigh == opened.nFileIndexHigh &&
           there.nFileIndexLow == opened.nFileIndexLow;
}

std::expected<Entry, std::string> entry_at(const std::filesystem::path& path) {
    // Asked of the name itself: a reparse point reports its own attributes.
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) {
        const DWORD last = ::GetLastError();
        if (last == ERROR_FILE_NOT_FOUND || last == ERROR_PATH_NOT_FOUND) return Entry{};
        return std::unexpected(failure("GetFileAttributesEx", path, win32::error_text(last)));
    }
    Entry out;
    if ((data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) out.kind = EntryKind::Link;
    else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) out.kind = EntryKind::Folder;
    else if ((data.dwFileAttributes & FILE_ATTRIBUTE_DEVICE) != 0) out.kind = EntryKind::Other;
    else out.kind = EntryKind::File;
    if (out.kind == EntryKind::File)
        out.size = (static_cast<std::uintmax_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
    // FILETIME counts 100-nanosecond ticks from 1601-01-01; 1970 is this many ticks later.
    constexpr std::int64_t kTicksTo1970 = 116444736000000000;
    const std::int64_t ticks = (static_cast<std::int64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) |
                               data.ftLastWriteTime.dwLowDateTime;
    using namespace std::chrono;
    const sys_time<nanoseconds> written{nanoseconds((ticks - kTicksTo1970) * 100)};
    out.modified = time_point_cast<std::filesystem::file_time_type::duration>(file_clock::from_sys(written));
    return out;
}

// A folder, not a reparse point (link or junction) to one. Ownership is not
// compared: files an elevated process creates belong to the Administrators group,
// so an owner check would refuse a user's own folders; the folder's place under
// the user's profile keeps other users out.
bool is_own_plain_dir(const std::filesystem::path& dir) {
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) return false;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 && (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

namespace {

// The token's SID of the given class (TokenUser or TokenOwner), copied out.
std::vector<unsigned char> token_sid(HANDLE token, TOKEN_INFORMATION_CLASS which) {
    DWORD size = 0;
    ::GetTokenInformation(token, which, nullptr, 0, &size);
    std::vector<unsigned char> buffer(size);
    if (size == 0 || !::GetTokenInformation(token, which, buffer.data(), size, &size)) return {};
    PSID sid = which == TokenUser ? reinterpret_cast<TOKEN_USER*>(buffer.data())->User.Sid
                                  : reinterpret_cast<TOKEN_OWNER*>(buffer.data())->Owner;
    std::vector<unsigned char> out(::GetLengthSid(sid));
    if (!::CopySid(static_cast<DWORD>(out.size()), out.data(), sid)) return {};
    return out;
}

bool is_well_known(PSID sid, WELL_KNOWN_SID_TYPE type) { return ::IsWellKnownSid(sid, type) != FALSE; }

// A person's account: of this machine or a domain (S-1-5-21-...) or of Azure AD
// (S-1-12-...). A volume without access control (FAT, some shares) reports a
// well-known owner such as Everyone instead, which tells nothing about who
// made the folder.
bool is_account(PSID sid) {
    const SID_IDENTIFIER_AUTHORITY* authority = ::GetSidIdentifierAuthority(sid);
    const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
    const SID_IDENTIFIER_AUTHORITY azure = {{0, 0, 0, 0, 0, 12}};
    if (std::memcmp(authority, &azure, sizeof azure) == 0) return true;
    return std::memcmp(authority, &nt, sizeof nt) == 0 && *::GetSidSubAuthorityCount(sid) >= 1 &&
           *::GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE;
}

std::string sid_text(PSID sid) {
    LPSTR text = nullptr;
    if (!::ConvertSidToStringSidA(sid, &text)) return "an unknown account";
    std::string out(text);
    ::LocalFree(text);
    return out;
}

// Says once per process that the owner could not be read, so no caller takes
// the silence for a passed check.
std::atomic<bool> owner_unread{false};

void say_owner_unchecked(const std::filesystem::path& dir, const std::string& reason) {
    if (owner_unread.exchange(true)) return;
    say("quill: cannot read the owner of " + dir.string() + " (" + reason + "); its ownership is not checked");
}

}  // namespace

namespace {

// Who owns a file or folder, as far as it matters here.
struct Ownership {
    enum class Kind { Ours, Foreign, NoAccount, Unread } kind = Kind::Unread;
    std::string detail;  // the foreign owner's SID, or why the owner tells nothing or could not be read
};

// The owner of what `path` leads to (a link is judged by its target). An owner
// other than the user counts as ours only when it is this token's default owner
// (an elevated process creates files owned by the Administrators group) or one
// of the system's own accounts, which no other user is. An owner that is no
// user account (as on a volume without access control) tells nothing.
Ownership owner_of(const std::filesystem::path& path) {
    const HANDLE h = ::CreateFileW(path.c_str(), READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                   nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    if (h == INVALID_HANDLE_VALUE) return {Ownership::Kind::Unread, win32::error_text(::GetLastError())};
    PSID owner = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    const DWORD got = ::GetSecurityInfo(h, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                                        nullptr, &descriptor);
    ::CloseHandle(h);
    if (got != ERROR_SUCCESS || owner == nullptr) {
        if (descriptor != nullptr) ::LocalFree(descriptor);
        return {Ownership::Kind::Unread, win32::error_text(got)};
    }
    std::unique_ptr<void, decltype(&::LocalFree)> descriptor_guard(descriptor, &::LocalFree);

    HANDLE token = nullptr;
    if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token))
        return {Ownership::Kind::Unread, win32::error_text(::GetLastError())};
    const auto user = token_sid(token, TokenUser);
    const auto default_owner = token_sid(token, TokenOwner);
    ::CloseHandle(token);
    if (user.empty()) return {Ownership::Kind::Unread, "the process token names no user"};
    auto same = [&](const std::vector<unsigned char>& sid) {
        return !sid.empty() && ::EqualSid(owner, const_cast<unsigned char*>(sid.data())) != FALSE;
    };
    if (same(user) || same(default_owner) || is_well_known(owner, WinBuiltinAdministratorsSid) ||
        is_well_known(owner, WinLocalSystemSid))
        return {Ownership::Kind::Ours, {}};
    if (!is_account(owner)) return {Ownership::Kind::NoAccount, "its owner " + sid_text(owner) + " is no user account"};
    return {Ownership::Kind::Foreign, sid_text(owner)};
}

}  // namespace

// Windows has no permission bits: what matters is who owns the folder (as on
// POSIX, a link is judged by the folder it leads to). The access control list
// is not examined.
std::optional<std::string> private_dir_problem(const std::filesystem::path& dir) {
    const DWORD attributes = ::GetFileAttributesW(dir.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) return std::nullopt;
    const Ownership owner = owner_of(dir);
    switch (owner.kind) {
        case Ownership::Kind::Ours: return std::nullopt;
        case Ownership::Kind::NoAccount:
        case Ownership::Kind::Unread: say_owner_unchecked(dir, owner.detail); return std::nullopt;
        case Ownership::Kind::Foreign: break;
    }
    return fmt::format("{} is owned by another user ({}); use a state directory of your own (VEY_HOME)", dir.string(),
                       owner.detail);
}

bool owner_check_skipped() { return owner_unread.load(); }

std::optional<unsigned> permission_bits(const std::filesystem::path&) { return std::nullopt; }

// The owner, judged as for the state directory; the access control list is not
// examined. A path that cannot be examined is unfit, as on POSIX; an owner that
// is no user account is said once, as there.
std::optional<std::string> foreign_write_problem(const std::filesystem::path& path) {
    if (::GetFileAttributesW(path.c_str()) == INVALID_FILE_ATTRIBUTES)
        return failure("GetFileAttributes", path, win32::error_text(::GetLastError()));
    const Ownership owner = owner_of(path);
    switch (owner.kind) {
        case Ownership::Kind::Ours: return std::nullopt;
        case Ownership::Kind::Foreign: return fmt::format("{} is owned by another user ({})", path.string(), owner.detail);
        case Ownership::Kind::NoAccount: say_owner_unchecked(path, owner.detail); return std::nullopt;
        case Ownership::Kind::Unread: break;
    }
    return failure("read the owner of", path, owner.detail);
}

}  // namespace quill::platform
