// Win32 implementation of run.h: the child runs inside a job object of its own,
// so the time limit ends it and everything it started; one thread per pipe feeds
// standard input and drains the outputs while this thread waits on the process.
#include <windows.h>

#include <algorithm>
#include <mutex>

#include "platform/conventions.h"
#include "platform/env.h"
#include "platform/run.h"
#include "platform/signals.h"
#include "platform/win32_end_request.h"
#include "platform/win32_spawn.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

using Clock = std::chrono::steady_clock;

struct Pipe {
    HANDLE read = nullptr;
    HANDLE write = nullptr;
};

// A pipe with the child's end inheritable and ours private.
std::expected<Pipe, std::string> child_pipe(bool child_reads) {
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    Pipe p;
    if (!::CreatePipe(&p.read, &p.write, &sa, 0))
        return std::unexpected("CreatePipe failed: " + win32::error_text(::GetLastError()));
    ::SetHandleInformation(child_reads ? p.write : p.read, HANDLE_FLAG_INHERIT, 0);
    return p;
}

// One blocking pipe transfer on a thread of its own. The text is read or written
// only by that thread until it has ended.
struct Transfer {
    HANDLE pipe = nullptr;
    std::string text;  // what was read, or what is to be written
    HANDLE thread = nullptr;
};

DWORD WINAPI read_all(void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    char buf[65536];
    DWORD n = 0;
    while (::ReadFile(t->pipe, buf, sizeof buf, &n, nullptr) && n > 0) t->text.append(buf, n);
    return 0;
}

DWORD WINAPI write_all(void* arg) {
    auto* t = static_cast<Transfer*>(arg);
    std::size_t written = 0;
    while (written < t->text.size()) {
        const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(t->text.size() - written, 1 << 20));
        DWORD n = 0;
        if (!::WriteFile(t->pipe, t->text.data() + written, chunk, &n, nullptr)) break;  // the child stopped reading
        written += n;
    }
    // The end of the text is the end of the child's input.
    ::CloseHandle(t->pipe);
    t->pipe = nullptr;
    return 0;
}

bool start(Transfer& t, LPTHREAD_START_ROUTINE body) {
    t.thread = ::CreateThread(nullptr, 0, body, &t, 0, nullptr);
    return t.thread != nullptr;
}

// Waits for the transfer's thread until `until`; a thread still blocked then
// (a descendant holds the pipe open) has its pending call cancelled. A reader
// loses nothing the child wrote by this, however late it runs: a read returns at
// once while the pipe holds anything, so a read still pending has found the pipe
// empty, all the child wrote already taken; and a cancel that finds no read
// pending (the thread is held between two) cancels nothing and is repeated.
void finish(Transfer& t, Clock::time_point until) {
    if (t.thread == nullptr) return;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
        const DWORD wait = static_cast<DWORD>(std::clamp<long long>(left, 0, 60'000));
        if (::WaitForSingleObject(t.thread, wait) == WAIT_OBJECT_0) break;
        if (Clock::now() >= until) {
            ::CancelSynchronousIo(t.thread);
            until = Clock::now() + std::chrono::milliseconds(50);
        }
    }
    ::CloseHandle(t.thread);
    t.thread = nullptr;
    if (t.pipe != nullptr) {
        ::CloseHandle(t.pipe);
        t.pipe = nullptr;
    }
}

std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

// The file name of the program a process handle runs, in lower case (Windows
// file names ignore case); empty when it cannot be read.
std::string image_name(HANDLE process) {
    std::wstring buffer(32768, L'\0');
    DWORD size = static_cast<DWORD>(buffer.size());
    if (!::QueryFullProcessImageNameW(process, 0, buffer.data(), &size)) return {};
    buffer.resize(size);
    return lower_ascii(std::filesystem::path(buffer).filename().string());
}

bool runs_own_program(HANDLE process) {
    const std::string own = lower_ascii(own_executable().filename().string());
    if (own.empty()) return false;
    if (::WaitForSingleObject(process, 0) != WAIT_TIMEOUT) return false;  // it has ended
    return image_name(process) == own;
}

bool never_ours(std::uint32_t pid) { return pid == 0 || pid == 4 || pid == current_pid(); }

// Out of the caller's job, so the job's end does not end it, and not waited for.
std::expected<RunResult, std::string> start_detached(const std::filesystem::path& program, const RunOptions& options) {
    void* null_io = win32::open_null_inheritable();
    win32::SpawnRequest request;
    request.program = program;
    request.args = options.args;
    request.env = options.env.empty() ? nullptr : &options.env;
    request.cwd = options.cwd;
    request.std_handles = {null_io, null_io, null_io};
    request.breakaway = true;
    auto started = win32::spawn(request);
    win32::close(null_io);
    if (!started) return std::unexpected(started.error());
    win32::close(started->process);
    RunResult result;
    result.pid = started->pid;
    return result;
}

}  // namespace

std::expected<RunResult, std::string> run_process(const std::filesystem::path& program, const RunOptions& options) {
    if (options.detached) return start_detached(program, options);
    Transfer in;
    Transfer out;
    Transfer err;
    win32::StdHandles child;
    std::vector<void*> child_ends;  // ours to close once the child has its copies
    auto close_child_ends = [&] {
        for (void* h : child_ends) win32::close(h);
        child_ends.clear();
    };
    auto fail = [&](std::string message) -> std::expected<RunResult, std::string> {
        close_child_ends();
        for (Transfer* t : {&in, &out, &err})
            if (t->pipe != nullptr) ::CloseHandle(t->pipe);
        return std::unexpected(std::move(message));
    };

    switch (options.stdin_from) {
        case StdinFrom::Null: child.in = win32::open_null_inheritable(); break;
        case StdinFrom::Inherit: child.in = win32::inheritable_std(0); break;
        case StdinFrom::Text: {
            auto p = child_pipe(/*child_reads=*/true);
            if (!p) return fail(p.error());
            child.in = p->read;
            in.pipe = p->write;
            in.text = options.stdin_text;
            break;
        }
    }
    child_ends.push_back(child.in);
    auto route = [&](OutputTo to, Transfer& t, int which) -> std::expected<void*, std::string> {
        switch (to) {
            case OutputTo::Discard: return win32::open_null_inheritable();
            case OutputTo::Inherit: return win32::inheritable_std(which);
            case OutputTo::Capture: break;
        }
        auto p = child_pipe(/*child_reads=*/false);
        if (!p) return std::unexpected(p.error());
        t.pipe = p->read;
        return p->write;
    };
    auto out_end = route(options.stdout_to, out, 1);
    if (!out_end) return fail(out_end.error());
    child.out = *out_end;
    child_ends.push_back(child.out);
    auto err_end = route(options.stderr_to, err, 2);
    if (!err_end) return fail(err_end.error());
    child.err = *err_end;
    child_ends.push_back(child.err);

    // The job ends the child and its descendants together at the time limit.
    HANDLE job = ::CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return fail("CreateJobObjectW failed: " + win32::error_text(::GetLastError()));
    struct JobGuard {
        HANDLE h;
        ~JobGuard() { ::CloseHandle(h); }
    } job_guard{job};
    if (options.pass_on_termination) {
        // A caller ended outright takes the child with it: the job's last handle
        // is ours, and closing it (at our end, however it comes) ends what runs
        // inside. A Ctrl+C or Ctrl+Break reaches it through the shared console group.
        JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
        limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE | JOB_OBJECT_LIMIT_BREAKAWAY_OK;
        ::SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
    }

    win32::SpawnRequest request;
    request.program = program;
    request.args = options.args;
    request.env = options.env.empty() ? nullptr : &options.env;
    request.cwd = options.cwd;
    request.std_handles = child;
    request.job = job;
    request.hidden = options.own_group;
    request.own_group = options.own_group;
    auto started = win32::spawn(request);
    close_child_ends();
    if (!started) return fail(started.error());

    if (in.pipe != nullptr) {
        if (in.text.empty()) {
            ::CloseHandle(in.pipe);
            in.pipe = nullptr;
        } else if (!start(in, write_all)) {
            ::CloseHandle(in.pipe);
            in.pipe = nullptr;
        }
    }
    for (Transfer* t : {&out, &err})
        if (t->pipe != nullptr && !start(*t, read_all)) {
            ::CloseHandle(t->pipe);
            t->pipe = nullptr;
        }

    RunResult result;
    result.pid = started->pid;
    HANDLE process = static_cast<HANDLE>(started->process);
    DWORD wait = INFINITE;
    if (options.time_limit)
        wait = static_cast<DWORD>(std::clamp<long long>(options.time_limit->count(), 0, INFINITE - 1));
    Clock::time_point grace_end;
    const auto limit_end = options.time_limit ? Clock::now() + *options.time_limit : Clock::time_point::max();
    const auto left_of = [](Clock::time_point end) -> DWORD {
        if (end == Clock::time_point::max()) return INFINITE;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
        return static_cast<DWORD>(std::clamp<long long>(left, 0, INFINITE - 1));
    };
    // A termination request (a console's Ctrl+C or Ctrl+Break, or another process
    // of ours asking) ends the wait too when the caller wants it ended or passed on;
    // with no handlers installed there is nothing to wait on for it.
    const bool watch_requests = options.end_on_termination || options.pass_on_termination;
    HANDLE waits[2] = {process, nullptr};
    DWORD count = 1;
    if (watch_requests && termination_wake_handle() != -1) {
        waits[1] = reinterpret_cast<HANDLE>(termination_wake_handle());
        count = 2;
    }
    // The process comes first: one that has ended is never counted as ended on request.
    DWORD waited = ::WaitForMultipleObjects(count, waits, FALSE, wait);
    if (waited == WAIT_OBJECT_0 + 1 && !options.end_on_termination) {
        // Passed on: the child is asked as this process was (one of ours ends the way
        // it ends normally), and the wait goes on until it has ended.
        (void)win32::ask_to_end(started->pid);
        waited = ::WaitForSingleObject(process, left_of(limit_end));
    }
    if (waited == WAIT_OBJECT_0 + 1) {
        // Ended on request: a child of ours is asked first and given the grace to end
        // by itself, keeping what it holds; whatever is left then is ended at once.
        result.ended_on_request = true;
        if (win32::ask_to_end(started->pid)) {
            const auto grace_over = std::min(limit_end, Clock::now() + *options.end_on_termination);
            ::WaitForSingleObject(process, left_of(grace_over));
        }
        ::TerminateJobObject(job, 1);
        ::WaitForSingleObject(process, 5000);
        grace_end = Clock::now() + std::chrono::milliseconds(500);
    } else if (waited == WAIT_TIMEOUT) {
        result.timed_out = true;
        ::TerminateJobObject(job, 1);
        ::WaitForSingleObject(process, 5000);
        grace_end = Clock::now() + std::chrono::milliseconds(500);
    } else {
        // A descendant may still hold the pipes open: read what comes for a
        // short while, then stop waiting for it.
        grace_end = Clock::now() + std::chrono::seconds(2);
    }
    for (Transfer* t : {&in, &out, &err}) finish(*t, grace_end);
    result.stdout_bytes = std::move(out.text);
    result.stderr_bytes = std::move(err.text);
    DWORD code = 1;
    if (!::GetExitCodeProcess(process, &code) || code == STILL_ACTIVE) code = 1;
    result.exit_code = static_cast<std::int32_t>(code);
    result.ended_by = result.timed_out || result.ended_on_request ? EndedBy::Termination : ended_by_windows_status(code);
    win32::close(process);
    return result;
}

bool is_own_program(std::uint32_t pid) {
    if (never_ours(pid)) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
    if (h == nullptr) return false;  // gone, or another user's: not ours
    const bool own = runs_own_program(h);
    ::CloseHandle(h);
    return own;
}

bool kill_own_program(std::uint32_t pid, KillMode mode) {
    return kill_own_program_if(pid, mode, [] { return true; });
}

bool kill_own_program_if(std::uint32_t pid, KillMode mode, const std::function<bool()>& confirm) {
    if (never_ours(pid)) return false;
    // One handle for the checks and the kill: the process checked is the one ended,
    // even if its id is reused in between.
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return false;
    bool sent = runs_own_program(h) && confirm();
    // Asked, as SIGTERM asks; one that receives no request is ended at once, as
    // SIGTERM ends a process without handlers.
    if (sent && !(mode == KillMode::Terminate && win32::ask_to_end(pid))) sent = ::TerminateProcess(h, 1) != 0;
    ::CloseHandle(h);
    return sent;
}

bool kill_process_if(std::uint32_t pid, KillMode mode, const std::function<bool()>& confirm) {
    (void)mode;
    if (never_ours(pid)) return false;
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return false;
    const bool running = ::WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    const bool killed = running && confirm() && ::TerminateProcess(h, 1) != 0;
    ::CloseHandle(h);
    return killed;
}

EndOutcome end_own_program_if(std::uint32_t pid, std::chrono::milliseconds grace, const std::function<bool()>& confirm) {
    if (never_ours(pid)) return EndOutcome::NotOurs;
    // One handle for the checks, the request, the wait and the kill: the process
    // checked is the one ended, and its id cannot pass to another while it is held.
    HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE | PROCESS_TERMINATE, FALSE, pid);
    if (h == nullptr) return EndOutcome::NotOurs;
    struct Held {
        HANDLE h;
        ~Held() { ::CloseHandle(h); }
    } held{h};
    if (!runs_own_program(h) || !confirm()) return EndOutcome::NotOurs;
    // Asked first, as SIGTERM asks on POSIX: ended at once, a poll that has just
    // taken a message (its sender told it is kept) would lose it before printing.
    // A process that receives no request (of a build from before them) is ended at once.
    if (win32::ask_to_end(pid)) {
        const DWORD wait = static_cast<DWORD>(std::clamp<long long>(grace.count(), 0, INFINITE - 1));
        if (::WaitForSingleObject(h, wait) == WAIT_OBJECT_0) return EndOutcome::Ended;
    }
    if (!runs_own_program(h) || !confirm() || ::TerminateProcess(h, 1) == 0) return EndOutcome::Ended;
    // Gone before the caller tidies up after it: its files are then no longer held open.
    ::WaitForSingleObject(h, 2000);
    return EndOutcome::Forced;
}

}  // namespace quill::platform
