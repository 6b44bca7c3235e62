#include "platform/diagnostic.h"

#include <cstdio>
#include <string>

#include "platform/output.h"

namespace quill::platform {

void say(std::string_view line) noexcept {
    try {
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole.push_back('\n');
        (void)write_whole(stderr, whole);
    } catch (...) {
        // Out of memory for the copy: the line still goes, in two writes.
        (void)write_whole(stderr, line);
        (void)write_whole(stderr, "\n");
    }
    std::fflush(stderr);
}

}  // namespace quill::platform
