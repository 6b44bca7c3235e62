#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace quill::platform {
namespace {

std::atomic<int> g_signal{0};
// Set at the first request, so a wait that began just before it still ends.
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
    g_wake = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

int termination_signal() { return g_signal.load(); }

std::intptr_t termination_wake_handle() {
    return g_wake == nullptr ? -1 : reinterpret_cast<std::intptr_t>(g_wake);
}

// Windows has no SIGPIPE: a write to a closed pipe or socket already fails.
void ignore_broken_pipe() {}

}  // namespace quill::platform
