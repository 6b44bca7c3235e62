// Win32 process primitives: hidden spawning with captured output, detached
// spawning out of the caller's job, liveness and kill through process handles,
// and the Toolhelp snapshot for the ancestor walk.
#include <windows.h>
#include <tlhelp32.h>

#include <thread>

#include "platform/conventions.h"
#include "platform/env.h"
#include "platform/process.h"
#include "platform/win32_spawn.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// A pipe whose write end the child inherits; our read end stays private.
std::optional<Pipe> child_output_pipe() {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipe p;
    if (!::CreatePipe(&p.read, &p.write, &sa, 0)) return std::nullopt;
    ::SetHandleInformation(p.read, HANDLE_FLAG_INHERIT, 0);
    return p;
}

std::string read_to_end(HANDLE h) {
    std::string out;
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(h, buf, sizeof buf, &n, nullptr) && n > 0) out.append(buf, n);
    ::CloseHandle(h);
    return out;
}

std::string exe_name(const PROCESSENTRY32W& entry) { return win32::narrow(entry.szExeFile); }

}  // namespace

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::filesystem::path own_executable() {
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

std::expected<CapturedOutput, std::string> spawn_capture_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env) {
    auto out = child_output_pipe();
    if (!out) return std::unexpected(std::string("CreatePipe (stdout) failed"));
    auto err = child_output_pipe();
    if (!err) {
        ::CloseHandle(out->read);
        ::CloseHandle(out->write);
        return std::unexpected(std::string("CreatePipe (stderr) failed"));
    }
    HANDLE null_in = static_cast<HANDLE>(win32::open_null_inheritable());

    win32::SpawnRequest request;
    request.program = program;
    request.args = args;
    request.env = env.empty() ? nullptr : &env;
    request.std_handles = {null_in, out->write, err->write};
    auto started = win32::spawn(request);
    // Our copies of the child's ends go now, so the reads end when the child does.
    win32::close(null_in);
    ::CloseHandle(out->write);
    ::CloseHandle(err->write);
    if (!started) {
        ::CloseHandle(out->read);
        ::CloseHandle(err->read);
        return std::unexpected(std::string("CreateProcessW failed"));
    }

    // Both pipes drain at once so a child filling one never blocks on the other.
    CapturedOutput result;
    std::thread reader;
    try {
        reader = std::thread([&] { result.stdout_bytes = read_to_end(out->read); });
    } catch (const std::system_error&) {
        // The child's standard output goes unread (its writes fail); it is still
        // waited for, so no handle is left behind.
        ::CloseHandle(out->read);
        read_to_end(err->read);
        win32::wait_exit(started->process);
        win32::close(started->process);
        return std::unexpected(std::string(READER_THREAD_FAILED));
    }
    result.stderr_bytes = read_to_end(err->read);
    reader.join();
    result.exit_code = win32::wait_exit(started->process).value_or(1);
    win32::close(started->process);
    return result;
}

std::expected<std::uint32_t, std::string> spawn_detached_no_inherit(const std::filesystem::path& program,
                                                                    const std::vector<std::string>& args,
                                                                    const EnvList& env) {
    HANDLE null_io = static_cast<HANDLE>(win32::open_null_inheritable());
    win32::SpawnRequest request;
    request.program = program;
    request.args = args;
    request.env = env.empty() ? nullptr : &env;
    request.std_handles = {null_io, null_io, null_io};
    request.breakaway = true;
    auto started = win32::spawn(request);
    win32::close(null_io);
    if (!started) return std::unexpected(started.error());
    win32::close(started->process);
    return started->pid;
}

std::expected<int, std::string> spawn_and_wait_inherit_stdio(const std::filesystem::path& program,
                                                            const std::vector<std::string>& args,
                                                            const EnvList& overrides) {
    EnvList env = environment();
    for (const auto& [k, v] : overrides) {
        std::erase_if(env, [&](const auto& e) { return env_names_equal(e.first, k); });
        env.emplace_back(k, v);
    }
    void* in = win32::inheritable_std(0);
    void* out = win32::inheritable_std(1);
    void* err = win32::inheritable_std(2);
    win32::SpawnRequest request;
    request.program = program;
    request.args = args;
    request.env = &env;
    request.std_handles = {in, out, err};
    request.hidden = false;
    // One console group: a Ctrl+C or Ctrl+Break for the caller reaches the child too.
    request.own_group = false;
    // And a caller ended outright takes the child with it: the job's last handle is
    // ours, and closing it (at our end, however it comes) ends what runs inside.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job != nullptr) {
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        if (::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
            request.job = job;
    }
    auto started = win32::spawn(request);
    win32::close(in);
    win32::close(out);
    win32::close(err);
    if (!started) {
        if (job != nullptr) ::CloseHandle(job);
        return std::unexpected("cannot start " + program.string() + ": " + started.error());
    }
    const auto code = win32::wait_exit(started->process).value_or(1);
    win32::close(started->process);
    if (job != nullptr) ::CloseHandle(job);
    return code;
}

bool is_process_alive(std::uint32_t pid) {
    if (pid == 0) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return ::GetLastError() == ERROR_ACCESS_DENIED;  // there, but not ours to look at
    const bool alive = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    ::CloseHandle(h);
    return alive;
}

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
