#pragma once
// Dispatch: each parsed command reaches its own handler. The handlers are read
// from a table so tests can put recorders in place of the real ones. This is the
// top layer: only the entry point and tests include it.
#include <cstdio>
#include <string>
#include <vector>

#include "cli/commands.h"
#include "common/state_dir.h"

namespace quill::app {

// One slot per row of the command list (cli/command_list.h), named by the row.
struct Handlers {
#define QUILL_HANDLER_SLOT_(Type, slot) int (*slot)(const cli::Type&, const OpenStateDir&);
    QUILL_HANDLED_COMMANDS(QUILL_HANDLER_SLOT_)
#undef QUILL_HANDLER_SLOT_
};

// The table of the real handlers (app/handlers.h).
const Handlers& default_handlers();

// Calls the handler of the command's variant (of its live subcommand for `Live`)
// with the opener of the state directory, and returns its exit code.
int dispatch(const cli::Commands& command, const OpenStateDir& state, const Handlers& handlers = default_handlers());
int dispatch_live(const cli::LiveCommand& command, const OpenStateDir& state,
                  const Handlers& handlers = default_handlers());

// One invocation: parses argv; prints help and version on `out` (exit 0) and a parse
// failure on `err` (exit 1), running nothing and never calling `state`; otherwise
// dispatches with `state` and returns the handler's exit code. A parsed line
// without a command shows the root help.
int run_entry(const std::vector<std::string>& argv, const OpenStateDir& state,
              const Handlers& handlers = default_handlers(), std::FILE* out = stdout, std::FILE* err = stderr);

}  // namespace quill::app
