#include <windows.h>
#include <io.h>

#include <algorithm>
#include <cerrno>
#include <string>

#include "platform/output.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

// Units per console write: well below what every console takes in one call.
constexpr std::size_t kConsoleChunk = 8192;

HANDLE console_of(std::FILE* stream) {
    const int fd = ::_fileno(stream);
    if (fd < 0) return nullptr;
    const auto handle = reinterpret_cast<HANDLE>(::_get_osfhandle(fd));
    DWORD mode = 0;
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE || !::GetConsoleMode(handle, &mode)) return nullptr;
    return handle;
}

bool write_console(HANDLE console, std::wstring_view text) {
    while (!text.empty()) {
        std::size_t part = std::min(text.size(), kConsoleChunk);
        // A surrogate pair stays in one write.
        if (part < text.size() && part > 1 && text[part - 1] >= 0xD800 && text[part - 1] <= 0xDBFF) --part;
        DWORD written = 0;
        if (!::WriteConsoleW(console, text.data(), static_cast<DWORD>(part), &written, nullptr) || written == 0)
            return false;
        text.remove_prefix(written);
    }
    return true;
}

}  // namespace

bool write_whole(std::FILE* stream, std::string_view text) noexcept {
    if (const HANDLE console = console_of(stream)) {
        if (std::fflush(stream) != 0) return false;
        try {
            if (write_console(console, win32::widen(text))) return true;
            errno = EIO;
            return false;
        } catch (...) {
            // No memory for the wide copy: the bytes go as they are.
        }
    }
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace quill::platform
