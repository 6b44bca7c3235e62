// Socket-address text, the same on every system: only the numeric parse comes
// from the system's socket headers.
#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#endif

#include <charconv>
#include <cstring>

#include "platform/socket.h"

namespace quill::platform {
namespace {

// The address family of a numeric host text, or 0 when it is neither form.
int family_of(const std::string& host) {
    unsigned char buffer[16];
    if (::inet_pton(AF_INET, host.c_str(), buffer) == 1) return AF_INET;
    if (::inet_pton(AF_INET6, host.c_str(), buffer) == 1) return AF_INET6;
    return 0;
}

}  // namespace

// ---- addresses -------------------------------------------------------------

std::optional<SocketAddress> parse_socket_address(std::string_view text) {
    std::string_view host;
    std::string_view port_text;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos || close + 1 >= text.size() || text[close + 1] != ':') return std::nullopt;
        host = text.substr(1, close - 1);
        port_text = text.substr(close + 2);
    } else {
        const auto colon = text.rfind(':');
        if (colon == std::string_view::npos) return std::nullopt;
        host = text.substr(0, colon);
        port_text = text.substr(colon + 1);
        if (host.find(':') != std::string_view::npos) return std::nullopt;  // bare IPv6 needs brackets
    }
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
    if (ec != std::errc{} || end != port_text.data() + port_text.size() || port > 65535) return std::nullopt;

    SocketAddress address{std::string(host), static_cast<std::uint16_t>(port)};
    const int family = family_of(address.host);
    if (family == 0) return std::nullopt;
    // The family must match the form: a v4 text never sits in brackets.
    if (text.starts_with('[') != (family == AF_INET6)) return std::nullopt;
    return address;
}

std::string to_string(const SocketAddress& address) {
    if (address.host.find(':') != std::string::npos)
        return "[" + address.host + "]:" + std::to_string(address.port);
    return address.host + ":" + std::to_string(address.port);
}

}  // namespace quill::platform
