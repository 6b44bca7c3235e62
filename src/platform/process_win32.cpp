// Win32 process primitives: liveness and kill through process handles, and the
// Toolhelp snapshot for the ancestor walk.
#include <windows.h>
#include <tlhelp32.h>

#include "platform/conventions.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/win32_spawn.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

std::string exe_name(const PROCESSENTRY32W& entry) { return win32::narrow(entry.szExeFile); }

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

namespace {

std::filesystem::path read_own_executable() {
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) return {};
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

}  // namespace

std::filesystem::path own_executable() {
    // The name the program was started from, read once: a version update that
    // moves or replaces the file there leaves this process running the old image,
    // and what it starts of its own is the file at that name.
    static const std::filesystem::path path = read_own_executable();
    return path;
}

bool is_process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0) return std::nullopt;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (h == nullptr) return std::nullopt;
    FILETIME created{}, exited{}, kernel{}, user{};
    const BOOL ok = ::GetProcessTimes(h, &created, &exited, &kernel, &user);
    ::CloseHandle(h);
    if (!ok) return std::nullopt;
    return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid) {
    const auto created = process_start_time(pid);
    // A creation time counts 100 ns steps from 1601; the wall clock counts from 1970.
    constexpr std::uint64_t kUnixEpoch = 116'444'736'000'000'000ULL;
    if (!created || *created < kUnixEpoch) return std::nullopt;
    using Steps = std::chrono::duration<std::int64_t, std::ratio<1, 10'000'000>>;
    return std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(Steps(*created - kUnixEpoch)));
}

std::chrono::milliseconds start_time_slack() { return std::chrono::milliseconds(20); }

void kill_pid(std::uint32_t pid) {
    if (pid == 0 || pid == current_pid()) return;
    HANDLE h = ::OpenProcess(PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return;
    ::TerminateProcess(h, 1);
    ::CloseHandle(h);
}

std::optional<ProcessTable> snapshot_processes() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return std::nullopt;
    ProcessTable table;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry)) {
        ProcessInfo info;
        info.parent = static_cast<std::uint32_t>(entry.th32ParentProcessID);
        info.name = exe_name(entry);
        info.cmd_name = info.name;
        table.emplace(static_cast<std::uint32_t>(entry.th32ProcessID), std::move(info));
    }
    ::CloseHandle(snap);
    return table;
}

std::optional<ProcessTable> snapshot_ancestry(std::uint32_t self) {
    // Toolhelp has no per-process query: one snapshot, then only the chain is kept.
    const auto all = snapshot_processes();
    if (!all) return std::nullopt;
    ProcessTable table;
    std::uint32_t pid = self;
    for (int generation = 0; generation <= 11 && pid != 0 && !table.contains(pid); ++generation) {
        const auto it = all->find(pid);
        if (it == all->end()) break;
        table.emplace(pid, it->second);
        pid = it->second.parent;
    }
    if (table.empty()) return std::nullopt;
    return table;
}


}  // namespace quill::platform
