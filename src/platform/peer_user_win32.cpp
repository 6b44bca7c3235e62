// The far end's owner: the extended TCP table names the process that owns each
// connection end; that process's token names its user.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <windows.h>
#include <iphlpapi.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "platform/peer_user.h"
#include "platform/process.h"
#include "platform/diagnostic.h"

namespace quill::platform {
namespace {

enum class Owner { Found, NotFound, NoTable };

// The connections' table with each row's owning process. Reading it costs time
// in proportion to every connection on the machine (seconds on a busy one under
// some Windows layers), so it is read once per check in the common case: the
// buffer starts at the size that served the last read, with room to grow, and
// listening sockets are left out.
std::vector<unsigned char> tcp_table(ULONG family) {
    static std::atomic<DWORD> last_size{64 * 1024};
    DWORD size = last_size.load();
    std::vector<unsigned char> buffer(size, 0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        const DWORD rc =
            ::GetExtendedTcpTable(buffer.data(), &size, FALSE, family, TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
        if (rc == NO_ERROR) {
            last_size.store(static_cast<DWORD>(buffer.size()));
            return buffer;
        }
        if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
        buffer.assign(size + size / 4 + 4096, 0);  // room for connections opened meanwhile
        size = static_cast<DWORD>(buffer.size());
    }
    return {};
}

// A table in which no row names an owning process (wine fills in none) is no
// better than no table; on Windows our own end of the connection always has one.
Owner verdict(bool found, bool any_owner) {
    if (!any_owner) return Owner::NoTable;
    return found ? Owner::Found : Owner::NotFound;
}

// The pid owning the socket whose own end is `socket_end` and whose remote end is
// `remote_end`.
Owner find_owner(const SocketAddress& socket_end, const SocketAddress& remote_end, DWORD& pid) {
    in_addr own4{};
    in_addr remote4{};
    if (::inet_pton(AF_INET, socket_end.host.c_str(), &own4) == 1 &&
        ::inet_pton(AF_INET, remote_end.host.c_str(), &remote4) == 1) {
        const auto buffer = tcp_table(AF_INET);
        bool found = false;
        bool any_owner = false;
        if (buffer.empty()) return Owner::NoTable;
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (row.dwLocalAddr == own4.s_addr && ntohs(static_cast<u_short>(row.dwLocalPort)) == socket_end.port &&
                row.dwRemoteAddr == remote4.s_addr &&
                ntohs(static_cast<u_short>(row.dwRemotePort)) == remote_end.port) {
                pid = row.dwOwningPid;
                found = true;
            }
            any_owner = any_owner || row.dwOwningPid != 0;
        }
        return verdict(found, any_owner);
    }
    in6_addr own6{};
    in6_addr remote6{};
    if (::inet_pton(AF_INET6, socket_end.host.c_str(), &own6) == 1 &&
        ::inet_pton(AF_INET6, remote_end.host.c_str(), &remote6) == 1) {
        const auto buffer = tcp_table(AF_INET6);
        bool found = false;
        bool any_owner = false;
        if (buffer.empty()) return Owner::NoTable;
        const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buffer.data());
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const auto& row = table->table[i];
            if (std::memcmp(row.ucLocalAddr, &own6, 16) == 0 &&
                ntohs(static_cast<u_short>(row.dwLocalPort)) == socket_end.port &&
                std::memcmp(row.ucRemoteAddr, &remote6, 16) == 0 &&
                ntohs(static_cast<u_short>(row.dwRemotePort)) == remote_end.port) {
                pid = row.dwOwningPid;
                found = true;
            }
            any_owner = any_owner || row.dwOwningPid != 0;
        }
        return verdict(found, any_owner);
    }
    return Owner::NotFound;
}

// The user SID of a process's token, as bytes; empty when it cannot be read.
std::vector<unsigned char> user_sid_of(HANDLE process) {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(process, TOKEN_QUERY, &token)) return {};
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    std::vector<unsigned char> out;
    if (size > 0) {
        auto info = std::make_unique<unsigned char[]>(size);
        if (::GetTokenInformation(token, TokenUser, info.get(), size, &size)) {
            PSID sid = reinterpret_cast<TOKEN_USER*>(info.get())->User.Sid;
            if (::IsValidSid(sid)) {
                const auto* bytes = static_cast<const unsigned char*>(sid);
                out.assign(bytes, bytes + ::GetLengthSid(sid));
            }
        }
    }
    ::CloseHandle(token);
    return out;
}

// Accepting a peer unchecked is no verdict: say once per process that the
// check could not be made, so nobody takes it for one that passed.
void say_unchecked() {
    static std::atomic<bool> said{false};
    if (said.exchange(true)) return;
    say("quill: this system names no owner of loopback connections: messages from other local users "
        "cannot be told apart and are accepted");
}

}  // namespace

bool peer_is_own_user(const SocketAddress& local, const SocketAddress& peer) {
    DWORD pid = 0;
    // The peer's socket has the peer's address as its own end and ours as remote.
    switch (find_owner(peer, local, pid)) {
        case Owner::NoTable: say_unchecked(); return true;
        case Owner::NotFound: return false;
        case Owner::Found: break;
    }
    if (pid == current_pid()) return true;
    const auto own = user_sid_of(::GetCurrentProcess());
    HANDLE process = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    // A process we may not even query belongs to someone else.
    if (process == nullptr) return false;
    const auto theirs = user_sid_of(process);
    ::CloseHandle(process);
    return !own.empty() && own == theirs;
}

}  // namespace quill::platform
