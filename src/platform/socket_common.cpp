// What the sockets do the same way on every system: owning a handle (one owner at
// a time, closed when its owner ends or takes another one), and what is built
// from the other operations alone.
#include "platform/socket_handle.h"

#include <utility>

#include "platform/socket.h"

namespace quill::platform {

TcpStream::~TcpStream() {
    if (handle_ >= 0) close_socket_handle(handle_);
}

// Moving takes the handle and leaves -1 in the source, so exactly one object ever closes it; the
// deadline is copied along.
TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), deadline_(other.deadline_) {}

// The self-check matters: without it the stream would close the handle it is about to keep.
TcpStream& TcpStream::operator=(TcpStream&& other) noexcept {
    if (this != &other) {
        if (handle_ >= 0) close_socket_handle(handle_);
        handle_ = std::exchange(other.handle_, -1);
        deadline_ = other.deadline_;
    }
    return *this;
}

TcpListener::~TcpListener() { close(); }

TcpListener::TcpListener(TcpListener&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

TcpListener& TcpListener::operator=(TcpListener&& other) noexcept {
    if (this != &other) {
        close();
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

// Resetting to -1 makes a second close, or the destructor after a close, do nothing.
void TcpListener::close() {
    if (handle_ >= 0) close_socket_handle(handle_);
    handle_ = -1;
}

// The client connects first; the connection then waits in the listener's queue, and since accept
// never blocks, the poll waits up to 2000 ms for it. The listener closes on return, and the pair
// is (client, server).
IoResult<std::pair<TcpStream, TcpStream>> TcpStream::loopback_pair() {
    auto listener = TcpListener::bind_loopback();
    if (!listener) return std::unexpected(listener.error());
    auto address = listener->local_address();
    if (!address) return std::unexpected(address.error());
    auto client = connect(*address, std::chrono::seconds(2));
    if (!client) return std::unexpected(client.error());
    if (!listener->poll_readable(2000)) return std::unexpected(IoError{IoErrorKind::TimedOut, "operation timed out"});
    auto server = listener->accept();
    if (!server) return std::unexpected(server.error());
    return std::pair<TcpStream, TcpStream>{std::move(*client), std::move(*server)};
}

IoResult<void> TcpStream::read_exact(char* out, std::size_t size) {
    while (size > 0) {
        auto n = read_some(out, size);
        if (!n) return std::unexpected(n.error());
        // Reading 10 bytes as 4 then 6 succeeds; a read of 0 before the count is reached is an
        // early end of stream.
        if (*n == 0) return std::unexpected(IoError{IoErrorKind::UnexpectedEof, "unexpected end of file"});
        out += *n;
        size -= *n;
    }
    return {};
}

void TcpStream::close_reset() {
    if (handle_ < 0) return;
    // Armed before closing, so the peer sees a reset rather than a clean end; -1 keeps the
    // destructor from closing again.
    arm_reset_on_close();
    close_socket_handle(handle_);
    handle_ = -1;
}

}  // namespace quill::platform
