// The Win32 process layer checked from inside Windows (run under wine by
// tests/windows/smoke): time-limited runs with each kind of stream, argument
// quoting as a child reads it back, the own-program guard on kills, and the
// environment's case-insensitive names, the state directory's file primitives
// (a removal the file's reader does not hold up among them)
// and the two ends of a loopback connection. The probe is also its own child program.
#include <windows.h>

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
#include "platform/startup.h"

namespace {

using namespace quill::platform;
using namespace std::chrono_literals;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& name, const std::string& detail = "") {
    (ok ? passed : failed) += 1;
    const bool explain = !ok && !detail.empty();
    std::printf("%s  %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), explain ? ": " : "", explain ? detail.c_str() : "");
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
    return 2;
}

template <class F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

// A record is replaced whole while other processes read it (`list` in a loop
// while `setup` rewrites a perch record): every reader opens with delete
// sharing, and the replace must not fail for them.
void check_replace_while_read(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    Disk& disk = system_disk();
    const fs::path record = dir / "info.json";
    const auto read_back = [&] { return read_file_nofollow(record).value_or("(unreadable)"); };
    {
        const bool wrote = write_new_file(record, "old").has_value();
        const HANDLE reader = ::CreateFileW(record.c_str(), GENERIC_READ,
                                            FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        // The reader lets go a moment later, as a listing does.
        std::thread release([&] {
            std::this_thread::sleep_for(150ms);
            if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
        });
        const auto replaced = disk.replace(record, "new");
        release.join();
        check(wrote && reader != INVALID_HANDLE_VALUE && replaced && read_back() == "new",
              "a record held open by a reader is replaced", replaced ? read_back() : replaced.error().message);
    }
    {
        // A reader reading it over and over, as `list` run in a loop does.
        std::atomic<bool> done{false};
        std::thread reader([&] {
            while (!done) {
                (void)read_file_nofollow(record);
                std::this_thread::sleep_for(5ms);
            }
        });
        int failures = 0;
        std::string first_failure;
        for (int round = 0; round < 60; ++round) {
            const auto replaced = disk.replace(record, "round " + std::to_string(round));
            if (!replaced && failures++ == 0) first_failure = replaced.error().message;
        }
        done = true;
        reader.join();
        check(failures == 0 && read_back() == "round 59", "a record read in a loop is replaced every time",
              std::to_string(failures) + " of 60 failed: " + first_failure);
    }
}

// Whose a file is, and which file an open handle holds.
void check_owner_and_identity(const std::filesystem::path& dir) {
    namespace fs = std::filesystem;
    const fs::path file = dir / "owned";
    (void)write_new_file(file, "mine");
    const auto own_folder = foreign_write_problem(dir);
    const auto own_file = foreign_write_problem(file);
    check(!own_folder && !own_file, "our own folder and file are no other user's",
          own_folder.value_or(own_file.value_or("")));
    check(foreign_write_problem(dir / "missing").has_value(), "a path whose owner cannot be read is unfit");

    // A database library opens by name and follows links: what it opened must be
    // told from what stands at the name afterwards.
    const fs::path db = dir / "held.db";
    (void)write_new_file(db, "first");
    const HANDLE held = ::CreateFileW(db.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    const bool same = held != INVALID_HANDLE_VALUE && handle_is_file_at(held, db);
    const bool remade = !remove_name(db) && write_new_file(db, "second").has_value();
    const bool other = held != INVALID_HANDLE_VALUE && handle_is_file_at(held, db);
    if (held != INVALID_HANDLE_VALUE) ::CloseHandle(held);
    check(same && remade && !other, "an opened file is told from another put at its name");
}

// The state directory's file primitives: exclusive creation, emptying, appends,
// no-follow reads, creation times, the file lock, and links refused.
void check_files() {
    namespace fs = std::filesystem;
    // Named outside ASCII, as a profile folder often is: every name made below it
    // must reach the same folder.
    const fs::path dir =
        fs::temp_directory_path() / path_from_utf8("quill-probe-\xC3\xA9-" + std::to_string(current_pid()));
    std::error_code ec;
    fs::remove_all(dir, ec);
    fs::create_directories(dir, ec);
    const fs::path file = dir / "state";

    check(write_new_file(file, "first").has_value() && !write_new_file(file, "again").has_value() &&
              read_file_nofollow(file) == std::expected<std::string, std::string>("first"),
          "a new file is written once, never over an existing one");
    {
        auto writer = NoFollowWriter::create_new(file, ec);
        check(ec == std::errc::file_exists, "create_new reports an existing name", ec.message());
        writer = NoFollowWriter::create_truncate(file, ec);
        const bool wrote = !ec && !writer.write("second") && !writer.close();
        check(wrote && read_file_nofollow(file) == std::expected<std::string, std::string>("second"),
              "create_truncate replaces the contents", ec.message());
    }
    check(append_nofollow(file, "+a") && append_nofollow(file, "+b") &&
              read_file_nofollow(file) == std::expected<std::string, std::string>("second+a+b"),
          "appends land at the end");
    check(touch_file_nofollow(file).has_value() && fs::file_size(file, ec) == 0, "touch empties the file");
    check(!read_file_nofollow(dir / "missing").has_value() && !read_file_nofollow(dir).has_value(),
          "a missing file or a folder is not read");
    const auto born = file_creation_epoch(file);
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
    check(born && *born > now.count() - 600 && *born <= now.count() + 5, "creation time is recent");
    check(is_own_plain_dir(dir) && !is_own_plain_dir(file) && !private_dir_problem(dir), "a plain folder is ours");
    {
        // The name's own kind, size and last write time, in the file clock's terms
        // (the standard library may round the time to whole seconds here).
        (void)append_nofollow(file, "12345");
        const auto entry = entry_at(file);
        const auto listed = fs::last_write_time(file, ec);
        const auto apart = entry ? entry->modified - listed : fs::file_time_type::duration::max();
        check(entry && entry->kind == EntryKind::File && entry->size == 5 && !ec &&
                  std::chrono::abs(apart) < std::chrono::seconds(2),
              "stat tells a file's size and last write time", entry ? "" : entry.error());
        const auto folder = entry_at(dir);
        const auto missing = entry_at(dir / "missing" / "below");
        check(folder && folder->kind == EntryKind::Folder && missing && missing->kind == EntryKind::Missing,
              "stat tells a folder, and nothing at a name");
        (void)touch_file_nofollow(file);
    }
    {
        auto held = FileLock::acquire(dir / ".lock");
        check(held.has_value() && !FileLock::try_acquire(dir / ".lock"), "a held lock is not taken twice",
              held ? "" : held.error());
    }
    check(FileLock::try_acquire(dir / ".lock").has_value(), "a released lock is free again");
    {
        check(!FileLock::held_by_another(dir / ".polls.lock") && !fs::exists(dir / ".polls.lock"),
              "asking about a missing lock file creates nothing");
        auto first = FileLock::acquire_shared(dir / ".polls.lock");
        auto second = FileLock::acquire_shared(dir / ".polls.lock");
        check(first.has_value() && second.has_value() && FileLock::held_by_another(dir / ".polls.lock") == true &&
                  !FileLock::try_acquire(dir / ".polls.lock"),
              "shared holders hold the lock together, and are seen");
        first = std::unexpected(std::string("released"));
        second = std::unexpected(std::string("released"));
        check(FileLock::held_by_another(dir / ".polls.lock") == false, "and are no longer seen once released");
    }

    fs::create_symlink(file, dir / "link", ec);
    if (ec) {
        std::printf("skip  links are refused (this system made no link: %s)\n", ec.message().c_str());
    } else {
        check(!read_file_nofollow(dir / "link").has_value() && !append_nofollow(dir / "link", "x") &&
                  !touch_file_nofollow(dir / "link").has_value() && fs::file_size(file, ec) == 0,
              "links are refused, their target untouched");
        const auto link = entry_at(dir / "link");
        check(link && link->kind == EntryKind::Link && link->size == 0, "stat tells the link, not its target");
    }
    // SQLite's own no-follow flag does nothing here: the database layer must refuse the link.
    {
        const fs::path db = dir / "spool.db";
        const bool made = quill::sqlite::Connection::open(db).has_value();
        const bool linked = ::CreateSymbolicLinkW((dir / "linked.db").c_str(), db.c_str(),
                                                  SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE) != 0;
        if (!made) {
            check(false, "a linked database is refused", "the database was not created");
        } else if (!linked || !is_link(dir / "linked.db")) {
            // Wine makes a host link that it then follows and shows as the file itself.
            std::printf("skip  a linked database is refused (this system made no link it shows as one)\n");
        } else {
            const auto opened = quill::sqlite::Connection::open(dir / "linked.db");
            check(!opened.has_value() && !is_link(db), "a linked database is refused");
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
        const bool removed = disk.remove_tree(tree).has_value();
        check(wrote && removed && !disk.exists(tree) && disk.exists(kept / "k"),
              "a folder is removed whole, what a link in it leads to kept");
        check(disk.rename(kept / "k", kept / "moved").has_value() && !disk.exists(kept / "k") &&
                  read_file_nofollow(kept / "moved") == std::expected<std::string, std::string>("mine"),
              "a rename moves the name");
    }
    check(!owner_check_skipped(), "the state folder's owner is read");

    // A hook may be reading the nothing-waiting hint while a store removes it and
    // a reader writes it anew: the name must be free at once, though still open.
    {
        const fs::path hint = dir / ".nothing-waiting";
        const bool wrote = write_new_file(hint, "old").has_value();
        const HANDLE reader = ::CreateFileW(hint.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const auto removed = remove_name(hint);
        const auto again = remove_name(hint);
        const auto remade = write_new_file(hint, "new");
        check(wrote && reader != INVALID_HANDLE_VALUE && !removed && !again && remade.has_value() &&
                  read_file_nofollow(hint) == std::expected<std::string, std::string>("new"),
              "a file held open is removed, removed again and made anew at once",
              removed ? removed.message() : again ? again.message() : remade ? "" : remade.error());
        char old[8] = {};
        DWORD got = 0;
        check(reader != INVALID_HANDLE_VALUE && ::ReadFile(reader, old, sizeof old, &got, nullptr) && got == 3 &&
                  std::string(old, got) == "old",
              "its holder still reads what it opened");
        if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
        check(!remove_name(hint) && !remove_name(dir / "missing") && !fs::exists(hint, ec),
              "a closed file is removed; a missing name is success");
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
        const HANDLE reader = ::CreateFileW(hint.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                            nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
        const auto first = spool ? spool->store("bob", "one") : quill::DbResult<void>();
        const auto second = spool ? spool->store("bob", "two") : quill::DbResult<void>();
        const bool drained = spool && spool->take_one(quill::Waiting::All) && spool->take_one(quill::Waiting::All);
        const bool again = drained && noted_now();
        if (reader != INVALID_HANDLE_VALUE) ::CloseHandle(reader);
        check(noted && reader != INVALID_HANDLE_VALUE && first && second && again,
              "stores succeed while a hook holds the hint, which is noted again after",
              !spool ? spool.error().message : !first ? first.error().message : !second ? second.error().message : "");
    }
    check_replace_while_read(dir);
    check_owner_and_identity(dir);
    fs::remove_all(dir, ec);
}

// A host installed by npm is a batch script found through PATHEXT, and it runs
// through the command interpreter with each argument whole.
void check_batch_host() {
    namespace fs = std::filesystem;
    const fs::path dir = fs::temp_directory_path() / ("quill-probe-host-" + std::to_string(current_pid()));
    std::error_code ec;
    fs::create_directories(dir, ec);
    {
        std::FILE* f = ::_wfopen((dir / "probe-host.cmd").c_str(), L"wb");
        std::fputs("@echo off\r\necho [%~1] [%~2]\r\nexit /b 3\r\n", f);
        std::fclose(f);
    }
    const auto saved_path = get_env("PATH");
    set_env("PATH", dir.string() + ";" + saved_path.value_or(""));
    const auto found = find_program("probe-host");
    check(found && found->filename() == "probe-host.cmd", "a .cmd program is found through PATHEXT",
          found ? found->string() : "not found");
    RunOptions o;
    o.args = {"two words", "caf\xC3\xA9)"};
    const auto r = run_process("probe-host", o);
    check(r && r->exit_code == 3 && r->stdout_bytes.starts_with("[two words] [caf"),
          "a .cmd program runs with its arguments whole", r ? r->stdout_bytes : r.error());
    o.args = {"100%"};
    const auto refused = run_process("probe-host", o);
    check(!refused && refused.error().find("percent") != std::string::npos,
          "an argument the interpreter would change is refused", refused ? "ran" : refused.error());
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
          "both ends of a connection are named");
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
        ends->first.set_deadline(std::chrono::steady_clock::now() + 5s);
        char byte = 0;
        const auto n = ends->first.read_some(&byte, 1);
        if (graceful)
            check(n && *n == 0, "a clean close reads as the end");
        else if (n)
            std::printf("skip  a reset reads as a reset (this system reads it as a clean close)\n");
        else
            check(true, "a reset reads as a reset");
    }
    // Timed: every message over TCP waits for this check.
    for (int round = 0; round < 2; ++round) {
        const auto start = std::chrono::steady_clock::now();
        const bool ours = peer_is_own_user(*pair->second.local_address(), *server_peer);
        const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
        check(ours, "a connection of ours is accepted (" + std::to_string(ms.count()) + " ms)");
    }
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = start_process(argc, argv);
    if (args.size() > 1) return child(args);
    const auto self = own_executable();

    {
        RunOptions o;
        o.args = {"args", "plain", "two words", "", "quote\"d", "trail\\", "caf\xC3\xA9"};
        const auto r = run_process(self, o);
        const std::string want = "[plain]\n[two words]\n[]\n[quote\"d]\n[trail\\]\n[caf\xC3\xA9]\n";
        check(r && r->exit_code == 0 && r->stdout_bytes == want, "arguments arrive unchanged",
              r ? r->stdout_bytes : r.error());
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdin_from = StdinFrom::Text;
        o.stdin_text = std::string(200'000, 'x') + "end";
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes == o.stdin_text && r->stderr_bytes == "to stderr" &&
                  !r->timed_out,
              "stdin text in, both outputs captured, exit code", r ? std::to_string(r->exit_code) : r.error());
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdout_to = OutputTo::Discard;
        o.stderr_to = OutputTo::Discard;
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes.empty(), "discarded outputs, stdin from NUL");
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.time_limit = 500ms;
        const auto start = std::chrono::steady_clock::now();
        const auto r = run_process(self, o);
        const auto took = std::chrono::steady_clock::now() - start;
        check(r && r->timed_out && took < 15s, "the time limit ends the child");
    }
    {
        const auto r = run_process("no-such-program-here", {});
        check(!r, "a missing program is an error", r ? "started" : r.error());
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdin_from = StdinFrom::Text;
        o.stdin_text = "in the caller's group";
        o.own_group = false;
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes == o.stdin_text, "a child in the caller's group");
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.detached = true;
        const auto started = run_process(self, o);
        const std::uint32_t pid = started ? started->pid : 0;
        check(started && is_process_alive(pid), "detached child runs");
        if (started) {
            check(is_own_program(pid), "a copy of this program is ours");
            // A process just created may not have its command line in place yet.
            check(eventually([&] {
                      const auto child_args = process_arguments(pid);
                      return child_args && child_args->size() == 2 && (*child_args)[1] == "sleep";
                  }),
                  "another process's arguments are read back");
            check(!is_own_program(current_pid()) && !kill_own_program(current_pid()), "never this process");
            check(kill_own_program(pid), "kill_own_program ends it");
            check(eventually([&] { return !is_process_alive(pid); }), "and it is gone");
            check(!kill_own_program(pid), "a gone process is not killed again");
        }
        const auto again = run_process(self, o);
        const std::uint32_t other = again ? again->pid : 0;
        if (again) {
            check(end_own_program_if(other, 1s, [] { return false; }) == EndOutcome::NotOurs && is_process_alive(other),
                  "a process not confirmed is not ended");
            check(end_own_program_if(other, 1s, [] { return true; }) == EndOutcome::Forced && !is_process_alive(other),
                  "end_own_program_if ends it at once and waits until it is gone");
        }
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.detached = true;
        const auto started = run_process(self, o);
        const std::uint32_t pid = started ? started->pid : 0;
        check(started && is_process_alive(pid), "a second detached child runs");
        if (started) {
            check(!kill_process_if(pid, KillMode::Force, [] { return false; }) && is_process_alive(pid),
                  "kill_process_if spares a process the check refuses");
            check(!kill_process_if(current_pid(), KillMode::Force, [] { return true; }), "nor ever this process");
            check(kill_process_if(pid, KillMode::Force, [] { return true; }), "kill_process_if ends one it confirms");
            check(eventually([&] { return !is_process_alive(pid); }), "and that one is gone");
        }
    }
    {
        set_env("Quill_Probe_Name", "1");
        const auto env = environment_with({{"QUILL_PROBE_NAME", "2"}}, {"quill_probe_gone"});
        int seen = 0;
        for (const auto& [k, v] : env)
            if (k == "QUILL_PROBE_NAME" || k == "Quill_Probe_Name") seen += v == "2" ? 1 : 10;
        check(seen == 1, "environment names ignore case");
        check(get_env("quill_probe_name") == "1", "get_env ignores case");
    }
    {
        const auto table = snapshot_ancestry(current_pid());
        check(table && table->contains(current_pid()), "the ancestry snapshot holds this process");
    }
    check_files();
    check_batch_host();
    check_socket_ends();
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
