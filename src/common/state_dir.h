#pragma once
// The state directory as one object: where it is, resolved and checked once
// (created when missing, mode 0700; refused when another user owns it or group
// or others may write to it), and the names of the folders and files under it.
// Files there are read and written through `disk()`, whose every open refuses
// a link at the name.
//
// Layout under the root:
//   roost/<id>/           a perch folder (info.json, ready, .has-messages, .polls.lock, ...)
//   psyches/tracked/      the psyches' own files
//   status/<id>.json      a psyche's status record
//   pulses/<id>.json      an agent's alarm file
//   bin/                  the helper executables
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

    // Names under the roost; `id` must already have passed `validate_agent_id`.
    // The perch folder itself is not created here.
    std::filesystem::path perch(std::string_view id) const;       // roost/<id>
    std::filesystem::path info_file(std::string_view id) const;   // roost/<id>/info.json
    std::filesystem::path ready_file(std::string_view id) const;  // roost/<id>/ready
    // roost/<id>/.polls.lock: every running poll of the perch holds it shared, so
    // that a poll is known to run whatever its record and registry row say.
    std::filesystem::path polls_lock_file(std::string_view id) const;
    std::filesystem::path alarm_file(std::string_view id) const;  // pulses/<id>.json (creates pulses)
    std::filesystem::path status_file(std::string_view id) const; // status/<id>.json (creates status)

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
