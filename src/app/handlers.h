#pragma once
// One handler per command that runs one: `run_<slot>` for each row of the
// command list (cli/command_list.h). Each takes the parsed fields and returns the
// process's exit code (0 success, 1 failure; 2 only for poll's handoff deferral).
// Each also receives the opener of the state directory, which it calls only once
// its input has passed, so that help or a bad id never creates the folder.
//
// The definitions live in the modules that implement the commands (src/quill,
// src/live), which sit below this layer and so do not include this header; a
// definition whose parameter type differs from its row fails at link time.
#include "cli/commands.h"
#include "common/state_dir.h"

namespace quill {

#define QUILL_DECLARE_HANDLER_(Type, slot) int run_##slot(const cli::Type& cmd, const OpenStateDir& state);
QUILL_HANDLED_COMMANDS(QUILL_DECLARE_HANDLER_)
#undef QUILL_DECLARE_HANDLER_

}  // namespace quill
