#include <gtest/gtest.h>

#include "platform/peer_user.h"

namespace quill::platform {
namespace {

// Rows as the kernel prints them (little-endian words, as on the machines we build for).
TEST(PeerUser, FindsTheOwnerOfTheExactSocket) {
    const std::string v4 =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n"
        "   0: 0100007F:1F90 00000000:0000 0A 00000000:00000000 00:00000000 00000000     0        0 1 1\n"
        "   1: 0100007F:D431 0100007F:1F90 01 00000000:00000000 00:00000000 00000000 65534        0 2 1\n"
        "   2: 0100007F:1F90 0100007F:D431 01 00000000:00000000 00:00000000 00000000  1000        0 3 1\n";
    const SocketAddress listener{"127.0.0.1", 0x1F90};
    const SocketAddress sender{"127.0.0.1", 0xD431};
    // Swapping the local and remote addresses selects the other end's row, and so that end's uid.
    EXPECT_EQ(socket_owner_in_table(v4, sender, listener, false), 65534u);
    EXPECT_EQ(socket_owner_in_table(v4, listener, sender, false), 1000u);
    EXPECT_EQ(socket_owner_in_table(v4, SocketAddress{"127.0.0.1", 1}, listener, false), std::nullopt);
    const std::string v6 =
        "   0: 0000000000000000FFFF00000100007F:D431 0000000000000000FFFF00000100007F:1F90 01 "
        "00000000:00000000 00:00000000 00000000  1234        0 4 1\n";
    EXPECT_EQ(socket_owner_in_table(v6, sender, listener, true), 1234u);
    EXPECT_EQ(socket_owner_in_table(v6, sender, listener, false), std::nullopt);
}

}  // namespace
}  // namespace quill::platform
