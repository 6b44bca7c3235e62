#pragma once
// Whether the process at the other end of a loopback TCP connection runs as this
// process's user. A perch's port is visible to every local user; this check keeps
// another user from injecting messages with any sender they like.
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/socket.h"

namespace quill::platform {

// True when the connection whose ends are `local` (this side) and `peer` belongs,
// on the peer's side, to a socket owned by this process's user. False when it
// belongs to another user, or when its row cannot be found though the system's
// table could be read. True when the system offers no such table at all.
bool peer_is_own_user(const SocketAddress& local, const SocketAddress& peer);

// The owner's user id in the text of a Linux socket table (/proc/net/tcp or
// tcp6) of the socket whose own end is `socket_end` and whose remote end is
// `remote_end`; nothing when no row matches. Only the matching row is parsed.
std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, const SocketAddress& socket_end,
                                                   const SocketAddress& remote_end, bool ipv6_table);

}  // namespace quill::platform
