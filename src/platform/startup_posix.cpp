#include "platform/startup.h"

namespace quill::platform {

std::vector<std::string> start_process(int argc, char** argv) { return std::vector<std::string>(argv, argv + argc); }

}  // namespace quill::platform
