/*
 * Finds the multiplexer's executable in the state directory's bin folder: a handle when something
 * exists there, otherwise an error text naming the full path.
 */
#include "quill/psmux.h"

#include <system_error>

#include <fmt/format.h>

#include "platform/conventions.h"

namespace quill {

std::string Psmux::executable_name() { return platform::executable_file_name("psmux"); }

std::expected<Psmux, std::string> Psmux::create(const StateDir& state) {
    const std::filesystem::path exe = state.bin() / executable_name();
    // Only existence is checked, through the state's disk, and nothing is run.
    if (state.disk().exists(exe)) return Psmux(exe);
    return std::unexpected(fmt::format("psmux.exe not found at {}", exe.string()));
}

}  // namespace quill
