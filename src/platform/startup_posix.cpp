#include "platform/startup.h"

#include "platform/process.h"

namespace quill::platform {

std::vector<std::string> start_process(int argc, char** argv) {
    // Where this program runs from is taken while the file there is still the one
    // running: a long-lived process starts its own program from it later.
    (void)own_executable();
    return std::vector<std::string>(argv, argv + argc);
}

}  // namespace quill::platform
