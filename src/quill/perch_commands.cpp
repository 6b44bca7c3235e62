#include "quill/perch_commands.h"

#include <algorithm>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/argv.h"
#include "cli/commands.h"
#include "common/cmd_common.h"
#include "common/id_validate.h"
#include "common/perch_end.h"
#include "common/presence.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "platform/disk.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/safe_file.h"
#include "platform/diagnostic.h"

namespace quill {

std::expected<void, std::string> setup_perch(const OpenStateDir& open_state, std::string_view id,
                                             std::string_view mode) {
    if (auto ok = cmd::check_perch_id("perch id", id); !ok) return ok;
    const StateDir state = open_state();
    const auto dir = state.perch(id);
    if (auto made = ensure_dir(dir); !made) return std::unexpected(fmt::format("cannot create {}: {}", dir.string(), made.error()));
    if (!platform::is_own_plain_dir(dir))
        return std::unexpected(fmt::format("perch folder {} is a symbolic link or not ours", dir.string()));

    const auto existing = read_perch_record(state, id);
    const auto* live_pid = existing ? std::get_if<std::uint32_t>(&existing->pid) : nullptr;
    if (!(live_pid && platform::is_process_alive(*live_pid))) {
        auto info = InfoJson::make(std::string(id), std::string(mode), 0, cmd::session_id_for(state, id),
                                   existing ? existing->state : PerchState::Listener, platform::get_parent_pid(),
                                   existing ? existing->cwd : std::nullopt);
        info.pid = std::string("BUSY");
        if (auto written = write_perch_record(state, id, info); !written)
            return std::unexpected(fmt::format("cannot write {}", written.error().text()));
    }
    // Touching `ready` leaves its content alone (it has none) and never follows a link.
    if (auto r = state.disk().touch(state.ready_file(id)); !r)
        return std::unexpected(fmt::format("cannot create {}", state.ready_file(id).string()));
    return {};
}

std::string partial_stop_note(std::string_view id, const std::string& record_path, bool record_exists,
                              std::optional<std::uint32_t> listener, const std::string& registry_error) {
    std::string note = fmt::format("perch '{}': ", id);
    note += record_exists ? fmt::format("its record {} could not be read", record_path)
                          : fmt::format("it has no record at {}", record_path);
    if (!registry_error.empty()) note += fmt::format(", nor the registry ({})", registry_error);
    if (listener) note += fmt::format("; stopped it by its registry row (pid {}) and its presence files", *listener);
    else note += "; stopped it by its presence files (no registry row names a process of it)";
    return note;
}

StopResult stop_perch(const StateDir& state, std::string_view id) {
    const auto info = state.info_file(id);
    if (const auto dated = read_dated_record(state, id); dated.record) {
        if (const auto named = dated.named()) {
            // Only while the pid is still this perch's own poll: a dead poll's pid may
            // have been handed to an unrelated process since, or to another perch's poll.
            (void)end_perch_process(state, id, *named, [&] { return cli::process_polls(named->pid, id); });
        }
        stop_perch_presence(state, id, cli::polls_of(id));
        return {.found = true, .note = {}};
    }
    // Without a readable record the perch is still there to stop: its registry row
    // names the process that listens for it, and its presence files show it is up
    // (a folder holding only a spool, as a send to a mistyped id leaves, is none).
    std::optional<std::uint32_t> listener;
    std::string registry_error;
    if (auto registry = Registry::open(state)) listener = registry->lookup_pid(id);
    else registry_error = registry.error().message;
    const bool record_exists = state.disk().exists(info);
    using PerchFile = StateDir::PerchFile;
    const bool present = state.disk().exists(state.perch_file(id, PerchFile::Ready)) ||
                         state.disk().exists(state.perch_file(id, PerchFile::Poison)) ||
                         state.disk().exists(state.perch_file(id, PerchFile::IdleReady));
    if (!record_exists && !listener && !present) return {};
    // A registry row carries no time to compare a start with: only a marked poll is
    // known by it (any other is said and left to end with its `ready`).
    if (listener)
        (void)end_perch_process(state, id, {*listener, std::nullopt, std::nullopt},
                                [&] { return cli::process_polls(*listener, id); });
    stop_perch_presence(state, id, cli::polls_of(id));
    return {.found = true, .note = partial_stop_note(id, info.string(), record_exists, listener, registry_error)};
}

int run_setup(const cli::Setup& cmd, const OpenStateDir& open_state) {
    if (auto ok = setup_perch(open_state, cmd.id, cmd.mode); !ok) return cmd::fail(ok.error());
    fmt::print("{}\n", cmd.id);
    return 0;
}

int run_list(const cli::List& cmd, const OpenStateDir& open_state) {
    const StateDir state = open_state();
    auto perches = enumerate_perches(state);
    std::sort(perches.begin(), perches.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, info] : perches) {
        const bool online = perch_shows_online(state, id);
        if (cmd.online && !online) continue;
        const std::string pid = std::holds_alternative<std::uint32_t>(info.pid)
                                    ? std::to_string(std::get<std::uint32_t>(info.pid))
                                    : std::get<std::string>(info.pid);
        fmt::print("{}\t{}\t{}\tpid={}\n", id, perch_state_name(info.state), online ? "online" : "offline", pid);
    }
    // A perch whose record cannot be read is still shown, never silently left out.
    if (!cmd.online) {
        auto unreadable = perches_with_unreadable_records(state);
        std::sort(unreadable.begin(), unreadable.end());
        for (const auto& id : unreadable) fmt::print("{}\tunreadable\toffline\tpid=?\n", id);
    }
    return 0;
}

int run_whoami(const cli::Whoami&, const OpenStateDir& open_state) {
    const auto id = cmd::own_perch(open_state());
    if (!id) return cmd::fail("no active perch belongs to this session");
    fmt::print("{}\n", *id);
    return 0;
}

int run_stop(const cli::Stop& cmd, const OpenStateDir& open_state) {
    // Said on standard error, beside the "stopped" line: the stop went ahead on
    // less than the record.
    const auto stop_one = [&](const std::string& id) {
        const auto stopped = stop_perch(open_state(), id);
        if (!stopped.note.empty()) platform::say(fmt::format("quill: {}", stopped.note));
        if (stopped.found) fmt::print("stopped {}\n", id);
        return stopped.found;
    };
    if (cmd.all) {
        std::vector<std::string> ids;
        for (const auto& [id, info] : enumerate_perches(open_state())) ids.push_back(id);
        // A perch whose record cannot be read is stopped too, never silently left up.
        for (auto& id : perches_with_unreadable_records(open_state())) ids.push_back(std::move(id));
        for (const auto& id : ids)
            if (is_valid_perch_id(id)) (void)stop_one(id);
        return 0;
    }
    std::string id;
    if (cmd.id) {
        if (auto ok = cmd::check_perch_id("perch id", *cmd.id); !ok) return cmd::fail(ok.error());
        id = *cmd.id;
    } else if (auto own = cmd::own_perch(open_state())) {
        id = *own;
    } else {
        return cmd::fail("no perch given and no active perch belongs to this session");
    }
    if (!stop_one(id)) return cmd::fail(fmt::format("no perch '{}'", id));
    return 0;
}

}  // namespace quill
