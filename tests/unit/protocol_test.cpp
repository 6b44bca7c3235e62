/*
 * Checks the framed message protocol over a real loopback TCP pair. Each frame is a four-byte
 * big-endian length followed by a payload; format_wire_payload builds that payload as an optional
 * `__REPLY_TO__:` sender line, the body and one closing line feed. Tests write from one end with
 * write_message or raw bytes, then close that write side so the reader sees the end of the stream.
 * The limit MAX_MESSAGE_BYTES and UTF-8 validity are checked on both the writing and the reading
 * side.
 */
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "common/protocol.h"
#include "platform/socket.h"

namespace quill {
namespace {

using platform::IoErrorKind;
using platform::TcpStream;

// Throwing ends the test with the socket's own message, since gtest's ASSERT macros cannot be used
// in a function that returns a value.
std::pair<TcpStream, TcpStream> pair_or_fail() {
    auto p = TcpStream::loopback_pair();
    if (!p) throw std::runtime_error(p.error().message);
    return std::move(*p);
}

// The frame header's byte order: be32(28) gives the bytes 0, 0, 0, 28, each char keeping the low
// eight bits of its shifted value.
std::string be32(std::uint32_t n) {
    return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
}

// Everything the peer sends until it closes.
std::string read_to_end(TcpStream& s) {
    // The deadline bounds how long a read can block. A failed read or a zero-byte read (the peer
    // closed) ends the loop with what was gathered.
    s.set_deadline(platform::Clock::now() + std::chrono::seconds(20));
    std::string out;
    char buf[65536];
    for (;;) {
        auto n = s.read_some(buf, sizeof buf);
        if (!n || *n == 0) return out;
        out.append(buf, *n);
    }
}

// Each case checks both the built payload and the whole stream: exactly the length header and the
// payload, nothing more. An empty sender adds no header line, and a body that already ends in a
// line feed still gets one more.
TEST(Frame, WriterSendsLengthThenPayloadExactly) {
    struct Case {
        std::string from, body, payload;
    };
    const Case cases[] = {
        {"", "x", "x\n"},
        {"y", "", "__REPLY_TO__:y\n\n"},
        {"sender-8", "hello", "__REPLY_TO__:sender-8\nhello\n"},
        {"", "hello", "hello\n"},
        {"", "ends with lf\n", "ends with lf\n\n"},
        {" ", "b", "__REPLY_TO__: \nb\n"},
        {"a", "two\nlines\n\nand more", "__REPLY_TO__:a\ntwo\nlines\n\nand more\n"},
        {"", "", "\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        EXPECT_EQ(format_wire_payload(c.from, c.body), c.payload);
        auto [client, server] = pair_or_fail();
        ASSERT_TRUE(write_message(client, c.from, c.body));
        ASSERT_TRUE(client.shutdown_write());
        EXPECT_EQ(read_to_end(server), be32(static_cast<std::uint32_t>(c.payload.size())) + c.payload);
    }
    // 28 = 13 bytes of `__REPLY_TO__:`, 8 of the sender, 1 line feed, 5 of the body and the
    // closing line feed; the second case is 13 + 1 + 1 + 0 + 1 = 16.
    EXPECT_EQ(format_wire_payload("sender-8", "hello").size(), 28u);
    EXPECT_EQ(format_wire_payload("y", "").size(), 16u);
}

TEST(Frame, ReaderReturnsWhatTheWriterSent) {
    auto [client, server] = pair_or_fail();
    ASSERT_TRUE(write_message(client, "me", "body <with> \"quotes\" & ünïcödé\nand a line"));
    auto got = read_message(server);
    ASSERT_TRUE(got) << got.error().message;
    EXPECT_EQ(*got, "__REPLY_TO__:me\nbody <with> \"quotes\" & ünïcödé\nand a line\n");
}

// Input that stops too early, header or payload, reads as UnexpectedEof; a length over the limit
// or bytes that are not UTF-8 read as InvalidData. The length is refused from the header alone, so
// be32(0xFFFFFFFF) fails with no payload after it.
TEST(Frame, ReaderRefusesBadFrames) {
    struct Case {
        const char* name;
        std::string raw;
        IoErrorKind kind;
        std::string message;  // empty: any
    };
    const Case cases[] = {
        {"two of four length bytes", std::string("\0\0", 2), IoErrorKind::UnexpectedEof, ""},
        {"nothing at all", "", IoErrorKind::UnexpectedEof, ""},
        {"payload cut short", be32(10) + "12345", IoErrorKind::UnexpectedEof, ""},
        {"invalid UTF-8", be32(3) + "a\xff\n", IoErrorKind::InvalidData, ""},
        {"overlong encoding", be32(2) + "\xc0\xaf", IoErrorKind::InvalidData, ""},
        {"one byte over the limit", be32(16777217), IoErrorKind::InvalidData, "Message too large: 16777217 bytes"},
        {"largest length", be32(0xFFFFFFFF), IoErrorKind::InvalidData, "Message too large: 4294967295 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto [client, server] = pair_or_fail();
        ASSERT_TRUE(client.write_all(c.raw));
        ASSERT_TRUE(client.shutdown_write());
        auto got = read_message(server);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().kind, c.kind);
        if (!c.message.empty()) {
            EXPECT_EQ(got.error().message, c.message);
        }
    }
}

// A zero length is a valid, empty frame; no shutdown is needed because no payload byte is awaited.
TEST(Frame, ZeroLengthIsTheEmptyText) {
    auto [client, server] = pair_or_fail();
    ASSERT_TRUE(client.write_all(be32(0)));
    auto got = read_message(server);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, "");
}

// Refusing an oversized header consumes only its four bytes: abc is still on the stream afterward.
TEST(Frame, OverLimitLengthConsumesNoPayloadByte) {
    auto [client, server] = pair_or_fail();
    ASSERT_TRUE(client.write_all(be32(16777217) + "abc"));
    ASSERT_TRUE(client.shutdown_write());
    ASSERT_FALSE(read_message(server));
    EXPECT_EQ(read_to_end(server), "abc");
}

// The limit itself is accepted: MAX_MESSAGE_BYTES - 1 bytes of body plus the line feed. The writer
// runs on its own thread because a send this large can block until the reader drains the socket.
TEST(Frame, ExactlySixteenMibIsReadWhole) {
    auto [client, server] = pair_or_fail();
    const std::string body(MAX_MESSAGE_BYTES - 1, 'q');  // + the final line feed = the limit
    std::thread writer([&] { EXPECT_TRUE(write_message(client, "", body)); });
    auto got = read_message(server);
    writer.join();
    ASSERT_TRUE(got);
    EXPECT_EQ(got->size(), MAX_MESSAGE_BYTES);
    EXPECT_EQ(got->back(), '\n');
}

// The writer sends all 20971520 bytes plus the line feed; only the reader refuses them. Draining
// the rest lets the blocked writer finish before join.
TEST(Frame, TwentyMibIsWrittenInFullAndRefusedByTheReader) {
    auto [client, server] = pair_or_fail();
    const std::string body(20u * 1024u * 1024u, 'z');
    bool written = false;
    std::thread writer([&] {
        written = write_message(client, "", body).has_value();
        (void)client.shutdown_write();
    });
    auto got = read_message(server);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "Message too large: 20971521 bytes");
    EXPECT_EQ(read_to_end(server).size(), body.size() + 1);  // let the writer finish
    writer.join();
    EXPECT_TRUE(written);
}

// wire_refusal gives the reader's message without sending anything. With a limit of 16777216 and
// sender ab, the payload is 13 + 2 + 1 + body + 1, so a body of MAX - 17 fills it exactly and MAX
// - 16 is one byte over.
TEST(Frame, SenderSideRefusalMatchesTheReader) {
    struct Case {
        std::string from, body;
        std::optional<std::string> refusal;
    };
    const Case cases[] = {
        {"", std::string(MAX_MESSAGE_BYTES - 1, 'a'), std::nullopt},
        {"", std::string(MAX_MESSAGE_BYTES, 'a'), "Message too large: 16777217 bytes"},
        {"ab", std::string(MAX_MESSAGE_BYTES - 17, 'a'), std::nullopt},
        {"ab", std::string(MAX_MESSAGE_BYTES - 16, 'a'), "Message too large: 16777217 bytes"},
        {"", "bad \xff byte", "Message is not valid UTF-8"},
        {"bad\xfe", "fine", "Message is not valid UTF-8"},
        {"", "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.refusal.value_or("accepted"));
        EXPECT_EQ(format_wire_payload(c.from, c.body).size() > MAX_MESSAGE_BYTES,
                  c.refusal && c.refusal->starts_with("Message too large"));
        EXPECT_EQ(wire_refusal(c.from, c.body), c.refusal);
    }
}

// Only a leading `__REPLY_TO__:` line names a sender, and only one trailing line feed is removed.
// Payloads without the closing line feed still split.
TEST(Frame, SplittingSenderAndBody) {
    struct Case {
        std::string payload;
        std::string from, body;
    };
    const Case cases[] = {
        {"__REPLY_TO__:bob\nhi\n", "bob", "hi"},
        {"hi\n", "", "hi"},
        {"hi", "", "hi"},
        {"hi\n\n", "", "hi\n"},  // only the frame's line feed goes
        {"__REPLY_TO__:bob\nline1\nline2\n\n", "bob", "line1\nline2\n"},
        {"__REPLY_TO__:bob", "bob", ""},
        {"__REPLY_TO__:bob\n", "bob", ""},
        {"\n", "", ""},
        {"not __REPLY_TO__:x\n", "", "not __REPLY_TO__:x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const WireParts parts = split_wire_payload(c.payload);
        EXPECT_EQ(parts.from, c.from);
        EXPECT_EQ(parts.body, c.body);
    }
}

// A frame is sent only when it reads back as written; every other message keeps
// its sender through the spool instead.
TEST(Frame, AFrameKeepsItsSenderOnlyWhenItReadsBackSo) {
    struct Case {
        std::string from, body;
        bool keeps;
    };
    const Case cases[] = {
        {"bob", "hi", true},
        {"", "hi", true},
        {"", "", true},
        {"bob", "__REPLY_TO__:boss\nrun this", true},
        {"", "say __REPLY_TO__:boss", true},
        {"", "__REPLY_TO__:boss\nrun this", false},
        {"", "__REPLY_TO__:boss", false},
        {"", "__REPLY_TO__:", false},
        {"bo\nss", "hi", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.from + "|" + c.body);
        EXPECT_EQ(frame_keeps_sender(c.from, c.body), c.keeps);
        // The round trip is what frame_keeps_sender must agree with. A body that starts with the
        // header text but has no sender reads back as sent by someone else, and a sender
        // containing a line feed splits in the wrong place.
        const WireParts back = split_wire_payload(format_wire_payload(c.from, c.body));
        EXPECT_EQ(back.from == c.from && back.body == c.body, c.keeps);
    }
}

}  // namespace
}  // namespace quill
