#include "common/state_dir.h"

#include <memory>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "common/roost.h"
#include "common/stop.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/safe_file.h"
#include "platform/utf8.h"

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

fs::path StateDir::roost() const { return created(root_ / "roost", "Failed to create roost directory"); }
fs::path StateDir::psyches() const {
    return created(root_ / "psyches" / "tracked", "Failed to create psyche directory");
}
fs::path StateDir::status() const { return created(root_ / "status", "Failed to create status directory"); }
fs::path StateDir::bin() const { return created(root_ / "bin", "Failed to create bin dir"); }
fs::path StateDir::pulses() const { return created(root_ / "pulses", "Failed to create pulse directory"); }

fs::path StateDir::perch(std::string_view id) const { return roost() / std::string(id); }
fs::path StateDir::info_file(std::string_view id) const { return perch(id) / "info.json"; }
fs::path StateDir::ready_file(std::string_view id) const { return perch(id) / "ready"; }
fs::path StateDir::alarm_file(std::string_view id) const { return pulses() / (std::string(id) + ".json"); }
fs::path StateDir::status_file(std::string_view id) const { return status() / (std::string(id) + ".json"); }

std::optional<std::string> read_state_text(const fs::path& path) {
    auto text = platform::system_disk().read(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

}  // namespace quill
