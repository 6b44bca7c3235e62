#pragma once
// The command line of `quill`: argument vector in, parsed command value out.
//
// parse_cli_from(argv) builds the grammar (cli/grammar.h), matches argv against it
// (cli/parser.h) and converts the result. Its failure carries a kind and the text
// to print: help and version output travel this way too (is_display(kind)); the
// entry point prints those on standard output with exit 0, everything else on
// standard error with exit 1.
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"
#include "cli/matches.h"

namespace quill::cli {

// The conversion failures' texts.
inline constexpr std::string_view MISSING_SUBCOMMAND_TEXT = "a subcommand is required but one was not provided";
std::string invalid_subcommand_text(std::string_view name);  // "the subcommand '<name>' wasn't recognized"
std::string missing_argument_text(std::string_view field);   // "the following required argument was not provided: <field>"

// argv[0] names the program and is not matched. A conversion failure is rendered
// like any parse failure, against a freshly built grammar.
std::expected<Cli, CliError> parse_cli_from(const std::vector<std::string>& argv);

// Root matches to Cli: `command` is set when the matched subcommand is one of the
// 28 top-level names (a conversion failure is returned unchanged), absent otherwise.
std::expected<Cli, CliError> cli_from_matches(const Matches& root);

// Reads the subcommand matched under `root`. Fails with MissingSubcommand when there
// is none, InvalidSubcommand for a name it does not know, MissingArgument for a field
// that is neither optional nor a list and has no value, WrongValueType for a value
// whose type differs from the field's. The error's `output` is left empty.
std::expected<Commands, CliError> commands_from_matches(const Matches& root);

// The same for the subcommand matched under `live`.
std::expected<LiveCommand, CliError> live_command_from_matches(const Matches& live);

// True for the 28 top-level names, byte for byte; not for the aliases or "help".
bool is_top_level_subcommand(std::string_view name);

}  // namespace quill::cli
