#pragma once
// What the entry point asks of the system before it runs a command.
#include <string>
#include <vector>

namespace quill::platform {

// Prepares the process (on Windows: standard streams in binary mode, so protocol
// lines end in "\n" exactly as written; a console shows UTF-8 and colour codes)
// and returns its arguments as UTF-8, the program name first. POSIX takes argv as
// it is.
std::vector<std::string> start_process(int argc, char** argv);

}  // namespace quill::platform
