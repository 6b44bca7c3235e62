// Stubs for the handlers whose commands are not implemented yet: one per
// function, so moving a handler into its real module deletes exactly one stub.
#include <cstdio>

#include "cli/handlers.h"

namespace quill {
namespace {

int not_available(const char* command) {
    std::fprintf(stderr, "quill: %s is not available yet\n", command);
    return 1;
}

}  // namespace

int run_gsd_setup(const cli::GsdSetup&) { return not_available("gsd-setup"); }
int run_reboot(const cli::Reboot&) { return not_available("reboot"); }
int run_list_working(const cli::ListWorking&) { return not_available("list-working"); }
int run_psyche_wrapper(const cli::PsycheWrapper&) { return not_available("_psyche-wrapper"); }
int run_spine_wrapper(const cli::SpineWrapper&) { return not_available("_spine-wrapper"); }
int run_touch_wrapper(const cli::TouchWrapper&) { return not_available("_touch-wrapper"); }
int run_doctor(const cli::Doctor&) { return not_available("doctor"); }

int run_live_start(const cli::live::Start&) { return not_available("live start"); }
int run_live_stop(const cli::live::Stop&) { return not_available("live stop"); }
int run_live_revive(const cli::live::Revive&) { return not_available("live revive"); }
int run_live_boot_spine(const cli::live::BootSpine&) { return not_available("live boot-spine"); }
int run_live_fork(const cli::live::Fork&) { return not_available("live fork"); }

}  // namespace quill
