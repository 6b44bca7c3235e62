/*
 * Checks the platform socket layer: parsing and printing of numeric socket addresses, a refused
 * connect to a closed port, read deadlines, and how each way of closing a stream looks to the
 * peer. Streams come from loopback listeners or loopback_pair.
 */
#include <gtest/gtest.h>

#include <chrono>

#include "platform/socket.h"
#include "support/fork_child.h"

namespace quill::platform {
namespace {

TEST(SocketAddressText, ParsesNumericAddressesOnly) {
    struct Case {
        const char* text;
        std::optional<SocketAddress> want;
    };
    // Only numeric hosts with a port parse. IPv6 must be bracketed, and the port must be plain
    // decimal up to 65535 with no sign or trailing text. Names such as localhost are rejected.
    const Case cases[] = {
        {"127.0.0.1:50123", SocketAddress{"127.0.0.1", 50123}},
        {"[::1]:80", SocketAddress{"::1", 80}},
        {"0.0.0.0:0", SocketAddress{"0.0.0.0", 0}},
        {"word", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:-1", std::nullopt},
        {"127.0.0.1:+1", std::nullopt},
        {"127.0.0.1:80x", std::nullopt},
        {"::1:80", std::nullopt},
        {"[127.0.0.1]:80", std::nullopt},
        {"[::1]80", std::nullopt},
        {"localhost:80", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(parse_socket_address(c.text), c.want);
        if (c.want) {
            // Every valid case is written in canonical form, so printing the parsed address must
            // give back the same text.
            EXPECT_EQ(to_string(*c.want), c.text);
        }
    }
}

TEST(Socket, ConnectToAClosedPortIsRefused) {
    auto listener = TcpListener::bind_loopback();
    ASSERT_TRUE(listener);
    auto address = listener->local_address();
    ASSERT_TRUE(address);
    EXPECT_EQ(address->host, "127.0.0.1");
    listener->close();
    // A closed port must fail as ConnectionRefused, within the two-second connect limit, rather
    // than as a timeout.
    auto stream = TcpStream::connect(*address, std::chrono::seconds(2));
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().kind, IoErrorKind::ConnectionRefused);
}

TEST(Socket, ReadsStopAtTheDeadline) {
    auto pair = TcpStream::loopback_pair();
    ASSERT_TRUE(pair);
    auto& [client, server] = *pair;
    // The client never writes, so the one-byte read can end only at the 50 ms deadline. The
    // ten-second bound only catches a read that ignored it.
    server.set_deadline(Clock::now() + std::chrono::milliseconds(50));
    char byte = 0;
    const auto start = Clock::now();
    auto r = server.read_exact(&byte, 1);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind, IoErrorKind::TimedOut);
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(10));
}

TEST(Socket, GracefulCloseReadsAsEndAndResetAsReset) {
    for (const bool graceful : {true, false}) {
        SCOPED_TRACE(graceful ? "graceful" : "reset");
        auto pair = TcpStream::loopback_pair();
        ASSERT_TRUE(pair);
        auto& [client, server] = *pair;
        // Reset-on-close is armed in both cases. close_graceful must still read as end of stream
        // (zero bytes), while close_reset reaches the client as ConnectionReset.
        server.arm_reset_on_close();
        graceful ? server.close_graceful() : server.close_reset();
        client.set_deadline(Clock::now() + std::chrono::seconds(10));
        char byte = 0;
        auto n = client.read_some(&byte, 1);
        if (graceful) {
            ASSERT_TRUE(n);
            EXPECT_EQ(*n, 0u);
        } else {
            ASSERT_FALSE(n);
            EXPECT_EQ(n.error().kind, IoErrorKind::ConnectionReset);
        }
    }
}

TEST(Socket, PeerAbortIsSeenAfterItsEndOfStream) {
    for (const bool abort : {false, true}) {
        SCOPED_TRACE(abort ? "abort after end of stream" : "end of stream only");
        auto pair = TcpStream::loopback_pair();
        ASSERT_TRUE(pair);
        auto& [client, server] = *pair;
        ASSERT_TRUE(client.write_all("x"));
        // The client sends one byte and shuts its write side, so the server sees the byte and then
        // end of stream.
        ASSERT_TRUE(client.shutdown_write());
        char byte = 0;
        ASSERT_TRUE(server.read_exact(&byte, 1));
        if (abort) {
            client.close_reset();
            // Even after end of stream, a later reset by the client must become visible through
            // peer_aborted.
            EXPECT_TRUE(test::eventually([&] { return server.peer_aborted(); }));
        } else {
            EXPECT_TRUE(test::eventually([&] {
                char b = 0;
                // A deadline of now keeps each poll from blocking, and eventually retries until
                // the zero-byte end of stream arrives. A plain end must then not count as an
                // abort.
                server.set_deadline(Clock::now());
                auto n = server.read_some(&b, 1);
                return n && *n == 0;
            }));
            EXPECT_FALSE(server.peer_aborted());
        }
    }
}

}  // namespace
}  // namespace quill::platform
