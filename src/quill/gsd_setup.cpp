// `gsd-setup`: nothing this program knows says what that workflow's set-up would
// write, so the command says it is not part of this build instead of guessing.
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/state_dir.h"

namespace quill {

int run_gsd_setup(const cli::GsdSetup&, const OpenStateDir&) { return cmd::fail("gsd-setup is not part of this build"); }

}  // namespace quill
