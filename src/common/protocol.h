#pragma once
// The message frame: one per TCP connection, a 4-byte big-endian payload length
// and then the payload, UTF-8 text of the form
//     "__REPLY_TO__:<from>\n<body>\n"   (from not empty)
//     "<body>\n"                         (from empty)
// Nothing else travels in the frame. Taking a frame is acknowledged outside it:
// the listener closes cleanly once its caller has handled the payload, and
// aborts the connection otherwise (see listener.h and send.h).
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace quill {

// The largest payload a reader accepts, that value included.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;

inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

std::string format_wire_payload(std::string_view from, std::string_view body);

// Why the reader would refuse this message, as the text a sender shows its
// caller; nothing when it would be read. Checked before a sender connects.
std::optional<std::string> wire_refusal(std::string_view from, std::string_view body);

// Writes one frame: the length, then the payload, as two writes. Refuses (with
// InvalidData, writing nothing) a payload the 32-bit length cannot express.
platform::IoResult<void> write_message(platform::TcpStream& stream, std::string_view from, std::string_view body);

// Reads one frame. A length above MAX_MESSAGE_BYTES fails with InvalidData
// "Message too large: {} bytes" before any payload byte is read; a payload that is
// not UTF-8 fails with InvalidData; an early end of stream with UnexpectedEof.
platform::IoResult<std::string> read_message(platform::TcpStream& stream);

// A frame payload split into sender and body: the sender is the rest of a first
// line that starts with "__REPLY_TO__:" (empty, with the whole payload as body,
// otherwise), and the one line feed that the frame adds after the body is removed.
struct WireParts {
    std::string from;
    std::string body;
};
WireParts split_wire_payload(std::string_view payload);

}  // namespace quill
