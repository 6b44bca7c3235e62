// POSIX process primitives: liveness, kill, and the /proc process table for the
// ancestor walk.
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <fstream>
#include <sstream>


namespace quill::platform {
namespace {

std::optional<std::string> read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

}  // namespace

namespace {

// The path this process was started from. Once a version update has replaced the
// file there (it renames a newer build over it; this process keeps running the old
// one), the kernel names the old, unlinked file "<path> (deleted)": the path itself
// now holds the newer build, which is what a process started from here should run.
// A name that really ends so is kept when it is the very file running.
std::filesystem::path read_own_executable() {
    std::error_code ec;
    const auto link = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec) return {};
    static constexpr std::string_view kDeleted = " (deleted)";
    const std::string text = link.string();
    if (text.size() <= kDeleted.size() || !text.ends_with(kDeleted)) return link;
    struct stat running {};
    struct stat named {};
    if (::stat("/proc/self/exe", &running) == 0 && ::stat(text.c_str(), &named) == 0 &&
        running.st_dev == named.st_dev && running.st_ino == named.st_ino)
        return link;
    return std::filesystem::path(text.substr(0, text.size() - kDeleted.size()));
}

}  // namespace

std::filesystem::path own_executable() {
    // Read once: the path does not change while the process runs, only whether
    // the file at it is still the one running.
    static const std::filesystem::path path = read_own_executable();
    return path;
}

bool is_process_alive(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return false;
    if (::kill(static_cast<pid_t>(pid), 0) != 0 && errno != EPERM) return false;
    // A zombie has ended; only its exit status is left for its parent.
    if (auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat")) {
        const auto close = stat->rfind(')');
        if (close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] == 'Z') return false;
    }
    return true;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
    if (pid == 0 || pid > static_cast<std::uint32_t>(INT_MAX)) return std::nullopt;
    const auto stat = read_small_file("/proc/" + std::to_string(pid) + "/stat");
    if (!stat) return std::nullopt;
    // The name in parentheses may hold blanks: the fields are counted after its end.
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string field;
    // The start time (clock ticks since boot) is the 22nd field; the 3rd follows the name.
    for (int n = 3; n < 22; ++n)
        if (!(rest >> field)) return std::nullopt;
    std::uint64_t ticks = 0;
    if (!(rest >> ticks)) return std::nullopt;
    return ticks;
}

std::optional<std::chrono::system_clock::time_point> process_started_at(std::uint32_t pid) {
    const auto ticks = process_start_time(pid);
    const long hz = ::sysconf(_SC_CLK_TCK);
    if (!ticks || hz <= 0) return std::nullopt;
    // The start counts ticks since boot (the boot-time clock, which goes on through
    // a suspend); the wall time of the boot is now's wall time less that clock.
    timespec real{};
    timespec boot{};
    if (::clock_gettime(CLOCK_REALTIME, &real) != 0 || ::clock_gettime(CLOCK_BOOTTIME, &boot) != 0) return std::nullopt;
    using std::chrono::nanoseconds;
    const auto since_epoch = [](const timespec& t) { return std::chrono::seconds(t.tv_sec) + nanoseconds(t.tv_nsec); };
    const auto per_tick = nanoseconds(1'000'000'000LL / hz);
    const auto after_boot = std::chrono::seconds(*ticks / static_cast<std::uint64_t>(hz)) +
                            per_tick * static_cast<long long>(*ticks % static_cast<std::uint64_t>(hz));
    return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
        since_epoch(real) - since_epoch(boot) + after_boot));
}

std::chrono::milliseconds start_time_slack() { return std::chrono::seconds(1); }

void kill_pid(std::uint32_t pid) {
    if (pid <= 1 || pid > static_cast<std::uint32_t>(INT_MAX) || pid == current_pid()) return;
    ::kill(static_cast<pid_t>(pid), SIGKILL);
}

// One process's row of the table, read from /proc.
std::optional<ProcessInfo> read_process_info(const std::string& pid) {
    const auto stat = read_small_file("/proc/" + pid + "/stat");
    if (!stat) return std::nullopt;
    const auto close = stat->rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat->substr(close + 1));
    std::string state;
    long long ppid = 0;
    if (!(rest >> state >> ppid) || ppid < 0) return std::nullopt;
    ProcessInfo info;
    info.parent = static_cast<std::uint32_t>(ppid);
    if (auto comm = read_small_file("/proc/" + pid + "/comm")) {
        while (!comm->empty() && (comm->back() == '\n' || comm->back() == '\r')) comm->pop_back();
        info.name = *comm;
    }
    if (auto cmdline = read_small_file("/proc/" + pid + "/cmdline"); cmdline && !cmdline->empty()) {
        const std::string first = cmdline->substr(0, cmdline->find('\0'));
        const auto space = first.find(' ');
        info.cmd_name = std::filesystem::path(first.substr(0, space)).filename().string();
    }
    return info;
}

std::optional<ProcessTable> snapshot_processes() {
    std::error_code ec;
    std::filesystem::directory_iterator it("/proc", ec);
    if (ec) return std::nullopt;
    ProcessTable table;
    for (const auto& entry : it) {
        const std::string name = entry.path().filename().string();
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        if (auto info = read_process_info(name))
            table.emplace(static_cast<std::uint32_t>(std::stoul(name)), std::move(*info));
    }
    return table;
}

std::optional<ProcessTable> snapshot_ancestry(std::uint32_t self) {
    ProcessTable table;
    std::uint32_t pid = self;
    // The walk looks at most ten generations up; one more row tells it where the chain ends.
    for (int generation = 0; generation <= 11 && pid != 0 && !table.contains(pid); ++generation) {
        auto info = read_process_info(std::to_string(pid));
        if (!info) break;
        const std::uint32_t parent = info->parent;
        table.emplace(pid, std::move(*info));
        pid = parent;
    }
    if (table.empty()) return std::nullopt;
    return table;
}


}  // namespace quill::platform
