#pragma once
// The message frame: one per TCP connection, a 4-byte big-endian payload length
// and then the payload, UTF-8 text of the form
//     "__REPLY_TO__:<from>\n<body>\n"   (from not empty)
//     "<body>\n"                         (from empty)
// Nothing else travels in the frame. Taking a frame is agreed on outside it, one
// byte at a time (see listener.h and send.h):
//     listener -> sender    TAKE_HELLO    on accepting: "only my offer means taken"
//     sender   -> listener  TAKE_ASK      right behind the frame: "offer it to me first"
//     listener -> sender    TAKE_OFFER    "checked; I will take it if you still wait"
//     sender   -> listener  TAKE_CONFIRM  "I still wait: it is yours, I keep no copy"
// The listener prints or stores a frame only after reading TAKE_CONFIRM, and the
// sender writes it only before its own wait is over, so at most one of the two
// ever keeps the message, whatever either side's timing. Every other ending of
// the exchange, before the hello as after it, leaves the message with the sender,
// and no verdict of a sender that asks rests on telling a reset from a clean close
// (some socket layers, wine's, turn the one into the other). Every listener says
// hello; one that never does has not taken the frame, however it closes.
// A sender from before the exchange is still understood: it half-closes right
// after the frame instead of asking, and reads the listener's clean close as
// "taken".
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/socket.h"

namespace quill {

// The largest payload a reader accepts, that value included.
inline constexpr std::uint32_t MAX_MESSAGE_BYTES = 16u * 1024u * 1024u;

inline constexpr std::string_view REPLY_TO_PREFIX = "__REPLY_TO__:";

inline constexpr char TAKE_HELLO = '*';
inline constexpr char TAKE_ASK = '?';
inline constexpr char TAKE_OFFER = '+';
inline constexpr char TAKE_CONFIRM = '!';

std::string format_wire_payload(std::string_view from, std::string_view body);

// The largest body a frame from `from` (empty: an anonymous one) carries: the
// payload limit less the sender line and the final line feed the frame adds.
std::size_t max_body_bytes(std::string_view from);

// Why the reader would refuse this message, as the text a sender shows its
// caller; nothing when it would be read. Checked before a sender connects.
std::optional<std::string> wire_refusal(std::string_view from, std::string_view body);

// Whether the frame of this message reads back with the sender it was written
// with. Not for an anonymous body that itself begins with "__REPLY_TO__:" (it
// would read as sent by whoever that line names) nor for a sender holding a line
// feed (its rest would read as body): such a message travels through the spool,
// which keeps sender and body apart.
bool frame_keeps_sender(std::string_view from, std::string_view body);

// Writes one frame: the length, then the payload, as two writes; `trailer`, when
// given, goes out in the payload's write, so a reader that takes the frame finds
// it right behind. Refuses (with InvalidData, writing nothing) a payload the
// 32-bit length cannot express.
platform::IoResult<void> write_message(platform::TcpStream& stream, std::string_view from, std::string_view body,
                                       std::string_view trailer = {});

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
