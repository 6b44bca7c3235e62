// Owning a no-follow file: one owner at a time, closed when its owner ends or
// takes another one. Opening, writing and closing are each system's own.
#include "platform/nofollow_file.h"

#include <utility>

namespace quill::platform {

NoFollowWriter::~NoFollowWriter() { (void)close(); }

NoFollowWriter::NoFollowWriter(NoFollowWriter&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

NoFollowWriter& NoFollowWriter::operator=(NoFollowWriter&& other) noexcept {
    if (this != &other) {
        (void)close();
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

}  // namespace quill::platform
