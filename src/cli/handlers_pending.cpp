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
int run_signoff(const cli::Signoff&) { return not_available("signoff"); }
int run_stash(const cli::Stash&) { return not_available("stash"); }
int run_list_working(const cli::ListWorking&) { return not_available("list-working"); }
int run_spine_wrapper(const cli::SpineWrapper&) { return not_available("_spine-wrapper"); }
int run_touch_wrapper(const cli::TouchWrapper&) { return not_available("_touch-wrapper"); }
int run_doctor(const cli::Doctor&) { return not_available("doctor"); }

int run_live_list(const cli::live::List&) { return not_available("live list"); }
int run_live_commune(const cli::live::Commune&) { return not_available("live commune"); }
int run_live_pulse_wait(const cli::live::PulseWait&) { return not_available("live pulse-wait"); }
int run_live_list_psyches(const cli::live::ListPsyches&) { return not_available("live list-psyches"); }
int run_live_context_save(const cli::live::ContextSave&) { return not_available("live context-save"); }
int run_live_psyche_download(const cli::live::PsycheDownload&) { return not_available("live psyche-download"); }
int run_live_clear_psyche(const cli::live::ClearPsyche&) { return not_available("live clear-psyche"); }
int run_live_boot_spine(const cli::live::BootSpine&) { return not_available("live boot-spine"); }
int run_live_signoff(const cli::live::Signoff&) { return not_available("live signoff"); }
int run_live_amend_signoff(const cli::live::AmendSignoff&) { return not_available("live amend-signoff"); }
int run_live_pick_spec(const cli::live::PickSpec&) { return not_available("live pick-spec"); }

}  // namespace quill
