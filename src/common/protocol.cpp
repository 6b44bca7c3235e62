/*
 * Builds and reads the frame that protocol.h describes. format_wire_payload writes the payload and
 * split_wire_payload undoes it. frame_overhead counts the bytes a frame adds to a body, so
 * max_body_bytes and wire_refusal use the same limit that read_message enforces. write_message
 * sends the 4-byte length and then the payload with any trailer. read_message checks the length
 * before it reads any payload, then checks UTF-8.
 */
#include "common/protocol.h"

#include <fmt/format.h>

#include <array>
#include <limits>

#include "platform/utf8.h"

namespace quill {

using platform::IoError;
using platform::IoErrorKind;

std::string format_wire_payload(std::string_view from, std::string_view body) {
    std::string out;
    out.reserve(REPLY_TO_PREFIX.size() + from.size() + body.size() + 2);
    // With no sender there is no sender line, so the payload is just the body and a line feed.
    if (!from.empty()) {
        out += REPLY_TO_PREFIX;
        out += from;
        out += '\n';
    }
    out += body;
    out += '\n';
    return out;
}

namespace {

// What a frame adds to the body: the sender line, when there is a sender, and the final line feed.
std::size_t frame_overhead(std::string_view from) {
    // The prefix is 13 bytes, so a sender "ab" costs 13 + 2 + 1 for its line plus 1 for the final
    // line feed, 17 in all. An anonymous frame costs 1.
    return (from.empty() ? 0 : REPLY_TO_PREFIX.size() + from.size() + 1) + 1;
}

}  // namespace

std::size_t max_body_bytes(std::string_view from) {
    const std::size_t overhead = frame_overhead(from);
    // A sender line that alone reaches the limit leaves room for no body, so this returns 0
    // instead of letting the unsigned subtraction wrap.
    return overhead >= MAX_MESSAGE_BYTES ? 0 : MAX_MESSAGE_BYTES - overhead;
}

std::optional<std::string> wire_refusal(std::string_view from, std::string_view body) {
    // The sum is the exact payload size, so a body of max_body_bytes(from) bytes passes and one
    // byte more is refused.
    const std::size_t size = frame_overhead(from) + body.size();
    if (size > MAX_MESSAGE_BYTES) return fmt::format("Message too large: {} bytes", size);
    if (!utf8::is_valid(from) || !utf8::is_valid(body)) return std::string("Message is not valid UTF-8");
    return std::nullopt;
}

bool frame_keeps_sender(std::string_view from, std::string_view body) {
    // An anonymous body that begins with the prefix would be split back into a sender line and a
    // body.
    if (from.empty()) return !body.starts_with(REPLY_TO_PREFIX);
    return from.find('\n') == std::string_view::npos;
}

platform::IoResult<void> write_message(platform::TcpStream& stream, std::string_view from, std::string_view body,
                                       std::string_view trailer) {
    std::string payload = format_wire_payload(from, body);
    // This check runs before any write, so a payload the length field cannot express sends nothing
    // at all.
    if (payload.size() > std::numeric_limits<std::uint32_t>::max())
        return std::unexpected(
            IoError{IoErrorKind::InvalidData, fmt::format("Message too large: {} bytes", payload.size())});
    const auto n = static_cast<std::uint32_t>(payload.size());
    // The length goes out big-endian: a payload of 300 bytes sends 0, 0, 1, 44.
    const std::array<char, 4> length{static_cast<char>(n >> 24), static_cast<char>(n >> 16),
                                     static_cast<char>(n >> 8), static_cast<char>(n)};
    if (auto r = stream.write_all(std::string_view(length.data(), length.size())); !r) return r;
    // The trailer is added after the length was taken, so the reader does not count it as part of
    // the frame. It still leaves in the same write as the payload.
    payload += trailer;
    return stream.write_all(payload);
}

platform::IoResult<std::string> read_message(platform::TcpStream& stream) {
    std::array<unsigned char, 4> length{};
    if (auto r = stream.read_exact(reinterpret_cast<char*>(length.data()), length.size()); !r)
        return std::unexpected(r.error());
    const std::uint32_t n = (std::uint32_t{length[0]} << 24) | (std::uint32_t{length[1]} << 16) |
                            (std::uint32_t{length[2]} << 8) | std::uint32_t{length[3]};
    // An oversized length is refused before the payload buffer is allocated or read.
    if (n > MAX_MESSAGE_BYTES)
        return std::unexpected(IoError{IoErrorKind::InvalidData, fmt::format("Message too large: {} bytes", n)});
    std::string payload(n, '\0');
    if (auto r = stream.read_exact(payload.data(), payload.size()); !r) return std::unexpected(r.error());
    if (!utf8::is_valid(payload))
        return std::unexpected(IoError{IoErrorKind::InvalidData, "stream did not contain valid UTF-8"});
    return payload;
}

WireParts split_wire_payload(std::string_view payload) {
    WireParts parts;
    std::string_view body = payload;
    if (payload.starts_with(REPLY_TO_PREFIX)) {
        const auto newline = payload.find('\n');
        // The prefix with no line feed makes the whole rest the sender, and the body is empty.
        if (newline == std::string_view::npos) {
            parts.from = std::string(payload.substr(REPLY_TO_PREFIX.size()));
            body = {};
        } else {
            parts.from = std::string(payload.substr(REPLY_TO_PREFIX.size(), newline - REPLY_TO_PREFIX.size()));
            body = payload.substr(newline + 1);
        }
    }
    // Only the one line feed the frame adds is removed. A payload "hi\n\n" gives the body "hi\n".
    if (body.ends_with('\n')) body.remove_suffix(1);
    parts.body = std::string(body);
    return parts;
}

}  // namespace quill
