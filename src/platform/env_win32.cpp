// The environment through the wide Win32 calls, so names and values travel as
// UTF-8 whatever the system's code page.
#include <windows.h>

#include "platform/env.h"
#include "platform/utf8.h"
#include "platform/win32_text.h"

namespace quill::platform {

using win32::narrow;
using win32::widen;

// Starts with room for 256 wide characters. A value that does not fit makes the call return the
// size it needs, null included, and the call is repeated with that size. For a 300-character
// value, 301 is returned and the buffer grows to 301; then 300 is returned and kept.
std::optional<std::string> get_env(const std::string& name) {
    const std::wstring wname = widen(name);
    std::wstring value(256, L'\0');
    for (;;) {
        ::SetLastError(ERROR_SUCCESS);
        const DWORD n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), static_cast<DWORD>(value.size()));
        if (n == 0) {
            if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::nullopt;
            return std::string();
        }
        if (n < value.size()) {
            value.resize(n);
            return narrow(value);
        }
        value.resize(n);
    }
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto v = get_env(name);
    // Missing, empty and invalid UTF-8 values are all treated as unset.
    if (!v || v->empty() || !utf8::is_valid(*v)) return std::nullopt;
    return v;
}

void set_env(const std::string& name, const std::string& value) {
    ::SetEnvironmentVariableW(widen(name).c_str(), widen(value).c_str());
}

void unset_env(const std::string& name) { ::SetEnvironmentVariableW(widen(name).c_str(), nullptr); }

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    wchar_t* block = ::GetEnvironmentStringsW();
    if (block == nullptr) return out;
    // The block holds null-terminated name=value strings and ends with an empty one.
    for (const wchar_t* e = block; *e != L'\0';) {
        const std::wstring_view entry(e);
        e += entry.size() + 1;
        // Names of the per-drive folders ("=C:") start with '=': not variables.
        const auto eq = entry.find(L'=', 1);
        if (eq == std::wstring_view::npos || entry.front() == L'=') continue;
        out.emplace_back(narrow(entry.substr(0, eq)), narrow(entry.substr(eq + 1)));
    }
    ::FreeEnvironmentStringsW(block);
    return out;
}

}  // namespace quill::platform
