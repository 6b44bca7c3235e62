#include <windows.h>

#include <atomic>
#include <string>

#include <fmt/format.h>

#include "platform/diagnostic.h"
#include "platform/signals.h"
#include "platform/win32_end_request.h"

namespace quill::platform {
namespace {

std::atomic<int> g_signal{0};
// Set at the first request, so a wait that began just before it still ends. It is
// this process's end-request event (win32_end_request.h) when that could be made,
// so a request from another process of ours sets it too.
HANDLE g_wake = nullptr;
std::atomic<bool> g_installed{false};

// Runs on a thread of its own: it records the request and returns, and the
// process ends at its next check (for a console close, Windows ends the process
// once the handler returns).
BOOL WINAPI on_console_event(DWORD event) {
    int signo = 0;
    switch (event) {
        case CTRL_C_EVENT: signo = 2; break;       // like SIGINT
        case CTRL_BREAK_EVENT: signo = 15; break;  // like SIGTERM
        case CTRL_CLOSE_EVENT:
        case CTRL_LOGOFF_EVENT:
        case CTRL_SHUTDOWN_EVENT: signo = 1; break;  // like SIGHUP
        default: return FALSE;
    }
    int none = 0;
    g_signal.compare_exchange_strong(none, signo);
    if (g_wake != nullptr) ::SetEvent(g_wake);
    return TRUE;
}

}  // namespace

void install_termination_handlers() {
    if (g_installed.exchange(true)) return;
    const std::wstring name = win32::end_request_name(::GetCurrentProcessId());
    HANDLE named = ::CreateEventW(nullptr, TRUE, FALSE, name.c_str());
    // An event of that name made by someone else (it outlives only its holders, so
    // no earlier process with this id can have left it) is not trusted: no request
    // then reaches this process, as before there were any.
    if (named != nullptr && ::GetLastError() == ERROR_ALREADY_EXISTS) {
        ::CloseHandle(named);
        named = nullptr;
        // Said once, here: a stop's request cannot reach this process, and a stop
        // that finds it still running after its grace ends it at once.
        say(fmt::format("quill: this process (pid {}) takes no request to end: another process made its end-request "
                        "event first, so a stop ends it at once after its grace",
                        ::GetCurrentProcessId()));
    }
    g_wake = named != nullptr ? named : ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

int termination_signal() {
    const int signo = g_signal.load();
    if (signo != 0 || g_wake == nullptr) return signo;
    // Set by another process of ours: a request like a console's Ctrl+Break.
    if (::WaitForSingleObject(g_wake, 0) == WAIT_OBJECT_0) {
        int none = 0;
        g_signal.compare_exchange_strong(none, 15);
        return g_signal.load();
    }
    return 0;
}

std::intptr_t termination_wake_handle() {
    return g_wake == nullptr ? -1 : reinterpret_cast<std::intptr_t>(g_wake);
}

namespace win32 {

std::wstring end_request_name(std::uint32_t pid) { return L"Local\\quill-end-request-" + std::to_wstring(pid); }

bool ask_to_end(std::uint32_t pid) {
    HANDLE event = ::OpenEventW(EVENT_MODIFY_STATE, FALSE, end_request_name(pid).c_str());
    if (event == nullptr) return false;
    const bool set = ::SetEvent(event) != 0;
    ::CloseHandle(event);
    return set;
}

}  // namespace win32

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails.
void ignore_broken_pipe() {}

}  // namespace quill::platform
