/*
 * Resolves the state directory once (created when missing, refused when unsafe) and derives every
 * folder and file name beneath it. The folder getters all go through folder(), which creates a
 * folder on its first use and records it as one bit in a Made block that a StateDir shares with
 * all its copies, so later calls skip the disk. File names are composed on top of those getters,
 * and two parsers, wrapper_pid_file_id and echo_input_epoch, read the pid-file and echo-input
 * names back. open_once wraps an opener so that every copy of it hands out the one StateDir that
 * its first successful call produced.
 */
#include "common/state_dir.h"

#include <atomic>
#include <charconv>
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

// Returns `p` unchanged so it can nest as checked(created(...)); on failure it stops with "<what>:
// <reason>", which is the form of message the header lists.
fs::path created(const fs::path& p, const char* what) {
    if (auto r = ensure_dir(p); !r) stop(fmt::format("{}: {}", what, r.error()));
    return p;
}

// The state directory carries messages other processes act on: one that another
// user owns or may write to could feed them forged state, so it is refused.
fs::path checked(fs::path root) {
    // The check runs after creation, so a folder that was just made is judged too.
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
    // The Cache lives in a shared_ptr that the lambda captures by value, so every copy of the
    // returned std::function reaches the same Cache.
    auto cache = std::make_shared<Cache>(Cache{std::move(open), std::nullopt});
    return [cache]() -> StateDir {
        // If open() throws a Stop, `opened` stays empty and nothing is kept, so the next call runs
        // open() again.
        if (!cache->opened) cache->opened = cache->open();
        return *cache->opened;
    };
}

// Shared by a StateDir and its copies (a long-lived loop's, a handler's, every
// module's it hands one to), so each folder is made once per process however
// often it is named. Atomic: a process may name folders from more than one thread.
struct StateDir::Made {
    // Bit n stands for Folder value n (Roost is bit 0 through Pulses, bit 4).
    std::atomic<unsigned> folders{0};
};

StateDir::StateDir(fs::path root, platform::Disk& disk)
    : root_(std::move(root)), disk_(&disk), made_(std::make_shared<Made>()) {}

fs::path StateDir::folder(Folder which, fs::path path, const char* what) const {
    // For example, Folder::Status has the value 2, so its bit is 0b100.
    const unsigned bit = 1u << static_cast<unsigned>(which);
    // This acquire load pairs with the release fetch_or below. Two threads that both find the bit
    // clear each run created().
    if (made_->folders.load(std::memory_order_acquire) & bit) return path;
    // created() stops on failure, so the bit is set only after the folder was made.
    created(path, what);
    made_->folders.fetch_or(bit, std::memory_order_release);
    return path;
}

StateDir StateDir::from_environment() {
    // An empty VEY_HOME counts as unset and falls through to the platform default.
    if (auto home = platform::get_env_nonempty("VEY_HOME"))
        return StateDir(checked(created(platform::path_from_utf8(*home), "Failed to create VEY_HOME directory")),
                        platform::system_disk());
    return StateDir(checked(created(platform_default(), "Failed to create vey home directory")),
                    platform::system_disk());
}

// Uses the same failure message as a VEY_HOME folder.
StateDir StateDir::at(fs::path root, platform::Disk& disk) {
    return StateDir(checked(created(root, "Failed to create VEY_HOME directory")), disk);
}

fs::path StateDir::roost() const { return folder(Folder::Roost, root_ / "roost", "Failed to create roost directory"); }
fs::path StateDir::psyches() const {
    return folder(Folder::Psyches, psyches_unmade(), "Failed to create psyche directory");
}
// Built without folder(), so the folder is neither created nor recorded in Made.
fs::path StateDir::psyches_unmade() const { return root_ / "psyches" / "tracked"; }
fs::path StateDir::status() const {
    return folder(Folder::Status, root_ / "status", "Failed to create status directory");
}
fs::path StateDir::bin() const { return folder(Folder::Bin, root_ / "bin", "Failed to create bin dir"); }
fs::path StateDir::pulses() const {
    return folder(Folder::Pulses, root_ / "pulses", "Failed to create pulse directory");
}

// kNames is indexed by the enum's value, so its order must follow the PerchFile declaration.
fs::path StateDir::in_perch(const fs::path& perch_folder, PerchFile file) {
    // Other versions, and the hooks of running sessions, read these names:
    // they never change.
    static constexpr const char* kNames[] = {
        "info.json", "ready",    "poison",   ".idle-ready",        ".has-messages",       ".nothing-waiting",
        ".more-done", "spool.db", "spool.db-wal", "wrapper-state.json", ".last-commune-epoch", "spine.log",
        "touch.log",  ".owner.lock", ".polls.lock", ".stopped-polls", ".stopped-polls.lock", ".marks", "inbox",
    };
    // This catches a difference in count but not two names that swapped places.
    static_assert(std::size(kNames) == static_cast<unsigned>(PerchFile::Inbox) + 1);
    return perch_folder / kNames[static_cast<unsigned>(file)];
}

// roost() makes the roost folder here; the perch folder itself is not made.
fs::path StateDir::perch(std::string_view id) const { return roost() / std::string(id); }
fs::path StateDir::perch_file(std::string_view id, PerchFile file) const { return in_perch(perch(id), file); }
fs::path StateDir::info_file(std::string_view id) const { return perch_file(id, PerchFile::Info); }
fs::path StateDir::ready_file(std::string_view id) const { return perch_file(id, PerchFile::Ready); }
fs::path StateDir::polls_lock_file(std::string_view id) const { return perch_file(id, PerchFile::PollsLock); }
fs::path StateDir::registry_file() const { return roost() / ".registry"; }
fs::path StateDir::session_cache_file() const { return roost() / ".session-cache"; }
// Going through pulses() makes the pulses folder the first time either alarm name is asked for.
fs::path StateDir::alarm_file(std::string_view id) const { return pulses() / (std::string(id) + ".json"); }
fs::path StateDir::alarm_lock_file(std::string_view id) const { return pulses() / (std::string(id) + ".json.lock"); }
fs::path StateDir::status_file(std::string_view id) const { return status() / (std::string(id) + ".json"); }

namespace {

constexpr std::string_view kPidPrefix = ".psyche-wrapper-", kPidSuffix = ".pid";
constexpr std::string_view kEchoPrefix = "echo-input-", kEchoSuffix = ".jsonl";

// The text between `prefix` and `suffix` when `name` is made of the three, the
// middle not empty.
std::optional<std::string_view> between(std::string_view name, std::string_view prefix, std::string_view suffix) {
    // The middle must not be empty: ".psyche-wrapper-.pid" is 20 characters, exactly 16 + 4, so it
    // is refused, while ".psyche-wrapper-ab.pid" yields "ab".
    if (!name.starts_with(prefix) || !name.ends_with(suffix) || name.size() <= prefix.size() + suffix.size())
        return std::nullopt;
    return name.substr(prefix.size(), name.size() - prefix.size() - suffix.size());
}

}  // namespace

fs::path StateDir::wrapper_pid_file(std::string_view self_id) const {
    return status() / fmt::format("{}{}{}", kPidPrefix, self_id, kPidSuffix);
}
// The lock name ends in ".lock", not ".pid", so wrapper_pid_file_id never reads an id out of it.
fs::path StateDir::wrapper_lock_file(std::string_view self_id) const {
    return status() / fmt::format("{}{}.lock", kPidPrefix, self_id);
}
// The result views into `file_name`, so it is valid only while that text lives.
std::optional<std::string_view> StateDir::wrapper_pid_file_id(std::string_view file_name) {
    return between(file_name, kPidPrefix, kPidSuffix);
}

fs::path StateDir::context_file(std::string_view id) const { return psyches() / fmt::format("{}.md", id); }
fs::path StateDir::context_lock_file(std::string_view id) const { return psyches() / fmt::format(".{}.md.lock", id); }
fs::path StateDir::memformat_file(std::string_view id) const { return psyches() / fmt::format("{}-memformat.xml", id); }
fs::path StateDir::wrapper_log_file(std::string_view id) const { return psyches() / fmt::format("{}.log", id); }
fs::path StateDir::psyche_instructions_file() const { return psyches() / "psyche.md"; }
fs::path StateDir::echo_input_file(std::uint64_t epoch) const {
    return psyches() / fmt::format("{}{}{}", kEchoPrefix, epoch, kEchoSuffix);
}
std::optional<std::uint64_t> StateDir::echo_input_epoch(std::string_view file_name) {
    const auto digits = between(file_name, kEchoPrefix, kEchoSuffix);
    if (!digits) return std::nullopt;
    std::uint64_t epoch = 0;
    // from_chars on an unsigned type takes no sign, and a value too big for 64 bits reports an
    // error. Either case, or any character that is not a digit, gives nothing;
    // "echo-input-42.jsonl" gives 42.
    const auto [end, ec] = std::from_chars(digits->data(), digits->data() + digits->size(), epoch);
    if (ec != std::errc{} || end != digits->data() + digits->size()) return std::nullopt;
    return epoch;
}
fs::path StateDir::moved_log_file(std::string_view id) const {
    // The parent of psyches/tracked is psyches, so logs sits beside tracked; psyches() makes
    // tracked, but logs is not made here.
    return psyches().parent_path() / "logs" / fmt::format("{}.prev.log", id);
}

std::optional<std::pair<std::string, std::string>> StateDir::environment_for_child() const {
    std::error_code ec;
    // The u8string's bytes are copied into std::string unchanged, so the value is UTF-8.
    const std::u8string absolute = fs::absolute(root_, ec).u8string();
    if (ec) return std::nullopt;
    return std::pair<std::string, std::string>{"VEY_HOME", std::string(absolute.begin(), absolute.end())};
}

}  // namespace quill
