#pragma once
// A small table-driven parser: matches an argument vector against a CommandDecl
// tree and yields the neutral Matches value, or a CliError whose `output` is the
// text to print (help, version, or an error report with the usage line).
//
// Rules, shared by every command:
// - Options and flags may stand before, between or after the positionals; an
//   option takes its value from the next word (whatever it looks like) or after
//   '=' ("--resolve=x", "-m=x", "-mx"). A flag takes no value. Each option or flag
//   may be given once.
// - "--" ends option reading: every later word is a positional, "--" included.
// - The trailing list takes every word from its first one on, unchanged, also
//   words that begin with '-'. Before it, a word beginning with '-' (other than
//   "-" alone) is read as an option.
// - -h/--help on every command, -V/--version on the command that carries a version, and
//   a `help [COMMAND]...` subcommand on every command that has subcommands; they
//   win as soon as they are met, before missing arguments are noticed.
// - Numbers are plain decimal with an optional leading '+' and range-checked
//   ("010" is ten); "-5", "1.5", "", "0x10" are rejected. Text must be UTF-8.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/declaration.h"
#include "cli/matches.h"

namespace quill::cli {

// argv[0] names the program (its file name appears in usage lines); the rest is
// matched against `root`. An empty argv counts as a bare call.
std::expected<Matches, CliError> parse_args(const CommandDecl& root, const std::vector<std::string>& argv);

// The program name shown in usage lines: the file name of argv[0], else the root's name.
std::string bin_name(const CommandDecl& root, const std::vector<std::string>& argv);

// Strict unsigned decimal: optional '+', one or more ASCII digits, value <= max.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max);

}  // namespace quill::cli
