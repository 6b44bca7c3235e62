#include "platform/peer_user.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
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

// Asks the kernel for the one socket whose own end is `socket_end` and whose
// remote end is `remote_end` (an exact lookup, not a listing): its owner's uid.
// Nothing when the kernel cannot answer (no socket diagnostics) or has no such socket.
std::optional<std::uint32_t> socket_owner_by_netlink(const SocketAddress& socket_end, const SocketAddress& remote_end) {
    inet_diag_req_v2 req{};
    req.sdiag_family = AF_INET;
    req.sdiag_protocol = IPPROTO_TCP;
    req.idiag_states = ~0U;
    req.id.idiag_sport = htons(socket_end.port);
    req.id.idiag_dport = htons(remote_end.port);
    req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
    if (::inet_pton(AF_INET, socket_end.host.c_str(), &req.id.idiag_src[0]) != 1 ||
        ::inet_pton(AF_INET, remote_end.host.c_str(), &req.id.idiag_dst[0]) != 1)
        return std::nullopt;

    const int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
    if (fd < 0) return std::nullopt;
    struct {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request{};
    request.header.nlmsg_len = sizeof request;
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.body = req;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    std::optional<std::uint32_t> uid;
    if (::sendto(fd, &request, sizeof request, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
        static_cast<ssize_t>(sizeof request)) {
        alignas(nlmsghdr) char buffer[8192];
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n > 0) {
            auto* header = reinterpret_cast<nlmsghdr*>(buffer);
            int left = static_cast<int>(n);
            for (; NLMSG_OK(header, left); header = NLMSG_NEXT(header, left)) {
                if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;  // an error or the end
                const auto* msg = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
                uid = msg->idiag_uid;
                break;
            }
        }
    }
    ::close(fd);
    return uid;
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
    // The peer's socket is the one whose own end is the peer's address. The
    // kernel's exact lookup first; the socket tables only where it is missing.
    if (auto uid = socket_owner_by_netlink(peer, local)) return *uid == ::geteuid();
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
