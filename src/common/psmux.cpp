/*
 * Locates the psmux executable in bin_dir(). create succeeds only when a file exists there, and
 * otherwise returns an error naming the path it checked.
 */
#include "common/psmux.h"

#include <system_error>

#include <fmt/format.h>

#include "common/roost.h"
#include "platform/conventions.h"

namespace quill {

std::string Psmux::executable_name() { return platform::executable_file_name("psmux"); }

std::expected<Psmux, std::string> Psmux::create() {
    const std::filesystem::path exe = bin_dir() / executable_name();
    std::error_code ec;
    if (std::filesystem::exists(exe, ec)) return Psmux(exe);
    return std::unexpected(fmt::format("psmux.exe not found at {}", exe.string()));
}

}  // namespace quill
