#pragma once
// The parsed command values as text, for test expectations and for gtest's
// failure messages: the variant name followed by its fields and their values,
// e.g. `Cli { command: Some(Poll { id: "x", mode: "listen", ... }) }`, texts
// quoted and escaped, absent values `None`; a variant without fields prints its
// name alone.
#include <ostream>
#include <string>

#include "cli/commands.h"

namespace quill::cli {

std::string to_debug_string(const LiveCommand& cmd);
std::string to_debug_string(const Commands& cmd);
std::string to_debug_string(const Cli& cli);

std::ostream& operator<<(std::ostream& os, const LiveCommand& cmd);
std::ostream& operator<<(std::ostream& os, const Commands& cmd);
std::ostream& operator<<(std::ostream& os, const Cli& cli);

}  // namespace quill::cli
