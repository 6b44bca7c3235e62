#pragma once
// Text layout of help pages, usage lines, the version line and error reports.
// `path` is the command's full name as typed, e.g. "quill live start".
#include <string>
#include <string_view>

#include "cli/declaration.h"

namespace quill::cli {

// How an argument is shown: "<ID>", "[MODE]", "[MESSAGE]...", "--timeout <TIMEOUT>", "--once".
std::string arg_display(const ArgDecl& arg);

// The usage line without its "Usage: " label, e.g. "quill poll [OPTIONS] <ID> [MODE]".
std::string render_usage(const CommandDecl& cmd, std::string_view path);

// About text, usage, then the Commands, Arguments and Options sections. Hidden
// subcommands and hidden aliases are never listed; every help text stands on the
// row of its argument, followed by "[default: <value>]" when the argument has one.
std::string render_help(const CommandDecl& cmd, std::string_view path);

// "<name> <version>" and a newline.
std::string render_version(const CommandDecl& root);

// "error: <message>", the usage line of `cmd` and a pointer to --help.
std::string render_error(std::string_view message, const CommandDecl& cmd, std::string_view path);

}  // namespace quill::cli
