#include "platform/process_args.h"

#include <exception>
#include <fstream>
#include <iterator>

namespace quill::platform {

std::optional<std::vector<std::string>> process_arguments(std::uint32_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return std::nullopt;
    std::string raw;
    try {
        raw.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    } catch (const std::exception&) {
        // The process was reaped between the open and the read: the stream throws
        // whatever its exception mask says.
        return std::nullopt;
    }
    if (raw.empty()) return std::nullopt;
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < raw.size()) {
        auto end = raw.find('\0', start);
        if (end == std::string::npos) end = raw.size();
        out.push_back(raw.substr(start, end - start));
        start = end + 1;
    }
    return out;
}

}  // namespace quill::platform
