/*
 * The calling process's id, from getpid, as an unsigned 32-bit number.
 */
#include <unistd.h>

#include "platform/process.h"

namespace quill::platform {

std::uint32_t current_pid() { return static_cast<std::uint32_t>(::getpid()); }

}  // namespace quill::platform
