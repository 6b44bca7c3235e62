#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <unistd.h>

#include <array>
#include <charconv>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

namespace quill::platform {
namespace {

// The kernel prints each 32-bit word of an address as the number it holds in
// memory (host order), and the port as a plain number.
std::optional<std::string> table_address(const SocketAddress& a, bool ipv6_table) {
    std::array<unsigned char, 16> bytes{};
    if (::inet_pton(AF_INET, a.host.c_str(), bytes.data()) == 1) {
        if (ipv6_table) {
            // An IPv4 peer of an IPv6 socket appears as ::ffff:a.b.c.d.
            std::memmove(bytes.data() + 12, bytes.data(), 4);
            std::memset(bytes.data(), 0, 10);
            bytes[10] = bytes[11] = 0xFF;
        }
    } else if (!ipv6_table || ::inet_pton(AF_INET6, a.host.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    std::string text;
    for (int word = 0; word < (ipv6_table ? 4 : 1); ++word) {
        std::uint32_t value = 0;
        std::memcpy(&value, bytes.data() + word * 4, 4);
        text += fmt::format("{:08X}", value);
    }
    return text + fmt::format(":{:04X}", a.port);
}

std::optional<std::string> read_table(const char* path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
}

}  // namespace

std::optional<std::uint32_t> socket_owner_in_table(std::string_view table, const SocketAddress& socket_end,
                                                   const SocketAddress& remote_end, bool ipv6_table) {
    const auto local = table_address(socket_end, ipv6_table);
    const auto remote = table_address(remote_end, ipv6_table);
    if (!local || !remote) return std::nullopt;
    const std::string pair = " " + *local + " " + *remote + " ";
    const auto at = table.find(pair);
    if (at == std::string_view::npos) return std::nullopt;
    // After the pair: state, tx:rx queues, timer, retransmits, then the uid.
    std::string_view rest = table.substr(at + pair.size());
    rest = rest.substr(0, rest.find('\n'));
    for (int field = 0; field < 4; ++field) {
        const auto start = rest.find_first_not_of(' ');
        if (start == std::string_view::npos) return std::nullopt;
        const auto end = rest.find(' ', start);
        if (end == std::string_view::npos) return std::nullopt;
        rest = rest.substr(end);
    }
    const auto start = rest.find_first_not_of(' ');
    if (start == std::string_view::npos) return std::nullopt;
    std::uint32_t uid = 0;
    const auto [ptr, ec] = std::from_chars(rest.data() + start, rest.data() + rest.size(), uid);
    if (ec != std::errc{} || (ptr != rest.data() + rest.size() && *ptr != ' ')) return std::nullopt;
    return uid;
}

bool peer_is_own_user(const SocketAddress& local, const SocketAddress& peer) {
    // The peer's socket is the row whose own end is the peer's address.
    bool any_table = false;
    for (const bool v6 : {false, true}) {
        const auto table = read_table(v6 ? "/proc/net/tcp6" : "/proc/net/tcp");
        if (!table) continue;
        any_table = true;
        if (auto uid = socket_owner_in_table(*table, peer, local, v6)) return *uid == ::geteuid();
    }
    return !any_table;
}

}  // namespace quill::platform
