#pragma once
// `doctor [--fix]`: one line per check of the state directory, the databases, the
// perch records, the processes they name and the programs quill relies on; with
// --fix, the stale traces of dead processes are cleaned up (a dead registry row
// removed, a stale perch soft-stopped, the pid file of a dead wrapper whose psyche
// is no longer ready removed). A spool or a perch record is never deleted, and a
// crashed wrapper (its psyche still ready) keeps its pid file and psyche perch:
// they are what the supervisor revives the agent by.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/state_dir.h"
#include "common/types.h"
#include "live/host_trial.h"

namespace quill::doctor {

enum class Level { Ok, Warn, Fail };

struct Finding {
    Level level = Level::Ok;
    std::string check;   // e.g. "registry"
    std::string detail;  // what it found
};

// "<level padded to 4> <check>: <detail>".
std::string render(const Finding& finding);

// What --fix may do, each naming exactly the thing it found dead.
struct Fix {
    enum class Kind { RegistryRow, StalePerch, PidFile } kind;
    std::string id;     // perch id, or the agent id of a pid file
    std::uint32_t pid = 0;
    std::filesystem::path path;  // the perch folder or the pid file
};

// --- Pure decisions ------------------------------------------------------------

using Alive = std::function<bool(std::uint32_t)>;

// A perch that shows `ready` while the online rule every listing uses
// (shared_presence) calls it offline. Without `ready` nothing is stale, nor is a
// perch that a poll of this program serves (`polled`).
bool is_stale_perch(bool has_ready, bool polled, const InfoJson& record, const Alive& own_alive,
                    const Alive& any_alive);

// Permission bits (the low nine) of the state directory: nothing when private,
// else the complaint and its level (fail when others may write).
std::optional<Finding> mode_problem(unsigned perms);

// The state directory's line once it proved writable: `problem` is the owner
// check's complaint, `mode` its permission bits where the system has them
// (Windows has none: the line then says what is not examined), `is_link`
// whether the folder is a link or junction that sends the state elsewhere,
// `owner_unread` whether the owner check could not be made.
Finding state_directory_finding(std::string_view home, const std::optional<std::string>& problem,
                                std::optional<unsigned> mode, bool is_link, bool owner_unread);

// The host's line: where `claude` was found (nothing: not on the search path)
// and what its trial run `--version` gave (nothing: not tried). A host that is
// there but does not start, does not answer or fails is a warning that says why.
Finding host_finding(const std::optional<std::filesystem::path>& found, const std::optional<live::HostRun>& trial);

// --- The run ---------------------------------------------------------------------

struct Report {
    std::vector<Finding> findings;
    std::vector<Fix> fixes;  // for the warnings that --fix can mend
    bool failed() const;
};

// Runs every check against the state directory and the machine. A state
// directory that cannot be opened is a finding, not a stop.
Report run_checks(const OpenStateDir& open_state);

// Carries out one fix after checking again that its target is still dead; the
// line to print, or nothing when the target came back to life.
std::optional<std::string> apply(const StateDir& state, const Fix& fix);

}  // namespace quill::doctor
