// How a child ended, by its Windows exit status: pure, so that it is tested on
// every system.
#include "platform/run.h"

namespace quill::platform {

EndedBy ended_by_windows_status(std::uint32_t status) {
    // STATUS_CONTROL_C_EXIT: a console's Ctrl+C or Ctrl+Break, or its window closing,
    // ended the process through the default handler.
    constexpr std::uint32_t kControlCExit = 0xC000013Au;
    if (status == kControlCExit) return EndedBy::Termination;
    // NTSTATUS severities warning (0x8...) and error (0xC...): an access violation
    // (0xC0000005), a stack buffer overrun or fail-fast abort (0xC0000409), a
    // breakpoint (0x80000003), a DLL that failed to start (0xC0000142)...
    if ((status & 0x80000000u) != 0) return EndedBy::Fault;
    return EndedBy::Exit;
}

}  // namespace quill::platform
