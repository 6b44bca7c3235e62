#pragma once
// The grammar of `quill`: the root command, its 28 subcommands (12 hidden, with
// the hidden aliases `deliver` and `ask`) and the 15 subcommands of `live`, each
// argument with its form, value name, type, default and help text. The argument
// orders are a contract between the program's own processes (see cli/argv.h).
#include "cli/declaration.h"

namespace quill::cli {

inline constexpr const char* VERSION_TEXT = QUILL_VERSION;

// A fresh tree on every call; nothing is cached.
CommandDecl build_cli_command();

// Appends the 28 top-level subcommands, in order, to `root`; `live` gets its 15
// subcommands, requires one of them and shows its help when called bare.
CommandDecl add_top_level_subcommands(CommandDecl root);

// Appends the 15 live subcommands, in order, to `live`.
CommandDecl add_live_subcommands(CommandDecl live);

}  // namespace quill::cli
