#include <windows.h>
#include <shellapi.h>

#include <memory>

#include "platform/process_args.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

// NtQueryInformationProcess's ProcessCommandLineInformation (Windows 8.1 and
// later): the process's command line as a UNICODE_STRING followed by its text.
constexpr ULONG kProcessCommandLineInformation = 60;

struct CountedText {
    USHORT length;
    USHORT maximum;
    PWSTR buffer;
};

using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

QueryFn query_fn() {
    static const QueryFn fn = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryFn>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")));
    }();
    return fn;
}

std::optional<std::wstring> command_line_of(std::uint32_t pid) {
    const QueryFn query = query_fn();
    if (query == nullptr) return std::nullopt;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    std::optional<std::wstring> out;
    ULONG size = 4096;
    for (int attempt = 0; attempt < 3 && !out; ++attempt) {
        auto buffer = std::make_unique<unsigned char[]>(size);
        ULONG needed = 0;
        const LONG status = query(process, kProcessCommandLineInformation, buffer.get(), size, &needed);
        if (status >= 0) {
            const auto* text = reinterpret_cast<const CountedText*>(buffer.get());
            out = std::wstring(text->buffer, text->length / sizeof(wchar_t));
        } else if (needed > size) {
            size = needed;
        } else {
            break;
        }
    }
    ::CloseHandle(process);
    return out;
}

}  // namespace

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
    const auto line = command_line_of(pid);
    if (!line || line->empty()) return std::nullopt;
    int count = 0;
    LPWSTR* argv = ::CommandLineToArgvW(line->c_str(), &count);
    if (argv == nullptr) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) out.push_back(win32::narrow(argv[i]));
    ::LocalFree(argv);
    return out;
}

}  // namespace quill::platform
