#pragma once
// The switch for optional diagnostic lines on standard error.

namespace quill::trace {

// True when VEY_TRACE is set, valid UTF-8, not empty and not exactly "0". Read
// afresh on every call, so a change inside the process counts from the next call.
bool enabled();

}  // namespace quill::trace
