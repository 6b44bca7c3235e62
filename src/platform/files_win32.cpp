#include <windows.h>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>

#include "platform/files.h"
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

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return std::unexpected(win32::error_text(::GetLastError()));
}

}  // namespace quill::platform
