// doctor, list-working and gsd-setup through the real binary.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <set>
#include <sstream>
#include <vector>

#include "common/state_dir.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "live/spine/wrapper_pid.h"
#include "platform/env.h"
#include "platform/process_args.h"
#include "support/build_version.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/stream_process.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using test::spit;

// Far above any pid the system hands out: a process that is surely not running.
constexpr std::uint32_t kDeadPid = 2147483646u;

class DoctorE2E : public test::FreshHome {
protected:
    static void perch(const std::string& id, PidValue pid, bool ready, PerchState state = PerchState::Listener,
                      std::optional<std::uint32_t> parent = std::nullopt) {
        auto info = InfoJson::make(id, "listen", 0, "", state, parent, std::nullopt);
        info.pid = std::move(pid);
        fs::create_directories(test::scratch_state().perch(id));
        ASSERT_TRUE(write_info_file(platform::system_disk(), test::scratch_state().info_file(id), info));
        if (ready) spit(test::scratch_state().ready_file(id), "");
    }
    // A PATH whose first folder holds executables `claude` and `git` (never run), so
    // the result does not depend on what this machine has installed.
    std::vector<std::pair<std::string, std::string>> with_claude() const {
        const auto bin = root() / "bin";
        for (const char* name : {"claude", "git"}) {
            spit(bin / name, "#!/bin/sh\nexit 0\n");
            fs::permissions(bin / name, fs::perms::owner_all);
        }
        return {{"PATH", bin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")}};
    }
    static bool has_line(const std::string& out, const std::string& start, const std::string& part) {
        std::size_t at = 0;
        while (at < out.size()) {
            const auto end = out.find('\n', at);
            const auto line = out.substr(at, end - at);
            if (line.starts_with(start) && line.find(part) != std::string::npos) return true;
            if (end == std::string::npos) break;
            at = end + 1;
        }
        return false;
    }
};

TEST_F(DoctorE2E, ReportsEachFaultFixesTheFixableAndDeletesNothingWithMessages) {
    // A healthy listener: its row and its ready perch must stay. A wrapper pid file
    // naming it names a running process that is not gina's wrapper: a dead wrapper.
    test::StreamProcess bob({QUILL_BIN, "poll", "bob", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("bob"); }));
    spit(spine::wrapper_pid_file(state(), "gina"), std::to_string(bob.pid()));

    // The faults.
    {
        auto registry = open_registry(state());
        ASSERT_TRUE(registry);
        ASSERT_TRUE(sqlite::execute(*registry, "INSERT INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                                    std::string("ghost"), std::string("127.0.0.1:1"),
                                    static_cast<std::int64_t>(kDeadPid), std::string("then")));
    }
    perch("carol", kDeadPid, /*ready=*/true);
    ASSERT_TRUE(spool_message(state(), "carol", "bob", "keep me"));
    perch("dave", kDeadPid, /*ready=*/false);
    spit(state().perch("dave") / "spool.db", "this is not a database, just some text long enough to matter");
    spit(state().info_file("erin"), "{\"quill_id\":");
    spit(spine::wrapper_pid_file(state(), "frank"), std::to_string(kDeadPid));
    spit(spine::wrapper_pid_file(state(), "hank"), "not a pid");

    const auto first = test::quill({"doctor"}, {}, with_claude());
    EXPECT_EQ(first.exit_code, 1) << first.out << first.err;
    EXPECT_TRUE(has_line(first.out, "ok   state directory:", "mode 0700")) << first.out;
    EXPECT_TRUE(has_line(first.out, "ok   registry:", "quick_check")) << first.out;
    EXPECT_TRUE(has_line(first.out, "fail perch records:", "erin")) << first.out;
    EXPECT_TRUE(has_line(first.out, "fail spools:", "dave")) << first.out;
    EXPECT_TRUE(has_line(first.out, "warn registry rows:", "ghost")) << first.out;
    EXPECT_FALSE(has_line(first.out, "warn registry rows:", "bob")) << first.out;
    EXPECT_TRUE(has_line(first.out, "warn ready perches:", "carol")) << first.out;
    EXPECT_FALSE(has_line(first.out, "warn ready perches:", "bob")) << first.out;
    EXPECT_TRUE(has_line(first.out, "warn wrapper pid files:", ".psyche-wrapper-frank.pid")) << first.out;
    EXPECT_TRUE(has_line(first.out, "warn wrapper pid files:", ".psyche-wrapper-gina.pid")) << first.out;
    EXPECT_TRUE(has_line(first.out, "warn wrapper pid files:", "hold no pid: .psyche-wrapper-hank.pid")) << first.out;
    EXPECT_TRUE(has_line(first.out, "ok   version:", "quill " + test::build_version())) << first.out;
    EXPECT_TRUE(has_line(first.out, "", "multiplexer:")) << first.out;
    EXPECT_EQ(first.out.find("fixed:"), std::string::npos);  // reporting alone changes nothing
    EXPECT_TRUE(fs::exists(state().ready_file("carol")));

    const auto fixed = test::quill({"doctor", "--fix"}, {}, with_claude());
    EXPECT_EQ(fixed.exit_code, 1);
    EXPECT_TRUE(has_line(fixed.out, "fixed: removed the registry row of ghost", "")) << fixed.out;
    EXPECT_TRUE(has_line(fixed.out, "fixed: soft-stopped perch carol", "")) << fixed.out;
    EXPECT_TRUE(has_line(fixed.out, "fixed: removed ", ".psyche-wrapper-frank.pid")) << fixed.out;
    EXPECT_TRUE(has_line(fixed.out, "fixed: removed ", ".psyche-wrapper-gina.pid")) << fixed.out;
    // A file that holds no pid is not known to be dead: reported, left for a person.
    fs::remove(spine::wrapper_pid_file(state(), "hank"));

    const auto second = test::quill({"doctor"}, {}, with_claude());
    EXPECT_EQ(second.out.find("warn"), std::string::npos) << second.out;
    EXPECT_TRUE(has_line(second.out, "ok   registry rows:", "")) << second.out;
    EXPECT_TRUE(has_line(second.out, "ok   ready perches:", "")) << second.out;
    EXPECT_TRUE(has_line(second.out, "ok   wrapper pid files:", "")) << second.out;

    // Nothing holding messages or records was deleted; the healthy listener is untouched.
    EXPECT_EQ(pending_count(state(), "carol").value_or(-1), 1);
    EXPECT_TRUE(fs::exists(state().info_file("carol")));
    EXPECT_TRUE(fs::exists(state().perch("dave") / "spool.db"));
    EXPECT_TRUE(fs::exists(state().info_file("erin")));
    EXPECT_TRUE(test::registered("bob"));
    EXPECT_TRUE(fs::exists(state().ready_file("bob")));

    // With the two corrupt files mended by hand, doctor is clean.
    fs::remove(state().perch("dave") / "spool.db");
    fs::remove_all(state().perch("erin"));
    const auto clean = test::quill({"doctor"}, {}, with_claude());
    EXPECT_EQ(clean.exit_code, 0) << clean.out;
    EXPECT_EQ(clean.out.find("fail"), std::string::npos) << clean.out;

    bob.signal(SIGTERM);
    EXPECT_TRUE(bob.wait());
}

// A send to a mistyped id spools its message for a perch that never comes: doctor
// names such spools and what waits in them; a perch's own spool, or one with
// nothing waiting, is not named.
TEST_F(DoctorE2E, NamesSpoolsOfIdsThatNeverListenedWithTheirWaitingCount) {
    ASSERT_EQ(test::quill({"setup", "alice"}).exit_code, 0);
    for (const char* body : {"one", "two"}) ASSERT_EQ(test::quill({"send", "nosuchperch", "alice"}, body).exit_code, 0);
    ASSERT_EQ(test::quill({"send", "alice", "bob"}, "for alice").exit_code, 0);
    ASSERT_TRUE(pending_count(state(), "empty"));  // a spool made by a count: nothing waits
    ASSERT_TRUE(fs::exists(state().perch("empty") / "spool.db"));

    const auto r = test::quill({"doctor"}, {}, with_claude());
    EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
    EXPECT_TRUE(has_line(r.out, "warn spools without a perch:", "1 hold messages")) << r.out;
    EXPECT_TRUE(has_line(r.out, "warn spools without a perch:", "nosuchperch (2 waiting)")) << r.out;
    EXPECT_FALSE(has_line(r.out, "warn spools without a perch:", "alice")) << r.out;
    EXPECT_FALSE(has_line(r.out, "warn spools without a perch:", "empty")) << r.out;

    // Reading them took nothing out.
    EXPECT_EQ(pending_count(state(), "nosuchperch").value_or(-1), 2);
    fs::remove_all(state().perch("nosuchperch"));
    EXPECT_TRUE(has_line(test::quill({"doctor"}, {}, with_claude()).out, "ok   spools without a perch:", ""));
}

// Each line of `out` that begins with `start`, split at tabs (or runs of two blanks).
std::map<std::string, std::string> online_column(const std::string& out, bool tabs, std::size_t column) {
    std::map<std::string, std::string> by_id;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::vector<std::string> fields;
        const std::string sep = tabs ? "\t" : "  ";
        for (std::size_t at = 0;;) {
            const auto end = line.find(sep, at);
            fields.push_back(line.substr(at, end - at));
            if (end == std::string::npos) break;
            at = end + sep.size();
        }
        if (fields.size() > column) by_id[fields[0]] = fields[column];
    }
    return by_id;
}

// `list`, `list --online`, `list-working`, `live list` and doctor's stale-perch
// check answer alike for every situation of a ready perch, and `doctor --fix`
// soft-stops exactly the perches they all call offline.
TEST_F(DoctorE2E, EveryListingAndDoctorShareOneOnlineRule) {
    test::StreamProcess own({QUILL_BIN, "live", "pulse-wait", "300"});  // a process of this program
    test::StreamProcess session({"/bin/sleep", "300"});                  // stands for a Claude session
    const auto own_pid = static_cast<std::uint32_t>(own.pid());
    const auto session_pid = static_cast<std::uint32_t>(session.pid());
    ASSERT_TRUE(test::eventually([&] {
        const auto args = platform::process_arguments(own_pid);
        return args && args->size() > 2 && (*args)[2] == "pulse-wait";
    }));
    struct Case {
        const char* id;
        PidValue pid;
        std::optional<std::uint32_t> parent;
        bool online;
    };
    const Case cases[] = {
        {"listening", own_pid, std::nullopt, true},
        {"between-polls", kDeadPid, session_pid, true},  // its poll ended, its session runs
        {"orphan", kDeadPid, 1u, false},                 // pid 1 is no session
        {"stranger", session_pid, std::nullopt, false},  // a dead poll's pid now another program's
        {"gone", kDeadPid, kDeadPid, false},
        {"busy", std::string("BUSY"), session_pid, true},
        {"busy-gone", std::string("BUSY"), kDeadPid, false},
        {"busy-orphan", std::string("BUSY"), 1u, true},  // as good as no session recorded
        {"busy-bare", std::string("BUSY"), std::nullopt, true},
    };
    for (const auto& c : cases) {
        perch(std::string(c.id) + "-w1", c.pid, true, PerchState::Working, c.parent);
        perch(c.id, c.pid, true, PerchState::Live, c.parent);
    }
    const auto list = online_column(test::quill({"list"}).out, true, 2);
    const auto listed_online = online_column(test::quill({"list", "--online"}).out, true, 2);
    const auto working = online_column(test::quill({"list-working"}).out, true, 1);
    const auto live = online_column(test::quill({"live", "list"}).out, false, 1);
    const auto doctor = test::quill({"doctor"}, {}, with_claude());
    // "warn ready perches: <n> of <m> show ready with no process behind them: a, b"
    std::set<std::string> stale;
    if (const auto at = doctor.out.find("behind them: "); at != std::string::npos) {
        std::istringstream names(doctor.out.substr(at + 13, doctor.out.find('\n', at) - at - 13));
        for (std::string name; std::getline(names, name, ',');) stale.insert(name.substr(name.starts_with(' ') ? 1 : 0));
    }
    for (const auto& c : cases) {
        const std::string id = c.id, worker = id + "-w1";
        const std::string want = c.online ? "online" : "offline";
        EXPECT_EQ(list.at(id), want) << id;
        EXPECT_EQ(list.at(worker), want) << worker;
        EXPECT_EQ(listed_online.contains(id), c.online) << id;
        EXPECT_EQ(working.at(worker), want) << worker;
        EXPECT_EQ(live.at(id), want) << id;
        EXPECT_EQ(stale.contains(id), !c.online) << id << doctor.out;
        EXPECT_EQ(stale.contains(worker), !c.online) << worker << doctor.out;
    }
    const auto fixed = test::quill({"doctor", "--fix"}, {}, with_claude());
    for (const auto& c : cases)
        EXPECT_EQ(fs::exists(state().ready_file(c.id)), c.online) << c.id << fixed.out;
}

TEST_F(DoctorE2E, AStateDirectoryOthersCanWriteFails) {
    ASSERT_EQ(test::quill({"doctor"}, {}, with_claude()).exit_code, 0);
    fs::permissions(state().root(), fs::perms::owner_all | fs::perms::group_all, fs::perm_options::replace);
    const auto r = test::quill({"doctor"}, {}, with_claude());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_TRUE(has_line(r.out, "fail state directory:", "writable by group or others")) << r.out;
}

TEST_F(DoctorE2E, ListWorkingAndGsdSetup) {
    perch("alice-w2", 2147483645u, true, PerchState::Working);
    perch("alice-w10", kDeadPid, false, PerchState::Working);
    perch("bob-w1", std::string("BUSY"), true, PerchState::Working);
    perch("alice", kDeadPid, true, PerchState::Live);

    const auto all = test::quill({"list-working"});
    EXPECT_EQ(all.exit_code, 0);
    EXPECT_EQ(all.out, "alice-w2\toffline\tpid=2147483645\nalice-w10\toffline\tpid=2147483646\nbob-w1\tonline\tpid=BUSY\n");
    const auto mine = test::quill({"list-working", "alice"});
    EXPECT_EQ(mine.out, "alice-w2\toffline\tpid=2147483645\nalice-w10\toffline\tpid=2147483646\n");
    const auto bad = test::quill({"list-working", "../x"});
    EXPECT_EQ(bad.exit_code, 1);
    EXPECT_EQ(bad.err, "quill: invalid agent id '../x'\n");

    const auto gsd = test::quill({"gsd-setup"});
    EXPECT_EQ(gsd.exit_code, 1);
    EXPECT_EQ(gsd.out, "");
    EXPECT_EQ(gsd.err, "quill: gsd-setup is not part of this build\n");
}

}  // namespace
}  // namespace quill
