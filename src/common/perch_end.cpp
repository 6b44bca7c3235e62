#include "common/perch_end.h"

#include <string>
#include <variant>

#include "common/registry.h"
#include "common/types.h"
#include "platform/process.h"

namespace quill {

platform::EndOutcome end_perch_process(const StateDir& state, std::string_view id, std::uint32_t pid,
                                       const std::function<bool()>& confirm, std::chrono::milliseconds grace) {
    if (pid == platform::current_pid()) return platform::EndOutcome::NotOurs;
    const auto outcome = platform::end_own_program_if(pid, grace, confirm);
    // A process of this program for the perch that still runs (it would not be
    // confirmed, or its signal failed) keeps what names it.
    if (outcome == platform::EndOutcome::NotOurs && platform::is_own_program(pid) && confirm()) return outcome;
    (void)unregister_perch(state, id, pid);
    // The record is turned only after an end made here, as the process's own end
    // would have turned it; one naming a process long gone is left as it was found.
    if (outcome == platform::EndOutcome::NotOurs) return outcome;
    if (auto record = read_perch_record(state, id)) {
        const auto* named = std::get_if<std::uint32_t>(&record->pid);
        if (named != nullptr && *named == pid) {
            record->pid = std::string("BUSY");
            (void)write_perch_record(state, id, *record);
        }
    }
    return outcome;
}

}  // namespace quill
