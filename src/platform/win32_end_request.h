#pragma once
// How one process of this program asks another to end on Windows (used only by
// the *_win32.cpp files). Windows has no signal that reaches a process without a
// console, so each process that installs the termination handlers (signals.h)
// also opens an event named after its own id; another process of ours that sets
// it makes that process's termination_signal() report a request, exactly as a
// Ctrl+Break would, and the process ends at its next check the way it ends
// normally: a poll prints or stores the message it holds, stores what is queued
// at its listener and removes its registry row; a wrapper puts its message back.
// The event lives in the session's own namespace with the creator's default
// access, so no other user can ask.
#include <cstdint>
#include <string>

namespace quill::platform::win32 {

// The event's name for process `pid`.
std::wstring end_request_name(std::uint32_t pid);

// Sets the end-request event of process `pid`; false when that process has none
// (a process of an older build, one that never installed the handlers, one gone).
// The caller holds a handle to the process, so the id cannot name another one.
bool ask_to_end(std::uint32_t pid);

}  // namespace quill::platform::win32
