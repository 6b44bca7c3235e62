/*
 * Gives another process's argument list on Windows, found by pid. command_line_of opens the
 * process and asks NtQueryInformationProcess for its command line directly. When that fails, it
 * reopens the process with read access and follows its environment block to the command line,
 * reading each pointer out of the other process's memory. process_arguments splits the wide text
 * into arguments with CommandLineToArgvW and narrows each one through win32::narrow.
 */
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
    // A byte count, not a character count: readers divide it by sizeof(wchar_t).
    USHORT length;
    USHORT maximum;
    PWSTR buffer;
};

using QueryFn = LONG(NTAPI*)(HANDLE, ULONG, PVOID, ULONG, PULONG);

// Looked up only on the first call and kept in a static. It is null when ntdll or the export
// cannot be found, and command_line_of then returns nothing.
QueryFn query_fn() {
    static const QueryFn fn = [] {
        HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
        return ntdll == nullptr ? nullptr
                                : reinterpret_cast<QueryFn>(
                                      reinterpret_cast<void*>(::GetProcAddress(ntdll, "NtQueryInformationProcess")));
    }();
    return fn;
}

// Starts with 4096 bytes and makes at most three calls, each with the size the previous call asked
// for. The header's text pointer points into this same buffer, so the text is copied into the
// wstring before the buffer is freed at the end of the iteration.
std::optional<std::wstring> query_command_line(HANDLE process, QueryFn query) {
    ULONG size = 4096;
    for (int attempt = 0; attempt < 3; ++attempt) {
        auto buffer = std::make_unique<unsigned char[]>(size);
        ULONG needed = 0;
        const LONG status = query(process, kProcessCommandLineInformation, buffer.get(), size, &needed);
        // NTSTATUS success and informational codes are non-negative, while failures are negative.
        if (status >= 0) {
            const auto* text = reinterpret_cast<const CountedText*>(buffer.get());
            return std::wstring(text->buffer, text->length / sizeof(wchar_t));
        }
        // When the call needed no more room than it had, the failure is not about size and another
        // try would fail the same way.
        if (needed <= size) break;
        size = needed;
    }
    return std::nullopt;
}

// Where the query above is missing (older systems, wine): the command line read
// from the process's environment block (PEB -> process parameters -> CommandLine).
struct BasicInformation {
    // Only peb is read. The other fields give peb its offset and give the struct the size passed
    // to the query.
    LONG exit_status;
    PVOID peb;
    ULONG_PTR affinity;
    LONG base_priority;
    ULONG_PTR pid;
    ULONG_PTR parent_pid;
};
constexpr std::size_t kParametersInPeb = 0x20;     // 64-bit layout
constexpr std::size_t kCommandLineInParameters = 0x70;

// Succeeds only when every byte of T arrives, so a partial read never leaves a half-filled
// pointer.
template <class T>
bool read_at(HANDLE process, const void* address, T& out) {
    SIZE_T got = 0;
    return ::ReadProcessMemory(process, address, &out, sizeof out, &got) && got == sizeof out;
}

// Makes three reads in turn: the basic information gives the PEB's address, the PEB gives the
// parameters block, and the parameters give the counted text. Each of these pointers is an address
// in the other process, readable only through ReadProcessMemory.
std::optional<std::wstring> read_command_line(HANDLE process, QueryFn query) {
    BasicInformation basic{};
    ULONG needed = 0;
    if (query(process, 0 /* ProcessBasicInformation */, &basic, sizeof basic, &needed) < 0 || basic.peb == nullptr)
        return std::nullopt;
    const auto* peb = static_cast<const unsigned char*>(basic.peb);
    const unsigned char* parameters = nullptr;
    if (!read_at(process, peb + kParametersInPeb, parameters) || parameters == nullptr) return std::nullopt;
    CountedText text{};
    if (!read_at(process, parameters + kCommandLineInParameters, text) || text.buffer == nullptr) return std::nullopt;
    // A zero length gives an empty string without a read, and process_arguments then treats it as
    // nothing.
    std::wstring out(text.length / sizeof(wchar_t), L'\0');
    SIZE_T got = 0;
    if (!out.empty() && (!::ReadProcessMemory(process, text.buffer, out.data(), text.length, &got) || got != text.length))
        return std::nullopt;
    return out;
}

std::optional<std::wstring> command_line_of(std::uint32_t pid) {
    const QueryFn query = query_fn();
    if (query == nullptr) return std::nullopt;
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    auto out = query_command_line(process, query);
    ::CloseHandle(process);
    if (out) return out;
    // The fallback needs more rights than the first open, so a process that grants only limited
    // query access gives nothing here.
    process = ::OpenProcess(PROCESS_QUERY_INFORMATION | PROCESS_VM_READ, FALSE, pid);
    if (process == nullptr) return std::nullopt;
    out = read_command_line(process, query);
    ::CloseHandle(process);
    return out;
}

}  // namespace

// Windows quoting rules apply when the line is split; for example, "C:\a b\x.exe" -v gives two
// arguments: C:\a b\x.exe and -v. The array is one allocation, freed with LocalFree after
// narrowing.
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
