#pragma once
// The one system call the sockets' ownership needs from each system: closing a
// handle. Everything else about owning a socket (moves, the end of an owner) is
// the same everywhere and lives in socket_common.cpp.
#include <cstdint>

namespace quill::platform {

// Closes an open socket handle (never -1); errors are ignored, as nothing can be
// done about them.
void close_socket_handle(std::intptr_t handle);

}  // namespace quill::platform
