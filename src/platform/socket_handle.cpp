// Owning a socket: one owner at a time, the handle closed when its owner ends or
// takes another one.
#include "platform/socket_handle.h"

#include <utility>

#include "platform/socket.h"

namespace quill::platform {

TcpStream::~TcpStream() {
    if (handle_ >= 0) close_socket_handle(handle_);
}

TcpStream::TcpStream(TcpStream&& other) noexcept
    : handle_(std::exchange(other.handle_, -1)), deadline_(other.deadline_) {}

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

void TcpListener::close() {
    if (handle_ >= 0) close_socket_handle(handle_);
    handle_ = -1;
}

}  // namespace quill::platform
