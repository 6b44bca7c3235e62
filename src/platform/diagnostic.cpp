#include "platform/diagnostic.h"

#include <cstdio>
#include <string>

namespace quill::platform {

void say(std::string_view line) noexcept {
    try {
        std::string whole;
        whole.reserve(line.size() + 1);
        whole.append(line);
        whole.push_back('\n');
        std::fwrite(whole.data(), 1, whole.size(), stderr);
    } catch (...) {
        // Out of memory for the copy: the line still goes, in two writes.
        std::fwrite(line.data(), 1, line.size(), stderr);
        std::fputc('\n', stderr);
    }
    std::fflush(stderr);
}

}  // namespace quill::platform
