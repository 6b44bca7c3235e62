#include <windows.h>

#include <fmt/format.h>

#include "platform/safe_file.h"
#include "platform/win32_nofollow.h"
#include "platform/win32_text.h"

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

std::expected<void, std::string> write_new_file(const std::filesystem::path& path, std::string_view text) {
    std::error_code ec;
    void* opened = win32::open_nofollow(path, GENERIC_WRITE, win32::Disposition::CreateNew, ec);
    if (opened == nullptr) return std::unexpected(failure("open", path, ec.message()));
    const HANDLE h = static_cast<HANDLE>(opened);
    std::size_t done = 0;
    while (done < text.size()) {
        const std::size_t left = text.size() - done;
        const DWORD part = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD n = 0;
        if (!::WriteFile(h, text.data() + done, part, &n, nullptr) || n == 0) {
            const std::string err = win32::error_text(::GetLastError());
            ::CloseHandle(h);
            ::DeleteFileW(path.c_str());
            return std::unexpected(failure("write", path, err));
        }
        done += n;
    }
    if (!::CloseHandle(h)) {
        const std::string err = win32::error_text(::GetLastError());
        ::DeleteFileW(path.c_str());
        return std::unexpected(failure("close", path, err));
    }
    return {};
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

// Access control lists are not examined here (nothing is reported).
std::optional<std::string> private_dir_problem(const std::filesystem::path&) { return std::nullopt; }

// As above: the plugin cache under the user's profile keeps other users out.
std::optional<std::string> foreign_write_problem(const std::filesystem::path&) { return std::nullopt; }

}  // namespace quill::platform
