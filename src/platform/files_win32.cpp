#include <windows.h>

#include <cerrno>

#include "platform/files.h"
#include "platform/win32_text.h"

namespace quill::platform {

std::FILE* open_file(const std::filesystem::path& path, const char* mode) {
    // "N": the C runtime's flag for a handle that children do not inherit.
    const std::wstring wmode = win32::widen(std::string(mode) + "N");
    return ::_wfopen(path.c_str(), wmode.c_str());
}

std::expected<void, std::string> replace_file(const std::filesystem::path& from, const std::filesystem::path& to) {
    if (::MoveFileExW(from.c_str(), to.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    return std::unexpected(win32::error_text(::GetLastError()));
}

}  // namespace quill::platform
