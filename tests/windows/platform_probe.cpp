// The Win32 process layer checked from inside Windows (run under wine by
// tests/windows/smoke): time-limited runs with each kind of stream, argument
// quoting as a child reads it back, the own-program guard on kills, and the
// environment's case-insensitive names, the state directory's file primitives
// (a removal the file's reader does not hold up among them, and a replace,
// rename or removal that waits out a holder on a loaded machine)
// and the two ends of a loopback connection. The probe is also its own child program.
//
// Every step that fails says why on its line (what it wanted, what it got, the
// system's reason, how long it took), so a failure in CI can be read from the
// log alone. Waits are on conditions, each with a generous bound: the probe runs
// on machines far busier than a desktop.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "common/spool.h"
#include "common/sqlite.h"
#include "common/state_dir.h"
#include "platform/disk.h"
#include "platform/env.h"
#include "platform/file_append.h"
#include "platform/file_lock.h"
#include "platform/file_read_nofollow.h"
#include "platform/file_times.h"
#include "platform/files.h"
#include "platform/path_text.h"
#include "platform/nofollow_file.h"
#include "platform/peer_user.h"
#include "platform/process_args.h"
#include "platform/program_search.h"
#include "platform/safe_file.h"
#include "platform/socket.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/signals.h"
#include "platform/win32_end_request.h"
#include "platform/startup.h"

namespace {

using namespace quill::platform;
using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

int passed = 0;
int failed = 0;

// One step: its name, and on failure why (the detail). A step that fails with
// no detail is a fault of the probe.
void check(bool ok, const std::string& name, const std::string& detail) {
    (ok ? passed : failed) += 1;
    const std::string why = ok ? "" : detail.empty() ? ": (no reason given)" : ": " + detail;
    std::printf("%s  %s%s\n", ok ? "ok  " : "FAIL", name.c_str(), why.c_str());
    std::fflush(stdout);
}

std::string ms_since(Clock::time_point start) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count()) + " ms";
}

std::string fmt_hex(unsigned char c) {
    constexpr char digits[] = "0123456789abcdef";
    return {digits[c >> 4], digits[c & 15]};
}

// Text shown in a reason: quoted, control characters escaped, cut after a while.
std::string shown(std::string_view text) {
    constexpr std::size_t kMost = 300;
    std::string out = "\"";
    for (const char c : text.substr(0, kMost)) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '"') out += "\\\"";
        else if (static_cast<unsigned char>(c) < 0x20) out += "\\x" + fmt_hex(static_cast<unsigned char>(c));
        else out += c;
    }
    out += "\"";
    if (text.size() > kMost) out += " (" + std::to_string(text.size()) + " bytes in all)";
    return out;
}

std::string yes_no(bool b) { return b ? "yes" : "no"; }

// What a run gave: its error, or its exit, time-out, outputs and duration.
std::string described(const std::expected<RunResult, std::string>& r, Clock::time_point start) {
    if (!r) return "run failed: " + r.error() + " after " + ms_since(start);
    return "exit " + std::to_string(r->exit_code) + ", timed out " + yes_no(r->timed_out) + ", stdout " +
           shown(r->stdout_bytes) + ", stderr " + shown(r->stderr_bytes) + ", after " + ms_since(start);
}

// What a read gave: the content, or why it could not be read.
std::string read_text(const fs::path& path) {
    const auto text = read_file_nofollow(path);
    return text ? shown(*text) : "unreadable (" + text.error() + ")";
}

std::string reason(const std::error_code& ec) { return ec ? ec.message() : "no error"; }

template <class T>
std::string reason(const FsResult<T>& r) {
    return r ? "succeeded" : r.error().op + " " + r.error().text();
}

template <class T>
std::string reason(const std::expected<T, std::string>& r) {
    return r ? "succeeded" : r.error();
}

// The child roles.
int child(const std::vector<std::string>& args) {
    const std::string& role = args[1];
    if (role == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
        return 0;
    }
    if (role == "echo") {
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::fwrite(in.data(), 1, in.size(), stdout);
        std::fputs("to stderr", stderr);
        return 7;
    }
    if (role == "sleep") {
        ::Sleep(120'000);
        return 0;
    }
    if (role == "await-end") {
        // As a poll does: handlers first, then it works until asked, and ends its own way.
        install_termination_handlers();
        const auto end = Clock::now() + 120s;
        while (termination_signal() == 0 && Clock::now() < end) ::Sleep(10);
        return termination_signal() == 0 ? 0 : 128 + termination_signal();
    }
    return 2;
}

// Waits until `condition` holds, checking every 50 ms, for at most a minute (a
// loaded machine may take seconds to end or start a process).
template <class F>
bool eventually(F condition) {
    const auto end = Clock::now() + 60s;
    while (!condition()) {
        if (Clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// The detached children this probe started: each is ended, by pid, before the
// probe ends, whatever the steps did with it.
std::vector<std::uint32_t> detached_children;

void end_detached_children() {
    for (const auto pid : detached_children) {
        if (is_process_alive(pid) && is_own_program(pid)) (void)kill_own_program(pid);
        if (!eventually([&] { return !is_process_alive(pid); }))
            std::printf("note  detached child %u still runs after a minute\n", static_cast<unsigned>(pid));
    }
}

// A handle on `path` for reading, as another program holds it: with delete
// sharing (every reader of quill's opens so), or without, as a virus scanner, an
// indexer or a database library may.
HANDLE open_holder(const fs::path& path, bool share_delete) {
    const DWORD share = FILE_SHARE_READ | FILE_SHARE_WRITE | (share_delete ? FILE_SHARE_DELETE : 0);
    return ::CreateFileW(path.c_str(), GENERIC_READ, share, nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS,
                         nullptr);
}

// Lets go of a handle after `hold`, on its own thread, as a reader that is done.
class TimedHolder {
public:
    TimedHolder(HANDLE h, std::chrono::milliseconds hold)
        : h_(h), thread_([this, hold] {
              std::this_thread::sleep_for(hold);
              if (h_ != INVALID_HANDLE_VALUE) ::CloseHandle(h_);
          }) {}
    ~TimedHolder() { thread_.join(); }
    bool holds() const { return h_ != INVALID_HANDLE_VALUE; }
    std::string opened() const { return holds() ? "held" : "not opened (error " + std::to_string(error_) + ")"; }

private:
    HANDLE h_;
    DWORD error_ = h_ == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    std::thread thread_;
};

// The names a failed replace may have left beside its file.
std::vector<std::string> leftovers(const fs::path& dir, const std::string& stem) {
    std::vector<std::string> found;
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(stem + ".tmp.")) found.push_back(name);
    }
    return found;
}

// Longer than a replace was once tried again in all (ten tries, under one and a
// half seconds), far shorter than it is tried now.
constexpr auto kLongHold = 3s;

// A record is replaced whole while other processes read it (`list` in a loop
// while `setup` rewrites a perch record): every reader opens with delete
// sharing, and the replace must not fail for them. Where the system refuses the
// POSIX rename (wine), a reader holding the file refuses the classic one until it
// lets go, which on a loaded machine can take seconds.
void check_replace_while_read(const fs::path& dir) {
    Disk& disk = system_disk();
    const fs::path record = dir / "info.json";
    {
        const bool wrote = write_new_file(record, "old").has_value();
        // The reader lets go a moment later, as a listing does.
        const auto start = Clock::now();
        FsResult<void> replaced;
        std::string held, took;
        {
            TimedHolder reader(open_holder(record, true), 150ms);
            held = reader.opened();
            replaced = disk.replace(record, "new");
            took = ms_since(start);
        }
        check(wrote && held == "held" && replaced && read_file_nofollow(record) == "new",
              "a record held open by a reader is replaced",
              "written " + yes_no(wrote) + ", reader " + held + ", replace " + reason(replaced) + " after " +
                  took + ", reads back " + read_text(record));
    }
    {
        // A reader slowed down by a busy machine holds it for seconds.
        const auto start = Clock::now();
        FsResult<void> replaced;
        std::string held, took;
        {
            TimedHolder reader(open_holder(record, true), kLongHold);
            held = reader.opened();
            replaced = disk.replace(record, "after a long read");
            took = ms_since(start);
        }
        check(held == "held" && replaced && read_file_nofollow(record) == "after a long read",
              "a record a reader holds for seconds is replaced once it lets go",
              "reader " + held + " for 3 s, replace " + reason(replaced) + " after " + took +
                  ", reads back " + read_text(record));
    }
    {
        // Readers reading it over and over, as `list` run in a loop in several
        // terminals does: each lets go only for a moment, and on a loaded machine
        // a reader is often held up while it holds the file.
        constexpr int kReaders = 3;
        constexpr int kRounds = 60;
        std::atomic<bool> done{false};
        std::atomic<long> reads{0};
        std::vector<std::thread> readers;
        for (int i = 0; i < kReaders; ++i)
            readers.emplace_back([&] {
                while (!done) {
                    (void)read_file_nofollow(record);
                    reads += 1;
                    std::this_thread::sleep_for(2ms);
                }
            });
        int failures = 0;
        std::string first_failure;
        auto longest = Clock::duration::zero();
        const auto start = Clock::now();
        for (int round = 0; round < kRounds; ++round) {
            const auto began = Clock::now();
            const auto replaced = disk.replace(record, "round " + std::to_string(round));
            longest = std::max(longest, Clock::now() - began);
            if (!replaced && failures++ == 0)
                first_failure = "round " + std::to_string(round) + ": " + reason(replaced) + " after " + ms_since(began);
        }
        done = true;
        for (auto& t : readers) t.join();
        const auto last = std::to_string(kRounds - 1);
        const std::string timing =
            "longest replace " +
            std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(longest).count()) + " ms, all " +
            ms_since(start) + ", " + std::to_string(reads.load()) + " reads by " + std::to_string(kReaders) +
            " readers";
        check(failures == 0 && read_file_nofollow(record) == "round " + last,
              "a record read in a loop is replaced every time",
              std::to_string(failures) + " of " + std::to_string(kRounds) + " failed (first: " + first_failure +
                  "); " + timing + "; reads back " + read_text(record) + ", wanted round " + last);
        // How near the bound it came, for a run that passed too.
        std::printf("      (%s)\n", timing.c_str());
    }
}

// A program that holds a file without delete sharing (a scanner, an indexer, a
// database library) refuses every way of changing its name until it lets go:
// each of the Disk's replace, rename over it and removal waits it out.
void check_waits_out_holders(const fs::path& dir) {
    Disk& disk = system_disk();
    struct Case {
        const char* name;
        const char* file;
        // Changes the file's name; the text that should then be read there (empty: nothing there).
        FsResult<void> (*change)(Disk&, const fs::path& dir, const fs::path& file);
        const char* after;
    };
    const Case cases[] = {
        {"a replace", "held-replace",
         [](Disk& d, const fs::path&, const fs::path& f) { return d.replace(f, "replaced"); }, "replaced"},
        {"a rename over it", "held-rename",
         [](Disk& d, const fs::path& dir, const fs::path& f) {
             if (auto made = d.write_new(dir / "moving", "moved"); !made) return made;
             return d.rename(dir / "moving", f);
         },
         "moved"},
        {"a removal", "held-remove", [](Disk& d, const fs::path&, const fs::path& f) { return d.remove(f); }, ""},
    };
    for (const auto& c : cases) {
        const fs::path file = dir / c.file;
        const auto wrote = write_new_file(file, "held");
        const auto start = Clock::now();
        FsResult<void> changed;
        std::string held, took;
        {
            TimedHolder holder(open_holder(file, false), kLongHold);
            held = holder.opened();
            changed = c.change(disk, dir, file);
            took = ms_since(start);
        }
        const std::string want = *c.after ? c.after : "";
        const bool landed = *c.after ? read_file_nofollow(file) == want : !disk.exists(file);
        check(wrote && held == "held" && changed && landed,
              std::string(c.name) + " waits out a holder that does not share deletion",
              "written " + reason(wrote) + ", holder " + held + " for 3 s, " + c.name + " " + reason(changed) +
                  " after " + took + ", then " + (disk.exists(file) ? read_text(file) : "nothing") +
                  " at the name, wanted " + (*c.after ? shown(want) : "nothing"));
    }
    {
        // A folder removed whole while a reader holds a file in it: where the
        // system keeps a removed file's entry until its reader lets go (wine, older
        // Windows), the folder is not empty until then.
        const fs::path folder = dir / "held-folder";
        std::error_code ec;
        fs::create_directories(folder, ec);
        const auto wrote = write_new_file(folder / "info.json", "held");
        const auto start = Clock::now();
        FsResult<void> removed;
        std::string held, took;
        {
            TimedHolder reader(open_holder(folder / "info.json", true), kLongHold);
            held = reader.opened();
            removed = disk.remove_tree(folder);
            took = ms_since(start);
        }
        check(wrote && held == "held" && removed && !disk.exists(folder),
              "a folder whose file a reader holds is removed whole once it lets go",
              "written " + reason(wrote) + ", reader " + held + " for 3 s, remove_tree " + reason(removed) +
                  " after " + took + ", folder there after: " + yes_no(disk.exists(folder)));
    }
    {
        // A holder that never lets go: the replace gives up, in bounded time, with
        // the system's reason, the record as it was and no temporary file left.
        const fs::path record = dir / "never-let-go";
        const auto wrote = write_new_file(record, "kept");
        const HANDLE holder = open_holder(record, false);
        const auto start = Clock::now();
        const auto replaced = disk.replace(record, "lost");
        const auto took = Clock::now() - start;
        if (holder != INVALID_HANDLE_VALUE) ::CloseHandle(holder);
        const auto left = leftovers(dir, "never-let-go");
        check(wrote && holder != INVALID_HANDLE_VALUE && !replaced && took < 60s && left.empty() &&
                  read_file_nofollow(record) == "kept",
              "a replace a holder never lets go of gives up, the record kept and no temporary file left",
              "written " + reason(wrote) + ", holder opened " + yes_no(holder != INVALID_HANDLE_VALUE) + ", replace " +
                  reason(replaced) + " after " + ms_since(start) + " (wanted a refusal within 60 s), " +
                  std::to_string(left.size()) + " temporary names left" + (left.empty() ? "" : " (" + left[0] + ")") +
                  ", reads back " + read_text(record));
    }
}

// A refusal that no holder's letting go ends is not waited out: Windows refuses
// a replace over a file marked read-only, and that refusal now fails at once,
// where it was tried again for ten seconds, leaving the file as it was and no
// temporary file behind. (Wine lets such a replace through: then it is done.)
void check_refusals_for_good(const fs::path& dir) {
    Disk& disk = system_disk();
    const fs::path marked = dir / "marked";
    const auto wrote = write_new_file(marked, "kept");
    const auto mark = set_permissions(marked, fs::perms::owner_read);
    const auto start = Clock::now();
    const auto replaced = disk.replace(marked, "lost");
    const auto took = Clock::now() - start;
    const auto unmark = set_permissions(marked, fs::perms::owner_read | fs::perms::owner_write);
    const auto left = leftovers(dir, "marked");
    const bool as_it_should = replaced ? read_file_nofollow(marked) == "lost" : read_file_nofollow(marked) == "kept";
    check(wrote && !mark && !unmark && took < 8s && left.empty() && as_it_should,
          std::string("a replace over a read-only file ") +
              (replaced ? "is let through (wine)" : "fails at once, the file kept and no temporary file left"),
          "written " + reason(wrote) + ", marked read-only: " + reason(mark) + ", replace " + reason(replaced) +
              " after " + ms_since(start) + " (wanted an answer within 8 s, not ten seconds of tries), " +
              std::to_string(left.size()) + " temporary names left, reads back " + read_text(marked) +
              ", unmarked: " + reason(unmark));
}

// Whose a file is, and which file an open handle holds.
void check_owner_and_identity(const fs::path& dir) {
    const fs::path file = dir / "owned";
    (void)write_new_file(file, "mine");
    const auto own_folder = foreign_write_problem(dir);
    const auto own_file = foreign_write_problem(file);
    check(!own_folder && !own_file, "our own folder and file are no other user's",
          "folder: " + own_folder.value_or("fit") + "; file: " + own_file.value_or("fit"));
    check(foreign_write_problem(dir / "missing").has_value(), "a path whose owner cannot be read is unfit",
          "a missing path was judged fit");

    // A database library opens by name and follows links: what it opened must be
    // told from what stands at the name afterwards.
    const fs::path db = dir / "held.db";
    (void)write_new_file(db, "first");
    const HANDLE held = ::CreateFileW(db.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool same = held != INVALID_HANDLE_VALUE && handle_is_file_at(held, db);
    const auto removed = remove_name(db);
    const auto rewrote = write_new_file(db, "second");
    const bool remade = !removed && rewrote.has_value();
    const bool other = held != INVALID_HANDLE_VALUE && handle_is_file_at(held, db);
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    check(same && remade && !other, "an opened file is told from another put at its name",
          "opened " + yes_no(held != INVALID_HANDLE_VALUE) + ", seen as the file at its name " + yes_no(same) +
              ", removed: " + reason(removed) + ", written anew: " + reason(rewrote) +
              ", then still seen as the file there " + yes_no(other));
}

// The state directory's file primitives: exclusive creation, emptying, appends,
// no-follow reads, creation times, the file lock, and links refused.
void check_files() {
    // Named outside ASCII, as a profile folder often is: every name made below it
    // must reach the same folder.
    const fs::path dir =
        fs::temp_directory_path() / path_from_utf8("quill-probe-\xC3\xA9-" + std::to_string(current_pid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const fs::path file = dir / "state";

    {
        const auto first = write_new_file(file, "first");
        const auto again = write_new_file(file, "again");
        check(first.has_value() && !again.has_value() && read_file_nofollow(file) == "first",
              "a new file is written once, never over an existing one",
              "first write " + reason(first) + ", second write " + reason(again) + ", reads back " + read_text(file));
    }
    {
        auto writer = NoFollowWriter::create_new(file, ec);
        check(ec == std::errc::file_exists, "create_new reports an existing name", "got " + reason(ec));
        writer = NoFollowWriter::create_truncate(file, ec);
        const auto opened = ec;
        const auto written = opened ? opened : writer.write("second");
        const auto closed = opened ? opened : writer.close();
        check(!opened && !written && !closed && read_file_nofollow(file) == "second",
              "create_truncate replaces the contents",
              "open: " + reason(opened) + ", write: " + reason(written) + ", close: " + reason(closed) +
                  ", reads back " + read_text(file));
    }
    {
        const bool a = append_nofollow(file, "+a");
        const bool b = append_nofollow(file, "+b");
        check(a && b && read_file_nofollow(file) == "second+a+b", "appends land at the end",
              "appended " + yes_no(a) + " and " + yes_no(b) + ", reads back " + read_text(file) +
                  ", wanted \"second+a+b\"");
    }
    {
        const auto touched = touch_file_nofollow(file);
        const auto size = fs::file_size(file, ec);
        check(touched.has_value() && !ec && size == 0, "touch empties the file",
              "touch " + reason(touched) + ", size then " + (ec ? ec.message() : std::to_string(size)));
    }
    {
        const auto missing = read_file_nofollow(dir / "missing");
        const auto folder = read_file_nofollow(dir);
        check(!missing.has_value() && !folder.has_value(), "a missing file or a folder is not read",
              "missing file read " + (missing ? shown(*missing) : "refused") + ", folder read " +
                  (folder ? shown(*folder) : "refused"));
    }
    {
        const auto born = file_creation_epoch(file);
        const auto now =
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
        check(born && *born > now - 600 && *born <= now + 5, "creation time is recent",
              (born ? "created at " + std::to_string(*born) : std::string("no creation time")) + ", now " +
                  std::to_string(now));
    }
    {
        const bool own_dir = is_own_plain_dir(dir);
        const bool own_file = is_own_plain_dir(file);
        const auto problem = private_dir_problem(dir);
        check(own_dir && !own_file && !problem, "a plain folder is ours",
              "folder ours " + yes_no(own_dir) + ", file taken for a folder " + yes_no(own_file) +
                  ", folder's problem: " + problem.value_or("none"));
    }
    {
        // The name's own kind, size and last write time, in the file clock's terms
        // (the standard library may round the time to whole seconds here).
        (void)append_nofollow(file, "12345");
        const auto entry = entry_at(file);
        const auto listed = fs::last_write_time(file, ec);
        const auto apart = entry ? entry->modified - listed : fs::file_time_type::duration::max();
        const auto apart_ms = std::chrono::duration_cast<std::chrono::milliseconds>(apart).count();
        check(entry && entry->kind == EntryKind::File && entry->size == 5 && !ec &&
                  std::chrono::abs(apart) < std::chrono::seconds(2),
              "stat tells a file's size and last write time",
              entry ? "kind " + std::to_string(static_cast<int>(entry->kind)) + " (file is " +
                          std::to_string(static_cast<int>(EntryKind::File)) + "), size " +
                          std::to_string(entry->size) + " (wanted 5), " + std::to_string(apart_ms) +
                          " ms from the listed time (" + reason(ec) + ")"
                    : entry.error());
        const auto folder = entry_at(dir);
        const auto missing = entry_at(dir / "missing" / "below");
        check(folder && folder->kind == EntryKind::Folder && missing && missing->kind == EntryKind::Missing,
              "stat tells a folder, and nothing at a name",
              "folder: " + (folder ? "kind " + std::to_string(static_cast<int>(folder->kind)) : folder.error()) +
                  ", nothing: " +
                  (missing ? "kind " + std::to_string(static_cast<int>(missing->kind)) : missing.error()) +
                  " (folder is " + std::to_string(static_cast<int>(EntryKind::Folder)) + ", missing " +
                  std::to_string(static_cast<int>(EntryKind::Missing)) + ")");
        (void)touch_file_nofollow(file);
    }
    {
        auto held = FileLock::acquire(dir / ".lock");
        const bool second = FileLock::try_acquire(dir / ".lock").has_value();
        check(held.has_value() && !second, "a held lock is not taken twice",
              held ? "taken a second time" : "not taken: " + held.error());
    }
    {
        const auto again = FileLock::try_acquire(dir / ".lock");
        check(again.has_value(), "a released lock is free again", "not taken: held, or its file cannot be opened");
    }
    {
        const auto asked = FileLock::held_by_another(dir / ".polls.lock");
        const bool made = fs::exists(dir / ".polls.lock");
        check(!asked && !made, "asking about a missing lock file creates nothing",
              std::string("answered ") + (asked ? (*asked ? "held" : "free") : "nothing") + ", file made " +
                  yes_no(made));
        auto first = FileLock::acquire_shared(dir / ".polls.lock");
        auto second = FileLock::acquire_shared(dir / ".polls.lock");
        const auto seen = FileLock::held_by_another(dir / ".polls.lock");
        const bool exclusive = FileLock::try_acquire(dir / ".polls.lock").has_value();
        check(first.has_value() && second.has_value() && seen == true && !exclusive,
              "shared holders hold the lock together, and are seen",
              "first " + reason(first) + ", second " + reason(second) + ", seen held " +
                  (seen ? yes_no(*seen) : "unknown") + ", taken exclusively besides " + yes_no(exclusive));
        first = std::unexpected(std::string("released"));
        second = std::unexpected(std::string("released"));
        const auto after = FileLock::held_by_another(dir / ".polls.lock");
        check(after == false, "and are no longer seen once released",
              "seen held " + (after ? yes_no(*after) : "unknown"));
    }

    {
        const auto asked = FileLock::mark_held(dir / ".marks", 12);
        const bool made = fs::exists(dir / ".marks");
        check(!asked && !made, "asking about a mark in a missing file creates nothing",
              std::string("answered ") + (asked ? (*asked ? "held" : "free") : "nothing") + ", file made " +
                  yes_no(made));
        auto twelve = FileLock::acquire_mark(dir / ".marks", 12);
        auto thirteen = FileLock::acquire_mark(dir / ".marks", 13);
        const auto seen12 = FileLock::mark_held(dir / ".marks", 12);
        const auto seen13 = FileLock::mark_held(dir / ".marks", 13);
        const auto seen14 = FileLock::mark_held(dir / ".marks", 14);
        check(twelve.has_value() && thirteen.has_value() && seen12 == true && seen13 == true && seen14 == false,
              "marks of different pids stand side by side, and each is seen",
              "12 " + reason(twelve) + ", 13 " + reason(thirteen) + ", seen 12 " +
                  (seen12 ? yes_no(*seen12) : "unknown") + ", 13 " + (seen13 ? yes_no(*seen13) : "unknown") +
                  ", 14 " + (seen14 ? yes_no(*seen14) : "unknown"));
        // Held by another (another handle here: Windows locks belong to a handle),
        // a mark is not waited for: taking it fails at once and says why.
        const auto asked_at = Clock::now();
        const auto again = FileLock::acquire_mark(dir / ".marks", 13);
        check(!again && again.error().find("locked over this process's mark") != std::string::npos &&
                  Clock::now() - asked_at < 5s,
              "a mark another holds is not waited for",
              (again ? std::string("taken") : "refused: " + again.error()) + " after " + ms_since(asked_at));
        twelve = std::unexpected(std::string("released"));
        const auto after12 = FileLock::mark_held(dir / ".marks", 12);
        const auto after13 = FileLock::mark_held(dir / ".marks", 13);
        check(after12 == false && after13 == true, "a mark let go is free, the others still held, asking took none",
              "seen 12 " + (after12 ? yes_no(*after12) : "unknown") + ", 13 " +
                  (after13 ? yes_no(*after13) : "unknown"));
    }

    fs::create_symlink(file, dir / "link", ec);
    if (ec) {
        std::printf("skip  links are refused (this system made no link: %s)\n", ec.message().c_str());
    } else {
        const auto read = read_file_nofollow(dir / "link");
        const bool appended = append_nofollow(dir / "link", "x");
        const auto touched = touch_file_nofollow(dir / "link");
        const auto size = fs::file_size(file, ec);
        check(!read.has_value() && !appended && !touched.has_value() && !ec && size == 0,
              "links are refused, their target untouched",
              "read " + (read ? shown(*read) : "refused") + ", append " + (appended ? "done" : "refused") +
                  ", touch " + (touched ? "done" : "refused") + ", target's size " +
                  (ec ? ec.message() : std::to_string(size)));
        const auto link = entry_at(dir / "link");
        check(link && link->kind == EntryKind::Link && link->size == 0, "stat tells the link, not its target",
              link ? "kind " + std::to_string(static_cast<int>(link->kind)) + " (link is " +
                         std::to_string(static_cast<int>(EntryKind::Link)) + "), size " + std::to_string(link->size)
                   : link.error());
    }
    // SQLite's own no-follow flag does nothing here: the database layer must refuse the link.
    {
        const fs::path db = dir / "spool.db";
        const auto made = quill::sqlite::Connection::open(db);
        const bool linked = ::CreateSymbolicLinkW((dir / "linked.db").c_str(), db.c_str(),
                                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
        if (!made) {
            check(false, "a linked database is refused", "the database was not created: " + made.error().message);
        } else if (!linked || !is_link(dir / "linked.db")) {
            // Wine makes a host link that it then follows and shows as the file itself.
            std::printf("skip  a linked database is refused (this system made no link it shows as one)\n");
        } else {
            const auto opened = quill::sqlite::Connection::open(dir / "linked.db");
            check(!opened.has_value() && !is_link(db), "a linked database is refused",
                  opened ? "the link was opened" : "the database itself became a link");
        }
    }
    // A folder removed whole takes a link inside it as the link, never what it
    // leads to; a rename moves the name.
    {
        Disk& disk = system_disk();
        const fs::path tree = dir / "tree", kept = dir / "kept";
        fs::create_directories(tree / "inner", ec);
        fs::create_directories(kept, ec);
        const bool wrote = write_new_file(tree / "inner" / "f", "x").has_value() &&
                           write_new_file(kept / "k", "mine").has_value();
        const bool linked = ::CreateSymbolicLinkW((tree / "to-kept").c_str(), kept.c_str(),
                                                  SYMBOLIC_LINK_FLAG_DIRECTORY |
                                                      SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
        // Wine may make a host link that it shows as a plain folder: not one to
        // test with, as nothing here could tell it from a folder of ours.
        if (linked && !is_link(tree / "to-kept")) (void)::RemoveDirectoryW((tree / "to-kept").c_str());
        const auto removed = disk.remove_tree(tree);
        check(wrote && removed && !disk.exists(tree) && disk.exists(kept / "k"),
              "a folder is removed whole, what a link in it leads to kept",
              "written " + yes_no(wrote) + ", remove_tree " + reason(removed) + ", folder there after " +
                  yes_no(disk.exists(tree)) + ", linked file kept " + yes_no(disk.exists(kept / "k")));
        const auto moved = disk.rename(kept / "k", kept / "moved");
        check(moved && !disk.exists(kept / "k") && read_file_nofollow(kept / "moved") == "mine",
              "a rename moves the name",
              "rename " + reason(moved) + ", old name there after " + yes_no(disk.exists(kept / "k")) +
                  ", new name reads " + read_text(kept / "moved"));
    }
    check(!owner_check_skipped(), "the state folder's owner is read", "the owner check was skipped");

    // A hook may be reading the nothing-waiting hint while a store removes it and
    // a reader writes it anew: the name must be free at once, though still open.
    {
        const fs::path hint = dir / ".nothing-waiting";
        const bool wrote = write_new_file(hint, "old").has_value();
        const HANDLE reader = open_holder(hint, true);
        const auto removed = remove_name(hint);
        const auto again = remove_name(hint);
        const auto remade = write_new_file(hint, "new");
        check(wrote && reader != INVALID_HANDLE_VALUE && !removed && !again && remade.has_value() &&
                  read_file_nofollow(hint) == "new",
              "a file held open is removed, removed again and made anew at once",
              "written " + yes_no(wrote) + ", reader opened " + yes_no(reader != INVALID_HANDLE_VALUE) +
                  ", remove: " + reason(removed) + ", again: " + reason(again) + ", made anew: " + reason(remade) +
                  ", reads back " + read_text(hint));
        char old[8] = {};
        DWORD got = 0;
        const bool read = reader != INVALID_HANDLE_VALUE && ::ReadFile(reader, old, sizeof old, &got, nullptr);
        check(read && got == 3 && std::string(old, got) == "old", "its holder still reads what it opened",
              read ? "read " + shown(std::string(old, got)) + ", wanted \"old\""
                   : "read failed (error " + std::to_string(::GetLastError()) + ")");
        if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
        const auto closed = remove_name(hint);
        const auto missing = remove_name(dir / "missing");
        check(!closed && !missing && !fs::exists(hint, ec), "a closed file is removed; a missing name is success",
              "remove: " + reason(closed) + ", of a missing name: " + reason(missing) + ", there after " +
                  yes_no(fs::exists(hint, ec)));
    }
    // The same through the spool: stores while a hook holds the hint never fail,
    // and the next reader that finds nothing waiting notes it again.
    {
        const quill::StateDir state = quill::StateDir::at(dir / "home");
        auto spool = quill::Spool::open(state, "alice");
        const auto noted_now = [&] {
            const auto noted = spool->note_nothing_waiting();
            return noted && *noted;
        };
        const bool noted = spool && noted_now();
        const fs::path hint = state.perch("alice") / ".nothing-waiting";
        const HANDLE reader = open_holder(hint, true);
        const auto first = spool ? spool->store("bob", "one") : quill::DbResult<void>();
        const auto second = spool ? spool->store("bob", "two") : quill::DbResult<void>();
        const bool drained = spool && spool->take_one(quill::Waiting::All) && spool->take_one(quill::Waiting::All);
        const bool again = drained && noted_now();
        if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
        check(noted && reader != INVALID_HANDLE_VALUE && first && second && again,
              "stores succeed while a hook holds the hint, which is noted again after",
              !spool ? "spool not opened: " + spool.error().message
                     : "noted first " + yes_no(noted) + ", hint held " + yes_no(reader != INVALID_HANDLE_VALUE) +
                           ", first store " + (first ? "done" : first.error().message) + ", second store " +
                           (second ? "done" : second.error().message) + ", both taken " + yes_no(drained) +
                           ", noted again " + yes_no(again));
    }
    check_replace_while_read(dir);
    check_waits_out_holders(dir);
    check_refusals_for_good(dir);
    check_owner_and_identity(dir);
    fs::remove_all(dir, ec);
}

// A host installed by npm is a batch script found through PATHEXT, and it runs
// through the command interpreter with each argument whole.
void check_batch_host() {
    const fs::path dir = fs::temp_directory_path() / ("quill-probe-host-" + std::to_string(current_pid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
        std::FILE* f = ::_wfopen((dir / "probe-host.cmd").c_str(), L"wb");
        if (f != nullptr) {
            std::fputs("@echo off\r\necho [%~1] [%~2]\r\nexit /b 3\r\n", f);
            std::fclose(f);
        }
    }
    const auto saved_path = get_env("PATH");
    set_env("PATH", dir.string() + ";" + saved_path.value_or(""));
    const auto found = find_program("probe-host");
    check(found && found->filename() == "probe-host.cmd", "a .cmd program is found through PATHEXT",
          found ? "found " + found->string() : "not found");
    RunOptions o;
    o.args = {"two words", "caf\xC3\xA9)"};
    auto start = Clock::now();
    const auto r = run_process("probe-host", o);
    check(r && r->exit_code == 3 && r->stdout_bytes.starts_with("[two words] [caf"),
          "a .cmd program runs with its arguments whole",
          described(r, start) + ", wanted exit 3 and stdout from \"[two words] [caf\"");
    o.args = {"100%"};
    start = Clock::now();
    const auto refused = run_process("probe-host", o);
    check(!refused && refused.error().find("percent") != std::string::npos,
          "an argument the interpreter would change is refused",
          refused ? "ran: " + described(refused, start) : "refused, but not for its percent sign: " + refused.error());
    if (saved_path) set_env("PATH", *saved_path);
    fs::remove_all(dir, ec);
}

void check_socket_ends() {
    auto pair = TcpStream::loopback_pair();
    if (!pair) {
        check(false, "loopback pair", pair.error().message);
        return;
    }
    const auto client_local = pair->first.local_address();
    const auto server_peer = pair->second.peer_address();
    check(client_local && server_peer && client_local->host == server_peer->host &&
              client_local->port == server_peer->port,
          "both ends of a connection are named",
          "client's own address " +
              (client_local ? client_local->host + ":" + std::to_string(client_local->port) : "unknown") +
              ", server's peer " +
              (server_peer ? server_peer->host + ":" + std::to_string(server_peer->port) : "unknown"));
    // A clean close reads as the end. A reset should read as a reset; wine turns
    // it into a clean close, which is why no verdict between sender and listener
    // rests on telling the two apart (only senders from before the offer do).
    for (const bool graceful : {true, false}) {
        auto ends = TcpStream::loopback_pair();
        if (!ends) {
            check(false, "loopback pair", ends.error().message);
            continue;
        }
        ends->second.arm_reset_on_close();
        graceful ? ends->second.close_graceful() : ends->second.close_reset();
        // A bound for a loaded machine, not a pause: the close is read at once.
        ends->first.set_deadline(Clock::now() + 60s);
        const auto start = Clock::now();
        char byte = 0;
        const auto n = ends->first.read_some(&byte, 1);
        const std::string got = n ? "read " + std::to_string(*n) + " bytes" : "read failed: " + n.error().message;
        if (graceful)
            check(n && *n == 0, "a clean close reads as the end", got + " after " + ms_since(start));
        else if (n)
            std::printf("skip  a reset reads as a reset (this system reads it as a clean close)\n");
        else
            check(true, "a reset reads as a reset", got);
    }
    // Timed: every message over TCP waits for this check.
    for (int round = 0; round < 2; ++round) {
        const auto start = Clock::now();
        const bool ours = peer_is_own_user(*pair->second.local_address(), *server_peer);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
        check(ours, "a connection of ours is accepted (" + std::to_string(ms.count()) + " ms)",
              "judged another user's after " + std::to_string(ms.count()) + " ms");
    }
}

// Runs, time limits, the caller's group, detached children and the kills that
// may reach them.
void check_processes(const fs::path& self) {
    {
        RunOptions o;
        o.args = {"args", "plain", "two words", "", "quote\"d", "trail\\", "caf\xC3\xA9"};
        const auto start = Clock::now();
        const auto r = run_process(self, o);
        const std::string want = "[plain]\n[two words]\n[]\n[quote\"d]\n[trail\\]\n[caf\xC3\xA9]\n";
        check(r && r->exit_code == 0 && r->stdout_bytes == want, "arguments arrive unchanged",
              described(r, start) + "; wanted exit 0, stdout " + shown(want));
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdin_from = StdinFrom::Text;
        o.stdin_text = std::string(200'000, 'x') + "end";
        const auto start = Clock::now();
        const auto r = run_process(self, o);
        const bool same = r && r->stdout_bytes == o.stdin_text;
        check(r && r->exit_code == 7 && same && r->stderr_bytes == "to stderr" && !r->timed_out,
              "stdin text in, both outputs captured, exit code",
              described(r, start) + "; wanted exit 7, stdout the " + std::to_string(o.stdin_text.size()) +
                  " bytes sent (the same: " + yes_no(same) + "), stderr \"to stderr\"");
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdout_to = OutputTo::Discard;
        o.stderr_to = OutputTo::Discard;
        const auto start = Clock::now();
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes.empty(), "discarded outputs, stdin from NUL",
              described(r, start) + "; wanted exit 7, nothing captured");
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.time_limit = 500ms;
        const auto start = Clock::now();
        const auto r = run_process(self, o);
        const auto took = Clock::now() - start;
        // The child sleeps two minutes: well under that, the limit ended it.
        check(r && r->timed_out && took < 60s, "the time limit ends the child",
              described(r, start) + "; wanted timed out, within 60 s");
    }
    {
        const auto start = Clock::now();
        const auto r = run_process("no-such-program-here", {});
        check(!r, "a missing program is an error", described(r, start));
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdin_from = StdinFrom::Text;
        o.stdin_text = "in the caller's group";
        o.own_group = false;
        const auto start = Clock::now();
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes == o.stdin_text, "a child in the caller's group",
              described(r, start) + "; wanted exit 7, stdout " + shown(o.stdin_text));
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.detached = true;
        auto start = Clock::now();
        const auto started = run_process(self, o);
        const std::uint32_t pid = started ? started->pid : 0;
        if (started) detached_children.push_back(pid);
        const std::string which = "pid " + std::to_string(pid);
        check(started && is_process_alive(pid), "detached child runs",
              started ? which + " not alive" : described(started, start));
        if (started) {
            check(is_own_program(pid), "a copy of this program is ours", which + " not seen as this program");
            // A process just created may not have its command line in place yet.
            std::string read_back = "nothing read";
            start = Clock::now();
            check(eventually([&] {
                      const auto child_args = process_arguments(pid);
                      if (!child_args) return false;
                      read_back = std::to_string(child_args->size()) + " arguments";
                      for (const auto& a : *child_args) read_back += " " + shown(a);
                      return child_args->size() == 2 && (*child_args)[1] == "sleep";
                  }),
                  "another process's arguments are read back",
                  "last read " + read_back + " after " + ms_since(start) + ", wanted 2 ending in \"sleep\"");
            const bool self_ours = is_own_program(current_pid());
            const bool self_killed = !self_ours && kill_own_program(current_pid());
            check(!self_ours && !self_killed, "never this process",
                  "this process taken for a child " + yes_no(self_ours) + ", kill sent to it " + yes_no(self_killed));
            check(kill_own_program(pid), "kill_own_program ends it", "no kill sent to " + which);
            start = Clock::now();
            check(eventually([&] { return !is_process_alive(pid); }), "and it is gone",
                  which + " still alive after " + ms_since(start));
            check(!kill_own_program(pid), "a gone process is not killed again", "a kill was sent to " + which);
        }
        start = Clock::now();
        const auto again = run_process(self, o);
        const std::uint32_t other = again ? again->pid : 0;
        if (again) detached_children.push_back(other);
        check(again.has_value(), "another detached child starts", described(again, start));
        if (again) {
            const std::string other_pid = "pid " + std::to_string(other);
            const auto spared = end_own_program_if(other, 1s, [] { return false; });
            check(spared == EndOutcome::NotOurs && is_process_alive(other), "a process not confirmed is not ended",
                  "outcome " + std::to_string(static_cast<int>(spared)) + " (not ours is " +
                      std::to_string(static_cast<int>(EndOutcome::NotOurs)) + "), " + other_pid + " alive " +
                      yes_no(is_process_alive(other)));
            start = Clock::now();
            const auto ended = end_own_program_if(other, 1s, [] { return true; });
            check(ended == EndOutcome::Forced && !is_process_alive(other),
                  "end_own_program_if ends it at once and waits until it is gone",
                  "outcome " + std::to_string(static_cast<int>(ended)) + " (forced is " +
                      std::to_string(static_cast<int>(EndOutcome::Forced)) + ") after " + ms_since(start) + ", " +
                      other_pid + " alive " + yes_no(is_process_alive(other)));
        }
    }
    {
        // A process of ours that listens for requests is asked to end, as SIGTERM
        // asks on POSIX, and ends its own way (a poll then prints or stores the
        // message it holds); ended at once, it would lose what it holds.
        RunOptions o;
        o.args = {"await-end"};
        o.detached = true;
        auto start = Clock::now();
        const auto started = run_process(self, o);
        const std::uint32_t pid = started ? started->pid : 0;
        if (started) detached_children.push_back(pid);
        check(started.has_value(), "a child that awaits a request starts", described(started, start));
        if (started) {
            const std::string which = "pid " + std::to_string(pid);
            HANDLE h = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | SYNCHRONIZE, FALSE, pid);
            start = Clock::now();
            const bool listening = eventually([&] {
                HANDLE e = ::OpenEventW(SYNCHRONIZE, FALSE, win32::end_request_name(pid).c_str());
                if (e != nullptr) ::CloseHandle(e);
                return e != nullptr;
            });
            check(listening, "it makes its end-request event", "none named for " + which + " after " + ms_since(start));
            start = Clock::now();
            const auto ended = end_own_program_if(pid, 60s, [] { return true; });
            DWORD code = 0;
            const bool gone = h != nullptr && ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0 && ::GetExitCodeProcess(h, &code);
            check(ended == EndOutcome::Ended && gone && code == 143,
                  "end_own_program_if asks it, and it ends by itself",
                  "outcome " + std::to_string(static_cast<int>(ended)) + " (ended by itself is " +
                      std::to_string(static_cast<int>(EndOutcome::Ended)) + ") after " + ms_since(start) + ", " +
                      which + (gone ? " gone with exit code " + std::to_string(code) + " (wanted 143)" : " not gone"));
            if (h != nullptr) ::CloseHandle(h);
        }
    }
    {
        // A process's start on the wall clock, against the times of files written
        // before and after it started: a stop tells the process a record names
        // from a later holder of its pid by these.
        const fs::path dir = fs::temp_directory_path() / ("quill-probe-start-" + std::to_string(current_pid()));
        std::error_code ec;
        fs::create_directories(dir, ec);
        // Read as the state directory's files are (std::filesystem here keeps whole seconds only).
        const auto written = [&](const char* name) {
            (void)write_new_file(dir / name, "x");
            const auto entry = entry_at(dir / name);
            return std::chrono::time_point_cast<std::chrono::system_clock::duration>(
                std::chrono::file_clock::to_sys(entry ? entry->modified : fs::file_time_type{}));
        };
        const auto before = written("before");
        eventually([&] { return std::chrono::system_clock::now() > before + 300ms; });
        RunOptions o;
        o.args = {"sleep"};
        o.detached = true;
        const auto started = run_process(self, o);
        const auto after = written("after");
        if (started) detached_children.push_back(started->pid);
        const auto ms = [](std::chrono::system_clock::duration d) {
            return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
        };
        const auto slack = start_time_slack();
        bool between = false;
        std::string detail = "no start read";
        if (const auto at = started ? process_started_at(started->pid) : std::nullopt; at.has_value()) {
            const auto start = *at;
            between = start > before + slack && start <= after + slack;
            detail = "started " + ms(start - before) + " after the first file, " + ms(after - start) + " before the second";
        }
        check(between, "a process's start falls between files written around it", detail);
        if (started) kill_own_program(started->pid);
        fs::remove_all(dir, ec);
    }
    {
        // A process whose end-request event another process made first takes no
        // request: it says so once, and a stop ends it at once after its grace.
        // Started suspended, so that the event is made here before it looks.
        const fs::path said = fs::temp_directory_path() / ("quill-probe-taken-" + std::to_string(current_pid()) + ".err");
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE err = ::CreateFileW(said.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                                   CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        STARTUPINFOW si{};
        si.cb = sizeof si;
        si.dwFlags = STARTF_USESTDHANDLES;
        si.hStdInput = nullptr;
        si.hStdOutput = err;
        si.hStdError = err;
        PROCESS_INFORMATION pi{};
        std::wstring line = L"\"" + self.wstring() + L"\" await-end";
        const bool created = err != INVALID_HANDLE_VALUE &&
                             ::CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED | CREATE_NO_WINDOW,
                                              nullptr, nullptr, &si, &pi) != 0;
        if (err != INVALID_HANDLE_VALUE) ::CloseHandle(err);
        check(created, "a child started suspended", "CreateProcessW failed: " + std::to_string(::GetLastError()));
        if (created) {
            const std::uint32_t pid = pi.dwProcessId;
            detached_children.push_back(pid);
            HANDLE taken = ::CreateEventW(nullptr, TRUE, FALSE, win32::end_request_name(pid).c_str());
            ::ResumeThread(pi.hThread);
            const auto text = [&] {
                const auto read = read_file_nofollow(said);
                return read ? *read : std::string();
            };
            const std::string wanted = "takes no request to end: another process made its end-request event first";
            auto start = Clock::now();
            check(eventually([&] { return text().find(wanted) != std::string::npos; }), "it says it takes no request",
                  "it said " + shown(text()) + " after " + ms_since(start));
            start = Clock::now();
            const auto ended = end_own_program_if(pid, 1s, [] { return true; });
            DWORD code = 0;
            const bool gone = ::WaitForSingleObject(pi.hProcess, 0) == WAIT_OBJECT_0 && ::GetExitCodeProcess(pi.hProcess, &code);
            const std::string all = text();
            std::size_t times = 0;
            for (auto at = all.find(wanted); at != std::string::npos; at = all.find(wanted, at + 1)) ++times;
            check(ended == EndOutcome::Forced && gone && times == 1, "once, and it is ended after the grace",
                  "outcome " + std::to_string(static_cast<int>(ended)) + " (forced is " +
                      std::to_string(static_cast<int>(EndOutcome::Forced)) + ") after " + ms_since(start) +
                      ", gone " + yes_no(gone) + ", said " + std::to_string(times) + " times: " + shown(all));
            if (taken != nullptr) ::CloseHandle(taken);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
        }
        std::error_code ec;
        fs::remove(said, ec);
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.detached = true;
        auto start = Clock::now();
        const auto started = run_process(self, o);
        const std::uint32_t pid = started ? started->pid : 0;
        if (started) detached_children.push_back(pid);
        const std::string which = "pid " + std::to_string(pid);
        check(started && is_process_alive(pid), "a second detached child runs",
              started ? which + " not alive" : described(started, start));
        if (started) {
            const bool spared = !kill_process_if(pid, KillMode::Force, [] { return false; });
            check(spared && is_process_alive(pid), "kill_process_if spares a process the check refuses",
                  "kill sent " + yes_no(!spared) + ", " + which + " alive " + yes_no(is_process_alive(pid)));
            check(!kill_process_if(current_pid(), KillMode::Force, [] { return true; }), "nor ever this process",
                  "a kill was sent to this process");
            check(kill_process_if(pid, KillMode::Force, [] { return true; }), "kill_process_if ends one it confirms",
                  "no kill sent to " + which);
            start = Clock::now();
            check(eventually([&] { return !is_process_alive(pid); }), "and that one is gone",
                  which + " still alive after " + ms_since(start));
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = start_process(argc, argv);
    if (args.size() > 1) return child(args);
    const auto self = own_executable();

    check_processes(self);
    {
        set_env("Quill_Probe_Name", "1");
        const auto env = environment_with({{"QUILL_PROBE_NAME", "2"}}, {"quill_probe_gone"});
        int seen = 0;
        std::string names;
        for (const auto& [k, v] : env)
            if (k == "QUILL_PROBE_NAME" || k == "Quill_Probe_Name") {
                seen += v == "2" ? 1 : 10;
                names += " " + k + "=" + v;
            }
        check(seen == 1, "environment names ignore case", "wanted only QUILL_PROBE_NAME=2, got" + names);
        const auto got = get_env("quill_probe_name");
        check(got == "1", "get_env ignores case", got ? "got " + shown(*got) : "got nothing");
    }
    {
        const auto table = snapshot_ancestry(current_pid());
        check(table && table->contains(current_pid()), "the ancestry snapshot holds this process",
              table ? std::to_string(table->size()) + " processes, this one not among them" : "no snapshot taken");
    }
    check_files();
    check_batch_host();
    check_socket_ends();
    end_detached_children();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
