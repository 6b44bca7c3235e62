#pragma once
// The state directory as one object: where it is, resolved and checked once
// (created when missing, mode 0700; refused when another user owns it or group
// or others may write to it), and the names of the folders and files under it.
// Files there are read and written through `disk()`, whose every open refuses
// a link at the name.
//
// Layout under the root (every name below is spelt here and nowhere else):
//   roost/<id>/           a perch folder (PerchFile: info.json, ready, spool.db, .polls.lock, .marks, ...)
//   roost/.registry       the perch registry
//   roost/.session-cache  the session hooks' last answer
//   psyches/tracked/      the psyches' own files (<id>.md, <id>.log, psyche.md, ...)
//   psyches/logs/         wrapper logs a start moved aside
//   status/<id>.json      a psyche's status record
//   status/.psyche-wrapper-<id>.pid / .lock   an agent's wrapper pid file and its lock
//   pulses/<id>.json      an agent's alarm file (and <id>.json.lock, its lock)
//   bin/                  the helper executables
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/disk.h"

namespace quill {

class StateDir {
public:
    // The folder the environment names: VEY_HOME, else the platform default
    // (see common/roost.h). Stops the process when it cannot be created
    // ("Failed to create VEY_HOME directory: ...", "Failed to create vey home
    // directory: ...") or is unsafe ("unsafe state directory: ...").
    static StateDir from_environment();
    // The given folder, created and checked the same way (stops with
    // "Failed to create VEY_HOME directory: ..." or "unsafe state directory: ...").
    // For tests and tools that must not depend on the environment.
    static StateDir at(std::filesystem::path root, platform::Disk& disk = platform::system_disk());

    const std::filesystem::path& root() const { return root_; }
    platform::Disk& disk() const { return *disk_; }

    // Folder getters: each creates its folder when missing (mode 0700) and stops
    // with "Failed to create <what> directory: <reason>" when it cannot. A folder
    // is made once per StateDir and its copies: later calls name it without
    // touching the disk. A folder removed meanwhile is not made again here; the
    // spool and the registry make what they need when they are opened, and a
    // file written into a vanished folder fails as any write would.
    std::filesystem::path roost() const;    // roost
    std::filesystem::path psyches() const;  // psyches/tracked
    std::filesystem::path status() const;   // status
    std::filesystem::path bin() const;      // bin
    std::filesystem::path pulses() const;   // pulses
    // psyches/tracked named only, never made: for a look that must not create it.
    std::filesystem::path psyches_unmade() const;

    // What a perch folder holds.
    enum class PerchFile : unsigned {
        Info,            // info.json            the perch record
        Ready,           // ready                the perch serves
        Poison,          // poison               written by older versions
        IdleReady,       // .idle-ready          written by older versions
        HasMessages,     // .has-messages        a sender spooled a message: drain now
        NothingWaiting,  // .nothing-waiting     the spool's nothing-waiting hint
        MoreDone,        // .more-done           the psyche's Stop hook fired
        Spool,           // spool.db
        SpoolLog,        // spool.db-wal         the spool's write-ahead log (SQLite names it)
        WrapperState,    // wrapper-state.json   the psyche wrapper's handoff state
        CommuneCursor,   // .last-commune-epoch
        SpineLog,        // spine.log
        TouchLog,        // touch.log
        OwnerLock,       // .owner.lock          held by the Spine or Touch serving the perch
        PollsLock,       // .polls.lock          held shared by every running poll of the perch
        StoppedPolls,    // .stopped-polls       the polls that ran when the perch was last stopped
        StoppedPollsLock,  // .stopped-polls.lock  held while a stop merges its polls into that note
        Marks,           // .marks               one byte per pid, held by each process serving the perch
        Inbox,           // inbox/               message files of older versions
    };
    // `file` in `perch_folder`: for a caller that met the folder while listing the
    // roost. A caller that has the id uses perch_file.
    static std::filesystem::path in_perch(const std::filesystem::path& perch_folder, PerchFile file);

    // Names under the root; `id` must already have passed `validate_agent_id`.
    // Nothing is created here but the folders the getters above make.
    std::filesystem::path perch(std::string_view id) const;       // roost/<id> (not created)
    std::filesystem::path perch_file(std::string_view id, PerchFile file) const;  // roost/<id>/<file>
    std::filesystem::path info_file(std::string_view id) const;   // roost/<id>/info.json
    std::filesystem::path ready_file(std::string_view id) const;  // roost/<id>/ready
    // roost/<id>/.polls.lock: every running poll of the perch holds it shared, so
    // that a poll is known to run whatever its record and registry row say.
    std::filesystem::path polls_lock_file(std::string_view id) const;
    std::filesystem::path registry_file() const;                  // roost/.registry
    std::filesystem::path session_cache_file() const;             // roost/.session-cache
    std::filesystem::path alarm_file(std::string_view id) const;  // pulses/<id>.json (creates pulses)
    std::filesystem::path alarm_lock_file(std::string_view id) const;  // pulses/<id>.json.lock
    std::filesystem::path status_file(std::string_view id) const; // status/<id>.json (creates status)
    std::filesystem::path wrapper_pid_file(std::string_view self_id) const;   // status/.psyche-wrapper-<id>.pid
    std::filesystem::path wrapper_lock_file(std::string_view self_id) const;  // status/.psyche-wrapper-<id>.lock
    // The <id> in a wrapper pid file's name, unchecked; nothing for any other name.
    static std::optional<std::string_view> wrapper_pid_file_id(std::string_view file_name);
    std::filesystem::path context_file(std::string_view id) const;         // psyches/tracked/<id>.md
    std::filesystem::path context_lock_file(std::string_view id) const;    // psyches/tracked/.<id>.md.lock
    std::filesystem::path memformat_file(std::string_view id) const;       // psyches/tracked/<id>-memformat.xml
    std::filesystem::path wrapper_log_file(std::string_view id) const;     // psyches/tracked/<id>.log
    std::filesystem::path psyche_instructions_file() const;                // psyches/tracked/psyche.md
    std::filesystem::path echo_input_file(std::uint64_t epoch) const;      // psyches/tracked/echo-input-<epoch>.jsonl
    // The <epoch> in an echo input file's name; nothing for any other name.
    static std::optional<std::uint64_t> echo_input_epoch(std::string_view file_name);
    std::filesystem::path moved_log_file(std::string_view id) const;       // psyches/logs/<id>.prev.log (not created)

    // The variable, and its value, that lead a child started in another folder to
    // this same folder: VEY_HOME with the root made absolute (a relative one would
    // name another folder there). Nothing when the root cannot be made absolute.
    std::optional<std::pair<std::string, std::string>> environment_for_child() const;

private:
    enum class Folder : unsigned { Roost, Psyches, Status, Bin, Pulses };
    struct Made;  // which folders this StateDir and its copies have made

    StateDir(std::filesystem::path root, platform::Disk& disk);
    std::filesystem::path folder(Folder which, std::filesystem::path path, const char* what) const;

    std::filesystem::path root_;
    platform::Disk* disk_;
    std::shared_ptr<Made> made_;
};

// How a command reaches the state directory: called once, when the command has
// checked its input and is about to touch a file, so that bad input never creates
// the folder. The program passes StateDir::from_environment; a test, a scratch
// folder of its own.
using OpenStateDir = std::function<StateDir()>;

// An opener that calls `open` on its first call only and hands every later call
// (of it or of any copy) the same StateDir, so one process resolves and checks
// the folder once however many modules reach for it. A failure (a Stop) is not
// kept: the next call tries again.
OpenStateDir open_once(OpenStateDir open);

}  // namespace quill
