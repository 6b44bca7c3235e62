/*
 * Provides TCP streams and a loopback listener for POSIX on top of non-blocking sockets. Each
 * connect, read or write first tries the system call; when the socket would block, it waits with
 * poll() until the socket is ready or the stream's deadline has passed, then tries again. System
 * error numbers go through error_from to the portable IoErrorKind values, keeping the system's
 * message text. Addresses must be numeric IPv4 or IPv6 literals. Accepted streams are blocking
 * sockets, so every send and recv passes MSG_DONTWAIT to behave the same as connected ones.
 */
#include "platform/socket.h"
#include "platform/socket_handle.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include "platform/signals.h"

namespace quill::platform {
namespace {

// The owners keep the handle as an intptr_t; on POSIX it holds a plain file descriptor, narrowed
// back to int here.
int fd_of(std::intptr_t handle) { return static_cast<int>(handle); }

// EPIPE from a write to a closed peer counts as a reset, like ECONNRESET. Any other number, such
// as ENETUNREACH, becomes Other but still carries its message.
IoError error_from(int err) {
    IoErrorKind kind = IoErrorKind::Other;
    switch (err) {
        case ECONNREFUSED: kind = IoErrorKind::ConnectionRefused; break;
        case ECONNRESET:
        case ECONNABORTED:
        case EPIPE: kind = IoErrorKind::ConnectionReset; break;
        case ETIMEDOUT: kind = IoErrorKind::TimedOut; break;
        default: break;
    }
    return IoError{kind, std::system_category().message(err)};
}

IoError timed_out() { return IoError{IoErrorKind::TimedOut, "operation timed out"}; }

// Milliseconds left until `deadline` for poll(): -1 waits without limit.
int poll_wait_ms(const std::optional<Clock::time_point>& deadline) {
    if (!deadline) return -1;
    // Rounding up turns a deadline 0.3 ms away into 1 ms rather than 0, so the wait does not spin
    // through zero-length polls. A deadline that has already passed gives 0, which makes poll
    // return at once. Large values are clamped because poll takes an int.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
    if (left <= 0) return 0;
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

// Waits until `events` (or an error or hang-up, which the next call reports) is
// signalled on `fd`, or until the deadline has passed.
IoResult<void> wait_for(int fd, short events, const std::optional<Clock::time_point>& deadline) {
    for (;;) {
        pollfd p{fd, events, 0};
        const int wait = poll_wait_ms(deadline);
        // The timeout is recomputed on each pass, so interruptions and early wake-ups never
        // stretch the total wait past the deadline.
        const int rc = ::poll(&p, 1, wait);
        if (rc > 0) return {};
        if (rc == 0) {
            if (deadline && Clock::now() >= *deadline) return std::unexpected(timed_out());
            continue;  // woke a little early for the clock's rounding
        }
        // A signal that interrupts poll restarts the wait with the time that is left instead of
        // failing.
        if (errno == EINTR) continue;
        return std::unexpected(error_from(errno));
    }
}

// Only literals parse, so a name such as "localhost" fails both inet_pton calls and connect
// reports InvalidData. IPv4 is tried first, and len is set to the size of the structure that
// matched.
bool to_sockaddr(const SocketAddress& address, sockaddr_storage& out, socklen_t& len) {
    std::memset(&out, 0, sizeof out);
    auto* v4 = reinterpret_cast<sockaddr_in*>(&out);
    if (::inet_pton(AF_INET, address.host.c_str(), &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        // htons stores the port in network byte order: for example 8080 (0x1F90) becomes the bytes
        // 1F 90.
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

// With l_onoff 1 and l_linger 0, close() discards unsent data and sends a reset instead of a
// normal end of stream. With l_onoff 0, close returns at once and the system finishes sending in
// the background. A failed setsockopt leaves the previous setting.
void set_linger(int fd, bool on) {
    linger l{};
    l.l_onoff = on ? 1 : 0;
    l.l_linger = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
}

// Reads this end's or the peer's address and formats it back as text. Any family other than
// AF_INET is read as IPv6, which covers the two families to_sockaddr and bind_loopback create.
IoResult<SocketAddress> socket_name(int fd, bool peer) {
    sockaddr_storage ss{};
    socklen_t len = sizeof ss;
    const int rc = peer ? ::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len)
                        : ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
    if (rc != 0) return std::unexpected(error_from(errno));
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET) {
        const auto* v4 = reinterpret_cast<const sockaddr_in*>(&ss);
        ::inet_ntop(AF_INET, &v4->sin_addr, text, sizeof text);
        return SocketAddress{text, ntohs(v4->sin_port)};
    }
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, text, sizeof text);
    return SocketAddress{text, ntohs(v6->sin6_port)};
}

}  // namespace

// ---- TcpStream -------------------------------------------------------------

void close_socket_handle(std::intptr_t handle) { ::close(fd_of(handle)); }

// A writable socket only means the attempt has finished, so SO_ERROR is read afterwards to learn
// its outcome. For example, a closed port leaves ECONNREFUSED there, which becomes
// ConnectionRefused.
IoResult<TcpStream> TcpStream::connect(const SocketAddress& address, std::chrono::milliseconds timeout) {
    sockaddr_storage ss{};
    socklen_t len = 0;
    if (!to_sockaddr(address, ss, len))
        return std::unexpected(IoError{IoErrorKind::InvalidData, "not a numeric socket address"});
    const int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(error_from(errno));
    // Wrapping the descriptor at once means every early return below closes it through the
    // destructor.
    TcpStream stream(fd);

    if (::connect(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
        // After EINTR the connection attempt continues in the background, so it is waited on the
        // same way as EINPROGRESS.
        if (errno != EINPROGRESS && errno != EINTR) return std::unexpected(error_from(errno));
        // With a timeout of 0 the deadline is now: poll_wait_ms gives 0, and if the socket is not
        // yet writable, poll returns 0 and wait_for reports TimedOut straight away.
        const auto deadline = Clock::now() + timeout;
        if (auto w = wait_for(fd, POLLOUT, deadline); !w) {
            if (w.error().kind == IoErrorKind::TimedOut)
                return std::unexpected(IoError{IoErrorKind::TimedOut, "connection timed out"});
            return std::unexpected(w.error());
        }
        int err = 0;
        socklen_t err_len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &err_len) != 0) return std::unexpected(error_from(errno));
        if (err != 0) return std::unexpected(error_from(err));
    }
    return stream;
}

// Sends until every byte is gone. A partial send trims the view: 10000 bytes with a first send of
// 6000 leave 4000 for the next pass. Because of MSG_NOSIGNAL, a closed peer yields EPIPE
// (ConnectionReset) instead of raising SIGPIPE.
IoResult<void> TcpStream::write_all(std::string_view bytes) {
    const int fd = fd_of(handle_);
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A full send buffer is waited out up to deadline_. A TimedOut or poll error is
            // returned as it is.
            if (auto w = wait_for(fd, POLLOUT, deadline_); !w) return w;
            continue;
        }
        // A send that returns 0 for non-empty data is reported as EPIPE.
        return std::unexpected(error_from(n < 0 ? errno : EPIPE));
    }
    return {};
}

// Returns as soon as any bytes arrive, at most `size`. A result of 0 means the peer ended the
// stream, which is why a request for 0 bytes is answered before recv could give the same ambiguous
// 0.
IoResult<std::size_t> TcpStream::read_some(char* out, std::size_t size) {
    if (size == 0) return std::size_t{0};
    const int fd = fd_of(handle_);
    for (;;) {
        const ssize_t n = ::recv(fd, out, size, MSG_DONTWAIT);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) {
            if (auto w = wait_for(fd, POLLIN, deadline_); !w) return std::unexpected(w.error());
            continue;
        }
        return std::unexpected(error_from(errno));
    }
}

// Sends the end of stream while reading stays open, so the peer sees the end and can still answer.
IoResult<void> TcpStream::shutdown_write() {
    if (::shutdown(fd_of(handle_), SHUT_WR) != 0) return std::unexpected(error_from(errno));
    return {};
}

// Makes a later close or destruction drop queued data and send a reset. It does nothing on a
// stream that is already closed.
void TcpStream::arm_reset_on_close() {
    if (handle_ >= 0) set_linger(fd_of(handle_), true);
}

// The order matters: linger is cleared first so an earlier arm_reset_on_close no longer applies,
// then the end of stream is sent, data already received is drained, and the socket is closed.
// Setting the handle to -1 stops the destructor from closing it again.
void TcpStream::close_graceful() {
    if (handle_ < 0) return;
    const int fd = fd_of(handle_);
    set_linger(fd, false);
    ::shutdown(fd, SHUT_WR);
    // Bytes left unread would turn the close into a reset; take what is there.
    char sink[4096];
    // Drains only what has already arrived. The loop stops at 0 (peer finished), EAGAIN (nothing
    // more queued) or any error.
    while (::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0) {
    }
    ::close(fd);
    handle_ = -1;
}

// True when the stream is closed, when a peek fails with a hard error such as ECONNRESET, or when
// a socket error is pending. The peek consumes nothing. No data (EAGAIN) and a clean end (0) both
// fall through to the SO_ERROR check. Reading SO_ERROR also clears it.
bool TcpStream::peer_aborted() {
    if (handle_ < 0) return true;
    const int fd = fd_of(handle_);
    char byte = 0;
    const ssize_t n = ::recv(fd, &byte, 1, MSG_DONTWAIT | MSG_PEEK);
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return true;
    // A reset that follows the peer's end of stream reads as a clean end; the
    // pending socket error still tells it apart.
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) return true;
    return err != 0;
}

// ---- TcpListener -----------------------------------------------------------

IoResult<TcpListener> TcpListener::bind_loopback() {
    // Binding port 0 lets the system choose a free port, which callers learn from local_address().
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(error_from(errno));
    // Owning the descriptor from here on closes it if bind or listen fails.
    TcpListener listener(fd);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = 0;
    if (::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) return std::unexpected(error_from(errno));
    if (::listen(fd, SOMAXCONN) != 0) return std::unexpected(error_from(errno));
    return listener;
}

IoResult<SocketAddress> TcpListener::local_address() const { return socket_name(fd_of(handle_), false); }

// TCP_INFO's tcpi_last_data_recv is the time in milliseconds since data last arrived. The result
// is empty when the stream is closed or the query fails.
std::optional<std::chrono::milliseconds> TcpStream::since_last_data_received() const {
    if (handle_ < 0) return std::nullopt;
    tcp_info info{};
    socklen_t len = sizeof info;
    if (::getsockopt(fd_of(handle_), IPPROTO_TCP, TCP_INFO, &info, &len) != 0) return std::nullopt;
    return std::chrono::milliseconds(info.tcpi_last_data_recv);
}

IoResult<SocketAddress> TcpStream::local_address() const { return socket_name(fd_of(handle_), false); }
IoResult<SocketAddress> TcpStream::peer_address() const { return socket_name(fd_of(handle_), true); }


bool TcpListener::poll_readable(std::int32_t wait_ms) const {
    if (handle_ < 0) return false;
    // A negative wait is treated as 0, which makes a single check that does not wait.
    const auto deadline = Clock::now() + std::chrono::milliseconds(wait_ms < 0 ? 0 : wait_ms);
    // The wake pipe becomes readable when a termination is requested, so a
    // signal that lands just before the wait still ends it at once.
    const int wake = static_cast<int>(termination_wake_handle());
    for (;;) {
        if (termination_signal() != 0) return false;
        pollfd p[2] = {{fd_of(handle_), POLLIN, 0}, {wake, POLLIN, 0}};
        // With no wake handle (a negative value), only the listener is polled.
        const int rc = ::poll(p, wake >= 0 ? 2 : 1, poll_wait_ms(deadline));
        // A wake caused by the termination pipe returns false, as does readiness of the wake pipe
        // alone, because only POLLIN on the listener means a connection is pending.
        if (rc > 0) return termination_signal() == 0 && (p[0].revents & POLLIN) != 0;
        if (rc == 0) return false;
        // On EINTR the loop checks for termination first, then waits for whatever time remains
        // before the same deadline.
        if (errno != EINTR) return false;
    }
}

// Meant to be called after poll_readable reports a pending connection. With none pending, the
// non-blocking listener fails with EAGAIN, which is mapped to Other.
IoResult<TcpStream> TcpListener::accept() {
    for (;;) {
        const int fd = ::accept4(fd_of(handle_), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return TcpStream(fd);
        if (errno == EINTR) continue;
        return std::unexpected(error_from(errno));
    }
}

}  // namespace quill::platform
