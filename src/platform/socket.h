#pragma once
// Loopback TCP behind plain C++ types: a listening socket, a connected stream and
// socket-address text. No OS type appears here, so a Winsock implementation can
// sit beside the POSIX one.
//
// Every socket is close-on-exec (children the program starts never inherit a
// perch's listener or a half-finished delivery). Reads and writes are exact-count
// and may carry a deadline; they never raise SIGPIPE and survive EINTR.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quill::platform {

enum class IoErrorKind {
    UnexpectedEof,      // the stream ended before the wanted byte count
    InvalidData,        // the bytes arrived but are not acceptable (set by callers)
    TimedOut,           // the deadline passed first
    ConnectionRefused,  // nothing listens at the address
    ConnectionReset,    // the peer aborted the connection
    Other,
};

struct IoError {
    IoErrorKind kind = IoErrorKind::Other;
    std::string message;
};

template <class T>
using IoResult = std::expected<T, IoError>;

using Clock = std::chrono::steady_clock;

// A numeric IP address and a port. `host` holds the address without brackets.
struct SocketAddress {
    std::string host;
    std::uint16_t port = 0;
    bool operator==(const SocketAddress&) const = default;
};

// "a.b.c.d:port" or "[v6]:port", numeric only (no name lookup); nothing otherwise.
std::optional<SocketAddress> parse_socket_address(std::string_view text);
// The standard text form: "127.0.0.1:50123", "[::1]:50123".
std::string to_string(const SocketAddress& address);

// One connected TCP stream; closes on destruction. Move-only.
class TcpStream {
public:
    TcpStream() = default;
    ~TcpStream();
    TcpStream(TcpStream&& other) noexcept;
    TcpStream& operator=(TcpStream&& other) noexcept;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Connects with a time limit on the handshake.
    static IoResult<TcpStream> connect(const SocketAddress& address, std::chrono::milliseconds timeout);

    // A connected pair on loopback (for tests and local plumbing).
    static IoResult<std::pair<TcpStream, TcpStream>> loopback_pair();

    // Bounds every following read and write; nothing = wait as long as it takes.
    void set_deadline(std::optional<Clock::time_point> deadline) { deadline_ = deadline; }

    // Writes every byte or fails.
    IoResult<void> write_all(std::string_view bytes);
    // Reads exactly `size` bytes; an end of stream first is UnexpectedEof.
    IoResult<void> read_exact(char* out, std::size_t size);
    // Reads what is there (at least one byte, waiting for it); 0 = end of stream.
    IoResult<std::size_t> read_some(char* out, std::size_t size);

    // Tells the peer "no more data from me" while still reading. Only tests half-close
    // a connection; the system's own behaviour under it is what they check.
    IoResult<void> shutdown_write();

    // From now on, a close this process did not ask for gracefully (its death
    // included) aborts the connection, so the peer sees a reset, never a clean end.
    void arm_reset_on_close();
    // Ends the connection gracefully: the peer reads a clean end of stream.
    void close_graceful();
    // Ends the connection with a reset.
    void close_reset();

    // True when the peer has aborted the connection (a reset seen so far), without
    // waiting and without consuming payload bytes that are still unread.
    bool peer_aborted();

    // How long ago the last byte from the peer arrived, where the system keeps
    // that figure (nothing otherwise): a frame that sat in the queue before it was
    // read is dated from its arrival, not from the read.
    std::optional<std::chrono::milliseconds> since_last_data_received() const;

    // The two ends of this connection.
    IoResult<SocketAddress> local_address() const;
    IoResult<SocketAddress> peer_address() const;

private:
    explicit TcpStream(std::intptr_t handle) : handle_(handle) {}
    friend class TcpListener;

    std::intptr_t handle_ = -1;
    std::optional<Clock::time_point> deadline_;
};

// A TCP listening socket. Accepting never blocks: a connection that vanished
// between a readiness report and the accept gives an error, not a hang.
class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(TcpListener&& other) noexcept;
    TcpListener& operator=(TcpListener&& other) noexcept;
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // Listens on 127.0.0.1 with a port the system chooses.
    static IoResult<TcpListener> bind_loopback();

    IoResult<SocketAddress> local_address() const;

    // True when a connection waits to be accepted within `wait_ms` (0 = just look).
    // Once a termination has been requested (platform/signals.h) the wait ends at
    // once with false.
    bool poll_readable(std::int32_t wait_ms) const;
    // Takes one queued connection; an error when none is queued.
    IoResult<TcpStream> accept();

    void close();

private:
    explicit TcpListener(std::intptr_t handle) : handle_(handle) {}
    std::intptr_t handle_ = -1;
};

}  // namespace quill::platform
