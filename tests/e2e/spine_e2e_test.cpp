// The Spine supervisor and its Touch through the real binary, with a live agent
// started by `live start` under the stand-in `claude` (tests/standin); killing its
// wrapper is a dead psyche.
#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <regex>

#include "cli/argv.h"
#include "common/state_dir.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/types.h"
#include "live/spine/spine.h"
#include "live/spine/wrapper_pid.h"
#include "platform/env.h"
#include "platform/file_lock.h"
#include "platform/process.h"
#include "platform/process_args.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/quill_run.h"
#include "support/stream_process.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::spit;

// Ends, by pid, every detached process a test caused to start, and waits until it is gone.
class Reaper {
public:
    void add(std::uint32_t pid) { pids_.push_back(pid); }
    ~Reaper() {
        for (auto pid : pids_) {
            if (platform::is_process_alive(pid)) platform::kill_pid(pid);
            EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(pid); }, 10s)) << pid;
        }
    }

private:
    std::vector<std::uint32_t> pids_;
};

// The pid serving a Spine or Touch perch: ready, a record of that kind, a live pid.
// (spine::running_pid asks whether the pid runs *this* program, the test binary.)
std::optional<std::uint32_t> served_pid(const std::string& id, PerchState kind) {
    if (!fs::exists(test::scratch_state().ready_file(id))) return std::nullopt;
    const auto record = read_info_file(platform::system_disk(), test::scratch_state().info_file(id));
    if (!record || record->state != kind) return std::nullopt;
    const auto* pid = std::get_if<std::uint32_t>(&record->pid);
    if (!pid || !platform::is_process_alive(*pid)) return std::nullopt;
    return *pid;
}

class SpineE2E : public test::FreshHome {
protected:
    // The stand-in `claude` first on PATH, a short scan interval, and a home and
    // Claude folder of the test's own.
    std::vector<std::pair<std::string, std::string>> env() const {
        const fs::path standin = fs::path(QUILL_TEST_DATA).parent_path() / "standin";
        return {{"QUILL_TOUCH_INTERVAL_MS", "100"},
                {"PATH", standin.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")},
                {"HOME", (root() / "home").string()},
                {"CLAUDE_CONFIG_DIR", (root() / "claude").string()}};
    }

    // `quill <args>` run in the test's project folder (live start records its use there).
    test::RunResult in_project(std::vector<std::string> args) const {
        const auto project = root() / "project";
        fs::create_directories(project);
        args.insert(args.begin(), QUILL_BIN);
        return test::run(args, {}, env(), 60s, project);
    }

    // Boots Spine `id`; returns (spine pid, touch pid), both registered with the reaper.
    std::pair<std::uint32_t, std::uint32_t> boot(const std::string& id, Reaper& reaper) {
        const auto r = test::quill({"live", "boot-spine", "--", id}, {}, env());
        std::smatch m;
        const std::regex line("spine " + id + " started: pid ([0-9]+) \\(touch " + id + "-touch\\)\n");
        EXPECT_EQ(r.exit_code, 0) << r.err;
        if (!std::regex_match(r.out, m, line)) {
            ADD_FAILURE() << r.out << r.err;
            return {0, 0};
        }
        const auto spine = static_cast<std::uint32_t>(std::stoul(m[1]));
        reaper.add(spine);
        std::optional<std::uint32_t> touch;
        EXPECT_TRUE(test::eventually([&] { return (touch = served_pid(id + "-touch", PerchState::Touch)).has_value(); }));
        if (touch) reaper.add(*touch);
        return {spine, touch.value_or(0)};
    }

    static std::string log_of(const std::string& id, PerchState kind) { return test::slurp(spine::log_path(test::scratch_state(), id, kind)); }

    // Boots Spine "sp" from `exe`, a copy of the program elsewhere; returns (spine
    // pid, touch pid) once both serve, both with the reaper.
    std::pair<std::uint32_t, std::uint32_t> boot_from(const fs::path& exe, Reaper& reaper) {
        const auto r = test::run({exe.string(), "live", "boot-spine", "sp"}, {}, env());
        EXPECT_EQ(r.exit_code, 0) << r.err;
        std::optional<std::uint32_t> spine_pid, touch;
        EXPECT_TRUE(test::eventually([&] {
            spine_pid = served_pid("sp", PerchState::Spine);
            touch = served_pid("sp-touch", PerchState::Touch);
            return spine_pid && touch;
        }));
        if (spine_pid) reaper.add(*spine_pid);
        if (touch) reaper.add(*touch);
        return {spine_pid.value_or(0), touch.value_or(0)};
    }

    // `reboot sp` with Spine `spine_pid` and its Touch `touch_pid` running: both
    // end, a new Spine and Touch serve (with the reaper), and it says so.
    void reboot_spine(std::uint32_t spine_pid, std::uint32_t touch_pid, Reaper& reaper) {
        const auto again = test::quill({"reboot", "sp"}, {}, env());
        EXPECT_EQ(again.exit_code, 0) << again.err;
        std::optional<std::uint32_t> next_spine, next_touch;
        EXPECT_TRUE(test::eventually([&] {
            next_spine = served_pid("sp", PerchState::Spine);
            next_touch = served_pid("sp-touch", PerchState::Touch);
            return next_spine && next_touch && *next_spine != spine_pid && *next_touch != touch_pid;
        }));
        if (next_spine) reaper.add(*next_spine);
        if (next_touch) reaper.add(*next_touch);
        EXPECT_FALSE(platform::is_process_alive(spine_pid));
        EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(touch_pid); }));
        EXPECT_EQ(again.out, "ended the listener of sp (pid " + std::to_string(spine_pid) + ")\nrebooted spine sp: pid " +
                                 std::to_string(next_spine.value_or(0)) + "\n");
    }

    // Starts live agent alice and waits until its wrapper's inner poll serves the
    // psyche perch; returns (wrapper pid, inner poll pid), both with the reaper.
    std::pair<std::uint32_t, std::uint32_t> start_alice(Reaper& reaper) {
        EXPECT_EQ(in_project({"live", "start", "alice", "--period", "3600"}).exit_code, 0);
        return alice_served(reaper);
    }

    // Once alice has been started: waits until her wrapper's inner poll serves the
    // psyche perch; returns (wrapper pid, inner poll pid), both with the reaper.
    std::pair<std::uint32_t, std::uint32_t> alice_served(Reaper& reaper) {
        const auto wrapper = spine::read_wrapper_pid(state(), "alice");
        if (!wrapper) {
            ADD_FAILURE() << "no wrapper pid file";
            return {0, 0};
        }
        reaper.add(*wrapper);
        std::optional<std::uint32_t> inner;
        EXPECT_TRUE(test::eventually([&] {
            inner = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"));
            return inner && *inner != *wrapper && platform::is_process_alive(*inner) && test::registered("alice-psyche");
        }));
        if (inner) reaper.add(*inner);
        return {*wrapper, inner.value_or(0)};
    }
};

TEST_F(SpineE2E, ADeadWrapperIsReportedCheckedRevivedAndTheAgentToldThenTheSpineEndsWithItsReady) {
    Reaper reaper;
    const auto started = in_project({"live", "start", "alice", "--period", "3600"});
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto first = spine::read_wrapper_pid(state(), "alice");
    ASSERT_TRUE(first);
    reaper.add(*first);
    // The wrapper's inner poll serves the psyche perch; it outlives a killed wrapper.
    std::optional<std::uint32_t> inner;
    ASSERT_TRUE(test::eventually([&] {
        inner = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"));
        return inner && *inner != *first && platform::is_process_alive(*inner) && test::registered("alice-psyche");
    }));
    reaper.add(*inner);
    test::StreamProcess self({QUILL_BIN, "poll", "alice", "listen"});
    ASSERT_TRUE(test::eventually([] { return test::registered("alice"); }));

    const auto [spine_pid, touch_pid] = boot("sp", reaper);
    ASSERT_NE(spine_pid, 0u);
    ASSERT_NE(touch_pid, 0u);
    const auto again = test::quill({"live", "boot-spine", "sp"}, {}, env());
    EXPECT_EQ(again.exit_code, 1);
    EXPECT_EQ(again.err, "quill: spine sp is already running (pid " + std::to_string(spine_pid) + ")\n");

    // A report about a wrapper that runs is checked and ignored.
    ASSERT_EQ(test::quill({"send", "sp", "mallory"}, "PSYCHE_DEAD: alice-psyche").exit_code, 0);
    EXPECT_TRUE(test::eventually([&] { return log_of("sp", PerchState::Spine).find("wrapper of alice is running") != std::string::npos; }))
        << log_of("sp", PerchState::Spine);

    // The wrapper dies: the Touch reports it, the Spine revives it and tells Self from its own perch.
    platform::kill_pid(*first);
    std::optional<std::uint32_t> second;
    ASSERT_TRUE(test::eventually([&] {
        second = spine::read_wrapper_pid(state(), "alice");
        return second && *second != *first;
    }, 30s)) << log_of("sp", PerchState::Spine) << log_of("sp-touch", PerchState::Touch);
    reaper.add(*second);
    const auto line = self.next_line(30s);
    ASSERT_TRUE(line) << log_of("sp", PerchState::Spine);
    EXPECT_EQ(*line, R"(<EVENT type="msg" from="sp">SPINE: the Psyche of alice had stopped; revived it (wrapper pid )" +
                         std::to_string(*second) + ")</EVENT>");
    EXPECT_TRUE(platform::is_process_alive(*second));
    // The dead wrapper's period came from the status file its session start wrote.
    const auto args = platform::process_arguments(*second);
    ASSERT_TRUE(args && args->size() >= 4);
    EXPECT_EQ((*args)[3], "3600");
    const auto spine_log = log_of("sp", PerchState::Spine);
    EXPECT_NE(spine_log.find("PSYCHE_DEAD alice-psyche (from sp-touch)"), std::string::npos) << spine_log;
    EXPECT_NE(log_of("sp-touch", PerchState::Touch).find("wrapper of alice-psyche dead on two scans"), std::string::npos);

    // Removing the Spine's ready ends the Spine and its Touch.
    fs::remove(state().ready_file("sp"));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(spine_pid); }, 15s));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(touch_pid); }, 15s));
    EXPECT_FALSE(test::registered("sp"));
    EXPECT_FALSE(fs::exists(state().ready_file("sp-touch")));

    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    EXPECT_EQ(in_project({"live", "stop", "alice"}).exit_code, 0);
    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    self.signal(SIGTERM);
    EXPECT_TRUE(self.wait());
}

// A version update renames a newer build over the file a running Spine was
// started from; the Spine keeps running the old file, whose name the system now
// marks deleted. It must still start its own program from that path: a new Touch
// when its Touch dies, `live revive` when a wrapper dies.
TEST_F(SpineE2E, ASpineWhoseProgramFileWasReplacedStillRestartsItsTouchAndRevives) {
    Reaper reaper;
    const fs::path install = root() / "install";
    fs::create_directories(install);
    const fs::path exe = install / "quill";
    fs::copy_file(QUILL_BIN, exe);
    const auto [first_wrapper, inner] = start_alice(reaper);
    ASSERT_NE(first_wrapper, 0u);
    const auto [spine_pid, touch] = boot_from(exe, reaper);
    ASSERT_NE(touch, 0u);

    fs::copy_file(QUILL_BIN, install / "quill.new");
    fs::rename(install / "quill.new", exe);

    platform::kill_pid(touch);
    std::optional<std::uint32_t> second_touch;
    ASSERT_TRUE(test::eventually([&] {
        second_touch = served_pid("sp-touch", PerchState::Touch);
        return second_touch && *second_touch != touch;
    }, 30s)) << log_of("sp", PerchState::Spine);
    reaper.add(*second_touch);

    platform::kill_pid(first_wrapper);
    std::optional<std::uint32_t> revived;
    ASSERT_TRUE(test::eventually([&] {
        revived = spine::read_wrapper_pid(state(), "alice");
        return revived && *revived != first_wrapper && platform::is_process_alive(*revived);
    }, 30s)) << log_of("sp", PerchState::Spine) << log_of("sp-touch", PerchState::Touch);
    reaper.add(*revived);
    EXPECT_EQ(log_of("sp", PerchState::Spine).find("could not be revived"), std::string::npos)
        << log_of("sp", PerchState::Spine);

    fs::remove(state().ready_file("sp"));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(spine_pid); }, 15s));
    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    EXPECT_EQ(in_project({"live", "stop", "alice"}).exit_code, 0);
}

// The host sweeps away the version folder a running Spine was started from: the
// Spine can no longer start its Touch, and so no longer revives anyone. Each agent
// with a ready psyche is told so once, from the Spine's perch, with the reason, as
// a failed revive is told; so is one whose psyche became ready after that.
TEST_F(SpineE2E, ASpineWhoseVersionFolderWasRemovedTellsEachAgentOnceThatItNoLongerWatches) {
    Reaper reaper;
    const fs::path version = root() / "cache" / "1.2.3";
    fs::create_directories(version);
    const fs::path exe = version / "quill";
    fs::copy_file(QUILL_BIN, exe);
    const auto [wrapper, inner] = start_alice(reaper);
    ASSERT_NE(inner, 0u);
    const auto [spine_pid, touch] = boot_from(exe, reaper);
    ASSERT_NE(touch, 0u);

    fs::remove_all(version);
    platform::kill_pid(touch);
    const auto notices = [&](const std::string& id) {
        std::vector<std::string> out;
        for (const auto& row : peek_all(state(), id).value_or(std::vector<SpoolRow>{}))
            if (row.from_id == "sp" && row.body.starts_with("SPINE: the Psyche of " + id + " is no longer watched"))
                out.push_back(row.body);
        return out;
    };
    ASSERT_TRUE(test::eventually([&] { return !notices("alice").empty(); }, 30s)) << log_of("sp", PerchState::Spine);
    EXPECT_EQ(notices("alice").front(),
              "SPINE: the Psyche of alice is no longer watched: Spine sp gave up its health check (the program file it "
              "runs from, " + exe.string() + ", is gone), so a Psyche that stops will not be revived. Run: $QUILL "
              "reboot sp");

    // A psyche ready since is told at the Spine's next look; alice is not told again.
    ASSERT_TRUE(ensure_dir(state().perch("bob-psyche")).has_value());
    ASSERT_TRUE(write_info_file(platform::system_disk(), state().info_file("bob-psyche"),
                                InfoJson::make("bob-psyche", "listen", 0, "", PerchState::Psyche, std::nullopt,
                                               std::nullopt)));
    spit(state().ready_file("bob-psyche"), "");
    ASSERT_TRUE(test::eventually([&] { return !notices("bob").empty(); }, 30s)) << log_of("sp", PerchState::Spine);
    EXPECT_EQ(notices("alice").size(), 1u);
    EXPECT_EQ(notices("bob").size(), 1u);
    EXPECT_TRUE(platform::is_process_alive(spine_pid));

    fs::remove(state().ready_file("sp"));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(spine_pid); }, 15s));
    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    EXPECT_EQ(in_project({"live", "stop", "alice"}).exit_code, 0);
}

// A wrapper killed outright, then `doctor --fix`: the repair must leave the
// supervisor what it needs, and the Spine still revives the agent.
TEST_F(SpineE2E, ACrashedWrapperIsStillRevivedAfterDoctorFix) {
    Reaper reaper;
    const auto [first_pid, inner_pid] = start_alice(reaper);
    ASSERT_FALSE(HasFailure());
    const std::optional<std::uint32_t> first = first_pid;
    platform::kill_pid(first_pid);
    platform::kill_pid(inner_pid);
    ASSERT_TRUE(test::eventually([&] { return !platform::is_process_alive(first_pid) && !platform::is_process_alive(inner_pid); }));

    const auto fixed = test::quill({"doctor", "--fix"}, {}, env());
    EXPECT_NE(fixed.out.find("live revive alice"), std::string::npos) << fixed.out;

    boot("sp", reaper);
    std::optional<std::uint32_t> second;
    ASSERT_TRUE(test::eventually([&] {
        second = spine::read_wrapper_pid(state(), "alice");
        return second && *second != *first && platform::is_process_alive(*second);
    }, 30s)) << fixed.out << log_of("sp", PerchState::Spine) << log_of("sp-touch", PerchState::Touch);
    reaper.add(*second);
    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    EXPECT_EQ(in_project({"live", "stop", "alice"}).exit_code, 0);
    fs::remove(state().ready_file("sp"));
}

// The Spine revives an agent in the agent's own folder: a relative VEY_HOME,
// which named the Spine's state directory from the Spine's folder, must still
// lead the revival there and not to a folder of the same name beside the agent.
TEST_F(SpineE2E, ARelativeStateDirectoryLeadsTheRevivalToTheSpinesFolder) {
    Reaper reaper;
    const fs::path project = root() / "project";
    fs::create_directories(project);
    auto with_home = [&](const std::string& home) {
        auto e = env();
        e.emplace_back("VEY_HOME", home);
        return e;
    };
    // The agent starts in its project, its VEY_HOME relative to there; the Spine
    // boots one folder up, its VEY_HOME relative to that: the same folder.
    const auto started = test::run({QUILL_BIN, "live", "start", "alice", "--period", "3600"}, {}, with_home("../vey"), 60s, project);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto [first, inner] = alice_served(reaper);
    ASSERT_NE(inner, 0u);
    const auto booted = test::run({QUILL_BIN, "live", "boot-spine", "sp"}, {}, with_home("vey"), 60s, root());
    ASSERT_EQ(booted.exit_code, 0) << booted.err;
    if (auto pid = served_pid("sp", PerchState::Spine)) reaper.add(*pid);
    std::optional<std::uint32_t> touch;
    ASSERT_TRUE(test::eventually([&] { return (touch = served_pid("sp-touch", PerchState::Touch)).has_value(); }));
    reaper.add(*touch);

    platform::kill_pid(first);
    std::optional<std::uint32_t> second;
    const bool revived_here = test::eventually([&] {
        second = spine::read_wrapper_pid(state(), "alice");
        return second && *second != first && platform::is_process_alive(*second);
    }, 30s);
    // A revival that went astray is ended too.
    if (fs::exists(project / "vey")) {
        const StateDir astray = StateDir::at(project / "vey");
        if (auto pid = spine::read_wrapper_pid(astray, "alice")) reaper.add(*pid);
        test::eventually([&] { return get_pid_from_info(platform::system_disk(), astray.perch("alice-psyche")).has_value(); });
        if (auto pid = get_pid_from_info(platform::system_disk(), astray.perch("alice-psyche"))) reaper.add(*pid);
    }
    EXPECT_FALSE(fs::exists(project / "vey")) << log_of("sp", PerchState::Spine);
    ASSERT_TRUE(revived_here) << log_of("sp", PerchState::Spine);
    reaper.add(*second);

    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    EXPECT_EQ(in_project({"live", "stop", "alice"}).exit_code, 0);
    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    fs::remove(state().ready_file("sp"));
}

// The wrapper of an agent whose id begins with '-' runs like any other to the
// Spine: a report that it is dead is checked and ignored, and no second wrapper
// is started beside it; a stop ends it.
TEST_F(SpineE2E, AWrapperOfAnIdThatBeginsWithADashIsSeenRunning) {
    Reaper reaper;
    const std::string id = "-x";
    // Every wrapper and inner poll of the agent that a failing check may have
    // started, found by its command line and this test's state directory.
    struct EndWhatServesTheAgent {
        Reaper& reaper;
        std::string id;
        std::string home;
        ~EndWhatServesTheAgent() {
            const auto table = platform::snapshot_processes();
            for (const auto& [pid, info] : table ? *table : platform::ProcessTable{}) {
                const auto args = platform::process_arguments(pid);
                if (!args || args->empty() || (*args)[0] != QUILL_BIN) continue;
                const std::string environ = test::slurp("/proc/" + std::to_string(pid) + "/environ");
                if (environ.find("VEY_HOME=" + home + std::string(1, '\0')) == std::string::npos) continue;
                const auto wrapper = cli::psyche_wrapper_of(*args);
                if ((wrapper && wrapper->self_id == id) || cli::poll_perch_of(*args) == id + "-psyche") reaper.add(pid);
            }
        }
    } end_all{reaper, id, state().root().string()};
    const auto [spine_pid, touch_pid] = boot("sp", reaper);
    ASSERT_NE(touch_pid, 0u);
    ASSERT_EQ(in_project({"live", "start", "--period", "3600", "--", id}).exit_code, 0);
    const auto wrapper = spine::read_wrapper_pid(state(), id);
    ASSERT_TRUE(wrapper);
    reaper.add(*wrapper);

    ASSERT_EQ(test::quill({"send", "sp", "mallory"}, "PSYCHE_DEAD: " + id + "-psyche").exit_code, 0);
    const std::string ignored = "wrapper of -x is running (pid " + std::to_string(*wrapper) + "): ignored";
    EXPECT_TRUE(test::eventually([&] { return log_of("sp", PerchState::Spine).find(ignored) != std::string::npos; }, 15s))
        << log_of("sp", PerchState::Spine);
    EXPECT_EQ(log_of("sp", PerchState::Spine).find("reviving -x"), std::string::npos) << log_of("sp", PerchState::Spine);
    EXPECT_EQ(log_of("sp-touch", PerchState::Touch).find("wrapper of -x-psyche dead"), std::string::npos);
    EXPECT_EQ(spine::read_wrapper_pid(state(), id), wrapper);

    const auto stopped = in_project({"live", "stop", "--", id});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("psyche wrapper " + std::to_string(*wrapper)), std::string::npos) << stopped.out;
    EXPECT_FALSE(platform::is_process_alive(*wrapper));
    fs::remove(state().ready_file("sp"));
}

TEST_F(SpineE2E, StopAllLeavesNoSpineOrTouchRunning) {
    Reaper reaper;
    const auto [spine_pid, touch_pid] = boot("sp", reaper);
    ASSERT_NE(touch_pid, 0u);
    const auto r = test::quill({"stop", "--all"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(spine_pid); }, 15s));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(touch_pid); }, 15s));
}

// An id may begin with '-': the spine and its touch still receive it as an id.
TEST_F(SpineE2E, TheTouchIsRestartedWhenItDies) {
    for (const std::string id : {"sp", "-sp"}) {
        SCOPED_TRACE(id);
        Reaper reaper;
        const auto [spine_pid, touch_pid] = boot(id, reaper);
        ASSERT_NE(touch_pid, 0u);
        platform::kill_pid(touch_pid);
        std::optional<std::uint32_t> next;
        EXPECT_TRUE(test::eventually([&] {
            next = served_pid(id + "-touch", PerchState::Touch);
            return next && *next != touch_pid;
        }, 15s));
        if (next) reaper.add(*next);
        EXPECT_TRUE(platform::is_process_alive(spine_pid));
    }
}

TEST_F(SpineE2E, RebootRevivesALiveAgentWithItsPeriodAndRestartsASpine) {
    Reaper reaper;
    const auto [first_pid, inner_pid] = start_alice(reaper);
    ASSERT_FALSE(HasFailure());
    const std::optional<std::uint32_t> first = first_pid;

    // Naming the psyche perch reboots its agent; the running wrapper's period is kept.
    const auto r = in_project({"reboot", "alice-psyche"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("rebooted alice: listen again with $QUILL poll alice listen --live\n"), std::string::npos)
        << r.out;
    const auto second = spine::read_wrapper_pid(state(), "alice");
    ASSERT_TRUE(second);
    reaper.add(*second);
    EXPECT_NE(*second, *first);
    const auto args = platform::process_arguments(*second);
    ASSERT_TRUE(args && args->size() >= 4);
    EXPECT_EQ((*args)[3], "3600");

    const auto [spine_pid, touch_pid] = boot("sp", reaper);
    ASSERT_NE(touch_pid, 0u);
    const auto touch = test::quill({"reboot", "sp-touch"}, {}, env());
    EXPECT_EQ(touch.exit_code, 1);
    EXPECT_EQ(touch.err, "quill: sp-touch is a Spine's health check: reboot its Spine instead\n");
    reboot_spine(spine_pid, touch_pid, reaper);

    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
    EXPECT_EQ(in_project({"live", "stop", "alice"}).exit_code, 0);
    if (auto pid = get_pid_from_info(platform::system_disk(), state().perch("alice-psyche"))) reaper.add(*pid);
}

// A Spine and an agent's wrapper of another state directory, whose pids a record
// and the wrapper pid file here name (their own processes long gone, the pids
// handed on: the files were written before those processes started): `reboot`,
// `live revive` and `live stop` here end neither, while `live stop` still ends the
// wrapper this directory's revive started.
TEST_F(SpineE2E, NothingServingAnotherStateDirectoryIsEndedFromThisOne) {
    Reaper reaper;
    const fs::path other_home = root() / "elsewhere";
    auto other_env = env();
    other_env.emplace_back("VEY_HOME", other_home.string());
    const StateDir other = StateDir::at(other_home);
    const fs::path project = root() / "project";
    fs::create_directories(project);

    const auto booted = test::quill({"live", "boot-spine", "sp"}, {}, other_env);
    ASSERT_EQ(booted.exit_code, 0) << booted.err;
    const auto spine_pid = get_pid_from_info(platform::system_disk(), other.perch("sp"));
    ASSERT_TRUE(spine_pid);
    reaper.add(*spine_pid);
    std::optional<std::uint32_t> touch_pid;
    ASSERT_TRUE(test::eventually([&] {
        touch_pid = get_pid_from_info(platform::system_disk(), other.perch("sp-touch"));
        return touch_pid && platform::is_process_alive(*touch_pid);
    }));
    reaper.add(*touch_pid);
    const auto started = test::run({QUILL_BIN, "live", "start", "alice", "--period", "3600"}, {}, other_env, 60s, project);
    ASSERT_EQ(started.exit_code, 0) << started.err;
    const auto wrapper_pid = spine::read_wrapper_pid(other, "alice");
    ASSERT_TRUE(wrapper_pid);
    reaper.add(*wrapper_pid);
    std::optional<std::uint32_t> inner;
    ASSERT_TRUE(test::eventually([&] {
        inner = get_pid_from_info(platform::system_disk(), other.perch("alice-psyche"));
        return inner && *inner != *wrapper_pid && platform::is_process_alive(*inner);
    }));
    reaper.add(*inner);

    // Here: a Spine record naming the other Spine's pid, and agent alice whose
    // wrapper pid file names the other wrapper's.
    spit(state().ready_file("sp"), "");
    ASSERT_TRUE(write_perch_record(state(), "sp", InfoJson::make("sp", "spine", *spine_pid, "", PerchState::Spine,
                                                                  std::nullopt, std::nullopt)));
    fs::create_directories(state().perch("alice"));
    ASSERT_TRUE(write_perch_record(state(), "alice", InfoJson::make("alice", "live", 0, "", PerchState::Live,
                                                                     std::nullopt, std::nullopt)));
    spit(state().wrapper_pid_file("alice"), std::to_string(*wrapper_pid));
    for (const auto& file : {state().info_file("sp"), state().wrapper_pid_file("alice")})
        fs::last_write_time(file, fs::file_time_type::clock::now() - 1h);
    const auto still_served = [&] {
        EXPECT_TRUE(platform::is_process_alive(*spine_pid)) << "the other Spine was ended";
        EXPECT_TRUE(platform::is_process_alive(*touch_pid)) << "the other Touch was ended";
        EXPECT_TRUE(platform::is_process_alive(*wrapper_pid)) << "the other wrapper was ended";
        EXPECT_TRUE(platform::is_process_alive(*inner)) << "the other wrapper's inner poll was ended";
    };

    const auto rebooted = test::quill({"reboot", "sp"}, {}, env());
    EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
    EXPECT_EQ(rebooted.out.find("ended the listener"), std::string::npos) << rebooted.out;
    if (auto pid = served_pid("sp", PerchState::Spine)) reaper.add(*pid);
    std::optional<std::uint32_t> own_touch;
    EXPECT_TRUE(test::eventually([&] { return (own_touch = served_pid("sp-touch", PerchState::Touch)).has_value(); }));
    if (own_touch) reaper.add(*own_touch);
    still_served();

    const auto revived = in_project({"live", "revive", "alice"});
    EXPECT_EQ(revived.exit_code, 0) << revived.err;
    const auto [own_wrapper, own_inner] = alice_served(reaper);
    EXPECT_NE(own_wrapper, *wrapper_pid);
    still_served();

    const auto stopped = in_project({"live", "stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_NE(stopped.out.find("Stopped alice: psyche wrapper " + std::to_string(own_wrapper)), std::string::npos)
        << stopped.out;
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(own_wrapper); }));
    still_served();

    EXPECT_EQ(test::run({QUILL_BIN, "live", "stop", "alice"}, {}, other_env, 60s, project).exit_code, 0);
    EXPECT_EQ(test::quill({"stop", "--all"}, {}, other_env).exit_code, 0);
    EXPECT_EQ(test::quill({"stop", "--all"}, {}, env()).exit_code, 0);
}

// The psyche wrappers of agent `id` that run now for the state directory at
// `vey_home` (their command line names the agent, their environment the folder:
// tests running beside this one start wrappers of the same agent for their own).
std::vector<std::uint32_t> wrappers_of(const std::string& id, const fs::path& vey_home) {
    std::vector<std::uint32_t> out;
    const auto table = platform::snapshot_processes();
    if (!table) return out;
    const std::string home = "VEY_HOME=" + vey_home.string();
    for (const auto& [pid, info] : *table) {
        const auto args = platform::process_arguments(pid);
        if (!args || !platform::is_process_alive(pid) || args->size() < 3 || (*args)[1] != "_psyche-wrapper" ||
            (*args)[2] != id)
            continue;
        // Each entry ends in a NUL: one before the first makes every entry look alike.
        const std::string environment = std::string(1, '\0') + test::slurp("/proc/" + std::to_string(pid) + "/environ");
        if (environment.find(std::string(1, '\0') + home + std::string(1, '\0')) != std::string::npos) out.push_back(pid);
    }
    return out;
}

// An agent's wrapper and inner polls, and a Spine with its Touch, that hold no
// mark (an older build's hold none; here their marks files cannot be used, a
// folder standing at each name) are still this state directory's: each ran when
// the pid file or record naming it was written. `live revive` and `reboot` of the
// agent end its wrapper and leave exactly one new one; `live stop` and `live stop
// --all` end it, naming its pid; `reboot` of the Spine ends it and boots a new one.
TEST_F(SpineE2E, EveryStopEndsAWrapperAndASpineThatHoldNoMark) {
    Reaper reaper;
    for (const char* id : {"alice", "alice-psyche", "sp", "sp-touch"})
        fs::create_directories(state().perch_file(id, StateDir::PerchFile::Marks));
    const auto one_wrapper = [&](std::uint32_t ended) {
        EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(ended); }, 30s))
            << "the wrapper that holds no mark was not ended";
        const auto running = wrappers_of("alice", state().root());
        EXPECT_EQ(running.size(), 1u) << "a second wrapper beside the first";
        for (const auto pid : running) reaper.add(pid);
    };

    const auto [first, first_inner] = start_alice(reaper);
    ASSERT_FALSE(HasFailure());
    const auto revived = in_project({"live", "revive", "alice"});
    EXPECT_EQ(revived.exit_code, 0) << revived.err;
    one_wrapper(first);
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(first_inner); }));
    const auto [second, second_inner] = alice_served(reaper);
    EXPECT_NE(second, first);

    const auto rebooted = in_project({"reboot", "alice"});
    EXPECT_EQ(rebooted.exit_code, 0) << rebooted.err;
    one_wrapper(second);
    const auto [third, third_inner] = alice_served(reaper);

    const auto stopped = in_project({"live", "stop", "alice"});
    EXPECT_EQ(stopped.exit_code, 0) << stopped.err;
    EXPECT_TRUE(stopped.out.starts_with("Stopped alice: psyche wrapper " + std::to_string(third) + ", poll "))
        << stopped.out;
    EXPECT_TRUE(test::eventually([&] { return wrappers_of("alice", state().root()).empty(); }, 30s));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(third_inner); }));

    const auto [fourth, fourth_inner] = start_alice(reaper);
    const auto all = in_project({"live", "stop", "--all"});
    EXPECT_EQ(all.exit_code, 0) << all.err;
    EXPECT_NE(all.out.find("Stopped alice: psyche wrapper " + std::to_string(fourth) + ", poll "), std::string::npos)
        << all.out;
    EXPECT_TRUE(test::eventually([&] { return wrappers_of("alice", state().root()).empty(); }, 30s));
    EXPECT_TRUE(test::eventually([&] { return !platform::is_process_alive(fourth_inner); }));

    const auto [spine_pid, touch_pid] = boot("sp", reaper);
    ASSERT_NE(touch_pid, 0u);
    reboot_spine(spine_pid, touch_pid, reaper);
    EXPECT_EQ(test::quill({"stop", "--all"}, {}, env()).exit_code, 0);
}

// A Spine perch still served by a process of this state directory that the reboot
// could not end (its record names none: here the owner lock is held by the test)
// gets no second Spine beside it: the reboot waits for it, then refuses.
TEST_F(SpineE2E, RebootStartsNoSecondSpineBesideOneStillServing) {
    fs::create_directories(state().perch("sp"));
    spit(state().ready_file("sp"), "");
    ASSERT_TRUE(write_perch_record(state(), "sp", InfoJson::make("sp", "spine", 0, "", PerchState::Spine, std::nullopt,
                                                                  std::nullopt)));
    auto held = platform::FileLock::try_acquire(state().perch_file("sp", StateDir::PerchFile::OwnerLock));
    ASSERT_TRUE(held);
    const auto r = test::quill({"reboot", "sp"}, {}, env());
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.err, "quill: spine sp is still served by a process of this state directory that did not end within "
                     "10 s: not rebooted, so as not to start a second Spine beside it\n");
    EXPECT_FALSE(fs::exists(spine::log_path(state(), "sp", PerchState::Spine))) << "a Spine was started: " << log_of("sp", PerchState::Spine);
}

TEST_F(SpineE2E, BadIdsAreRefused) {
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"live", "boot-spine", "../x"}, "quill: invalid agent id '../x'\n"},
        {{"live", "boot-spine", std::string(60, 'a')},
         "quill: spine id '" + std::string(60, 'a') + "' is too long for its touch id '" + std::string(60, 'a') + "-touch'\n"},
        {{"_spine-wrapper", "a/b", "t"}, "quill: invalid agent id 'a/b'\n"},
        {{"_touch-wrapper", "s", "a b"}, "quill: invalid agent id 'a b'\n"},
    };
    for (const auto& [args, err] : cases) {
        const auto r = test::quill(args, {}, env());
        EXPECT_EQ(r.exit_code, 1) << args[1];
        EXPECT_EQ(r.err, err);
    }
    EXPECT_FALSE(fs::exists(state().roost() / "a"));
}

}  // namespace
}  // namespace quill
