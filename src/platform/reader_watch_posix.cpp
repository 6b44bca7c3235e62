#include "platform/reader_watch.h"

#include <poll.h>
#include <unistd.h>

namespace quill::platform {

ParentWatch::ParentWatch() : parent_(static_cast<std::uint32_t>(::getppid())) {}

ParentWatch::~ParentWatch() = default;

// An ended parent's children are handed to pid 1 or to a reaper: the parent id
// changes. A parent id of 1 at construction means the parent had already gone.
bool ParentWatch::gone() const { return parent_ <= 1 || static_cast<std::uint32_t>(::getppid()) != parent_; }

bool standard_output_gone() {
    pollfd p{STDOUT_FILENO, POLLOUT, 0};
    if (::poll(&p, 1, 0) < 0) return false;
    // A pipe without readers reports an error; a descriptor that is not open, an
    // invalid request; a socket shut down at both ends, a hang-up.
    return (p.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0;
}

}  // namespace quill::platform
