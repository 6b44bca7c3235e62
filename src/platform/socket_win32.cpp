// Winsock loopback TCP: non-blocking sockets that no child inherits, WSAPoll for
// readiness, and the same error kinds as the POSIX build.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <climits>
#include <cstring>
#include <mutex>

#include "platform/signals.h"
#include "platform/socket.h"
#include "platform/socket_handle.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

// On Windows the stored intptr_t carries the SOCKET value.
SOCKET sock_of(std::intptr_t handle) { return static_cast<SOCKET>(handle); }

// Winsock is started once per process, before the first socket.
void ensure_winsock() {
    // call_once runs WSAStartup for version 2.2 exactly once, even when several threads create
    // their first sockets at the same time.
    static std::once_flag once;
    std::call_once(once, [] {
        WSADATA data;
        ::WSAStartup(MAKEWORD(2, 2), &data);
    });
}

// WSAESHUTDOWN, a send after this end's shutdown, counts as a reset together with the connection
// errors. The message comes from win32::error_text.
IoError error_from(int err) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        case WSAECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
        case WSAECONNRESET:
        case WSAECONNABORTED:
        case WSAESHUTDOWN: kind = IoErrorKind::ConnectionReset; break;
        case WSAETIMEDOUT: kind = IoErrorKind::TimedOut; break;
        default: break;
    }
    return IoError{kind, win32::error_text(static_cast<unsigned long>(err))};
}

// WSAGetLastError has to be read right after the failing call, before another Winsock call
// replaces it.
IoError last_error() { return error_from(::WSAGetLastError()); }

IoError timed_out() { return IoError{IoErrorKind::TimedOut, "operation timed out"}; }

int poll_wait_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Unlike the POSIX wait, there is no retry for interruption: any WSAPoll failure is returned as it
// is. The timeout is recomputed from the deadline on each pass.
IoResult<void> wait_for(SOCKET s, short events, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        WSAPOLLFD p{s, events, 0};
        const int rc = ::WSAPoll(&p, 1, poll_wait_ms(deadline));
        if (rc > 0) return {};
        if (rc == 0) {
            if (deadline && Clock::now() >= *deadline) return std::unexpected(timed_out());
            continue;
        }
        return std::unexpected(last_error());
    }
}

// Same parsing as on POSIX, but the length is an int, as Winsock takes it.
bool to_sockaddr(const SocketAddress& address, sockaddr_storage& out, int& len) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(address.port);
        len = sizeof(sockaddr_in);
        return true;
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&out);
    if (::inet_pton(AF_INET6, address.host.c_str(), &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(address.port);
        len = sizeof(sockaddr_in6);
        return true;
    }
    return false;
}

// A non-blocking stream socket that children never inherit.
SOCKET new_socket(int family) {
    // Starting Winsock has to come before the first socket call.
    ensure_winsock();
    // Inheritance is turned off twice, by the creation flag and by SetHandleInformation. When
    // creation fails, INVALID_SOCKET is returned before either of the later calls, so
    // WSAGetLastError still describes the failure.
    SOCKET s = ::WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_NO_HANDLE_INHERIT);
    if (s == INVALID_SOCKET) return s;
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    // FIONBIO with 1 makes the socket non-blocking. The stream operations rely on WSAEWOULDBLOCK
    // to know when to wait.
    u_long nonblocking = 1;
    ::ioctlsocket(s, FIONBIO, &nonblocking);
    return s;
}

// Same meaning as on POSIX: on with a zero time means close sends a reset; off means a normal
// close.
void set_linger(SOCKET s, bool on) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = 0;
    ::setsockopt(s, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&l), sizeof l);
}

// send and recv take an int length, so larger buffers are passed in pieces of at most INT_MAX
// bytes. write_all loops over the pieces, and read_some returns at most INT_MAX bytes.
int chunk(std::size_t size) { return size > INT_MAX ? INT_MAX : static_cast<int>(size); }

// This end's (or the peer's) address of a socket.
IoResult<SocketAddress> socket_name(SOCKET s, bool peer) {
    sockaddr_storage ss{};
    int len = sizeof ss;
    const int rc = peer ? ::getpeername(s, reinterpret_cast<sockaddr*>(&ss), &len)
                        : ::getsockname(s, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return std::unexpected(last_error());
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        auto* v4 = reinterpret_cast<sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return SocketAddress{text, ntohs(v4->sin_port)};
    }
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v6->sin6_port)};
}

}  // namespace

// ---- TcpStream -------------------------------------------------------------

void close_socket_handle(std::intptr_t handle) { ::closesocket(sock_of(handle)); }

IoResult<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    sockaddr_storage ss{};
    int len = 0;
    if (!to_sockaddr(address, ss, len))
        return std::unexpected(IoError{IoErrorKind::InvalidData, "not a numeric socket address"});
    const SOCKET s = new_socket(ss.ss_family);
    if (s == INVALID_SOCKET) return std::unexpected(last_error());
    TcpStream stream(static_cast<std::intptr_t>(s));

    // A non-blocking connect that is still in progress reports WSAEWOULDBLOCK, where POSIX reports
    // EINPROGRESS.
    if (::connect(s, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        const int err = ::WSAGetLastError();
        if (err != WSAEWOULDBLOCK) return std::unexpected(error_from(err));
        // select, not WSAPoll: older WSAPoll never reports a refused connection.
        const auto deadline = Clock::now() + timeout;
        for (;;) {
            // Both sets are rebuilt on each pass because select overwrites them with the result.
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(s, &writable);
            FD_SET(s, &failed);
            const int wait = poll_wait_ms(deadline);
            // Milliseconds are split into seconds and microseconds: 2500 gives {2, 500000}.
            timeval tv{wait / 1000, (wait % 1000) * 1000};
            // Winsock ignores select's first argument. A socket in the write set has connected; a
            // socket in the exception set has failed.
            const int rc = ::select(0, nullptr, &writable, &failed, &tv);
            if (rc < 0) return std::unexpected(last_error());
            if (rc == 0) {
                if (Clock::now() >= deadline)
                    return std::unexpected(IoError{IoErrorKind::TimedOut, "connection timed out"});
                continue;
            }
            if (FD_ISSET(s, &failed)) {
                int so_error = 0;
                int so_len = sizeof so_error;
                ::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&so_error), &so_len);
                // A failure with no socket error recorded is reported as a refused connection.
                return std::unexpected(error_from(so_error != 0 ? so_error : WSAECONNREFUSED));
            }
            // The socket is in the write set, so the connection is established.
            break;
        }
    }
    return stream;
}

// A send that returns 0 for non-empty data is treated as WSAECONNRESET.
IoResult<void> TcpStream::write_all(std::string_view bytes) {
    const SOCKET s = sock_of(handle_);
    while (!bytes.empty()) {
        const int n = ::send(s, bytes.data(), chunk(bytes.size()), 0);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        const int err = n < 0 ? ::WSAGetLastError() : WSAECONNRESET;
        if (err == WSAEWOULDBLOCK) {
            // A full send buffer is waited out up to deadline_. A TimedOut or poll error is
            // returned as it is.
            if (auto w = wait_for(s, POLLWRNORM, deadline_); !w) return w;
            continue;
        }
        return std::unexpected(error_from(err));
    }
    return {};
}

// Returns as soon as any bytes arrive; 0 means the peer ended the stream. A request for 0 bytes is
// answered without calling recv.
IoResult<std::size_t> TcpStream::read_some(char* out, std::size_t size) {
    if (size == 0) return std::size_t{0};
    const SOCKET s = sock_of(handle_);
    for (;;) {
        const int n = ::recv(s, out, chunk(size), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        const int err = ::WSAGetLastError();
        if (err == WSAEWOULDBLOCK) {
            // No data yet: wait for readability up to deadline_, then read again.
            if (auto w = wait_for(s, POLLRDNORM, deadline_); !w) return std::unexpected(w.error());
            continue;
        }
        return std::unexpected(error_from(err));
    }
}

// SD_SEND ends only the sending direction, so replies can still be read.
IoResult<void> TcpStream::shutdown_write() {
    if (::shutdown(sock_of(handle_), SD_SEND) != 0) return std::unexpected(last_error());
    return {};
}

void TcpStream::arm_reset_on_close() {
    if (handle_ >= 0) set_linger(sock_of(handle_), true);
}

// Same order as on POSIX: clear linger, send the end of stream, drain, then close. The socket is
// non-blocking, so the drain loop stops at WSAEWOULDBLOCK instead of waiting for more data.
void TcpStream::close_graceful() {
    if (handle_ < 0) return;
    const SOCKET s = sock_of(handle_);
    set_linger(s, false);
    ::shutdown(s, SD_SEND);
    // Bytes left unread would turn the close into a reset; take what is there.
    char sink[4096];
    // Stops at 0 (peer finished), at WSAEWOULDBLOCK (nothing more queued) or at any other error.
    while (::recv(s, sink, sizeof sink, 0) > 0) {
    }
    ::closesocket(s);
    handle_ = -1;
}

// True when the stream is closed, when a peek fails with anything other than WSAEWOULDBLOCK, or
// when SO_ERROR holds a pending error. The peek consumes no data.
bool TcpStream::peer_aborted() {
    if (handle_ < 0) return true;
    const SOCKET s = sock_of(handle_);
    char byte = 0;
    const int n = ::recv(s, &byte, 1, MSG_PEEK);
    if (n < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK) return true;
    int err = 0;
    int len = sizeof err;
    if (::getsockopt(s, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return true;
    return err != 0;
}

// Windows keeps no arrival time for received bytes.
std::optional<std::chrono::milliseconds> TcpStream::since_last_data_received() const { return std::nullopt; }

IoResult<SocketAddress> TcpStream::local_address() const { return socket_name(sock_of(handle_), false); }
IoResult<SocketAddress> TcpStream::peer_address() const { return socket_name(sock_of(handle_), true); }

// ---- TcpListener -----------------------------------------------------------

IoResult<TcpListener> TcpListener::bind_loopback() {
    const SOCKET s = new_socket(AF_INET);
    if (s == INVALID_SOCKET) return std::unexpected(last_error());
    TcpListener listener(static_cast<std::intptr_t>(s));
    // No other socket may take over this port while we listen on it.
    BOOL exclusive = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&exclusive), sizeof exclusive);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    // Port 0 lets the system choose a free loopback port, which is read back through
    // local_address().
    if (::bind(s, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::unexpected(last_error());
    if (::listen(s, SOMAXCONN) != 0) return std::unexpected(last_error());
    return listener;
}

IoResult<SocketAddress> TcpListener::local_address() const { return socket_name(sock_of(handle_), false); }

// WSAPoll cannot wait on the termination event, so the wait runs in short slices
// and a termination request ends it within one slice.
bool TcpListener::poll_readable(std::int32_t wait_ms) const {
    if (handle_ < 0) return false;
    // For example, a wait of 250 ms runs as slices of 100, 100 and about 50 ms: after each empty
    // slice the loop goes on only while more than 100 ms were left.
    constexpr int kSliceMs = 100;
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    for (;;) {
        if (termination_signal() != 0) return false;
        const int left = poll_wait_ms(deadline);
        WSAPOLLFD p{sock_of(handle_), POLLRDNORM, 0};
        const int rc = ::WSAPoll(&p, 1, left < kSliceMs ? left : kSliceMs);
        // A pending connection counts only when no termination was requested in the meantime.
        if (rc > 0) return termination_signal() == 0 && (p.revents & POLLRDNORM) != 0;
        // Returns false on a WSAPoll failure, or when the slice that just ended covered all the
        // remaining time.
        if (rc < 0 || left <= kSliceMs) return false;
    }
}

IoResult<TcpStream> TcpListener::accept() {
    // With nothing pending, the non-blocking listener fails with WSAEWOULDBLOCK, which is mapped
    // to Other. There is no retry.
    const SOCKET s = ::accept(sock_of(handle_), nullptr, nullptr);
    if (s == INVALID_SOCKET) return std::unexpected(last_error());
    // An accepted socket takes the listener's non-blocking mode; inheritance is
    // switched off again for it.
    ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0);
    return TcpStream(static_cast<std::intptr_t>(s));
}

}  // namespace quill::platform
