#include <windows.h>

#include <atomic>

#include "platform/signals.h"

namespace quill::platform {
namespace {

std::atomic<void (*)(int)> g_handler{nullptr};

BOOL WINAPI on_console_event(DWORD event) {
    auto* handler = g_handler.load();
    if (handler == nullptr) return FALSE;
    switch (event) {
        case CTRL_C_EVENT: handler(2); return TRUE;
        case CTRL_BREAK_EVENT: handler(21); return TRUE;
        case CTRL_CLOSE_EVENT: handler(1); return TRUE;
        default: return FALSE;
    }
}

}  // namespace

void ignore_broken_pipe() {}

void on_termination_request(void (*handler)(int)) {
    g_handler.store(handler);
    ::SetConsoleCtrlHandler(on_console_event, TRUE);
}

}  // namespace quill::platform
