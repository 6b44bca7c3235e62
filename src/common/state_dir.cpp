#include "common/state_dir.h"

#include <atomic>
#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/roost.h"
#include "common/stop.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/safe_file.h"

namespace quill {

namespace fs = std::filesystem;

namespace {

fs::path created(const fs::path& p, const char* what) {
    if (auto r = ensure_dir(p); !r) stop(fmt::format("{}: {}", what, r.error()));
    return p;
}

// The state directory carries messages other processes act on: one that another
// user owns or may write to could feed them forged state, so it is refused.
fs::path checked(fs::path root) {
    if (auto problem = platform::private_dir_problem(root)) stop(fmt::format("unsafe state directory: {}", *problem));
    return root;
}

}  // namespace

OpenStateDir open_once(OpenStateDir open) {
    // Shared by every copy of the opener, so a copy taken by a module reaches the
    // folder the command already opened.
    struct Cache {
        OpenStateDir open;
        std::optional<StateDir> opened;
    };
    auto cache = std::make_shared<Cache>(Cache{std::move(open), std::nullopt});
    return [cache]() -> StateDir {
        if (!cache->opened) cache->opened = cache->open();
        return *cache->opened;
    };
}

// Shared by a StateDir and its copies (a long-lived loop's, a handler's, every
// module's it hands one to), so each folder is made once per process however
// often it is named. Atomic: a process may name folders from more than one thread.
struct StateDir::Made {
    std::atomic<unsigned> folders{0};
};

StateDir::StateDir(fs::path root, platform::Disk& disk)
    : root_(std::move(root)), disk_(&disk), made_(std::make_shared<Made>()) {}

fs::path StateDir::folder(Folder which, fs::path path, const char* what) const {
    const unsigned bit = 1u << static_cast<unsigned>(which);
    if (made_->folders.load(std::memory_order_acquire) & bit) return path;
    created(path, what);
    made_->folders.fetch_or(bit, std::memory_order_release);
    return path;
}

StateDir StateDir::from_environment() {
    if (auto home = platform::get_env_nonempty("VEY_HOME"))
        return StateDir(checked(created(platform::path_from_utf8(*home), "Failed to create VEY_HOME directory")),
                        platform::system_disk());
    return StateDir(checked(created(platform_default(), "Failed to create vey home directory")),
                    platform::system_disk());
}

StateDir StateDir::at(fs::path root, platform::Disk& disk) {
    return StateDir(checked(created(root, "Failed to create VEY_HOME directory")), disk);
}

fs::path StateDir::roost() const { return folder(Folder::Roost, root_ / "roost", "Failed to create roost directory"); }
fs::path StateDir::psyches() const {
    return folder(Folder::Psyches, root_ / "psyches" / "tracked", "Failed to create psyche directory");
}
fs::path StateDir::status() const {
    return folder(Folder::Status, root_ / "status", "Failed to create status directory");
}
fs::path StateDir::bin() const { return folder(Folder::Bin, root_ / "bin", "Failed to create bin dir"); }
fs::path StateDir::pulses() const {
    return folder(Folder::Pulses, root_ / "pulses", "Failed to create pulse directory");
}

fs::path StateDir::perch(std::string_view id) const { return roost() / std::string(id); }
fs::path StateDir::info_file(std::string_view id) const { return perch(id) / "info.json"; }
fs::path StateDir::ready_file(std::string_view id) const { return perch(id) / "ready"; }
fs::path StateDir::polls_lock_file(std::string_view id) const { return perch(id) / ".polls.lock"; }
fs::path StateDir::alarm_file(std::string_view id) const { return pulses() / (std::string(id) + ".json"); }
fs::path StateDir::status_file(std::string_view id) const { return status() / (std::string(id) + ".json"); }

std::optional<std::pair<std::string, std::string>> StateDir::environment_for_child() const {
    std::error_code ec;
    const std::u8string absolute = fs::absolute(root_, ec).u8string();
    if (ec) return std::nullopt;
    return std::pair<std::string, std::string>{"VEY_HOME", std::string(absolute.begin(), absolute.end())};
}

}  // namespace quill
