#include <gtest/gtest.h>

#include <set>

#include "quill/doctor.h"
#include "quill/list_working.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

InfoJson record(PidValue pid, std::optional<std::uint32_t> parent) {
    InfoJson info = InfoJson::make("a", "listen", 0, "", PerchState::Listener, parent, std::nullopt);
    info.pid = std::move(pid);
    return info;
}

TEST(Doctor, StalePerchTable) {
    // Pids 1, 10 and 20 run; 11 and 21 do not. 10 is our program, 20 a session process.
    const auto own = [](std::uint32_t p) { return p == 10; };
    const auto any = [](std::uint32_t p) { return p == 1 || p == 10 || p == 20; };
    struct Case {
        bool ready;
        PidValue pid;
        std::optional<std::uint32_t> parent;
        bool stale;
    };
    const Case cases[] = {
        {true, 10u, std::nullopt, false},              // listener running
        {true, 11u, std::nullopt, true},               // listener gone, no session recorded
        {true, 11u, 20u, false},                       // between polls: its session still runs
        {true, 11u, 21u, true},                        // listener and session gone
        {true, std::string("BUSY"), 20u, false},       // set up, session alive
        {true, std::string("BUSY"), 21u, true},        // set up, session gone
        {true, std::string("BUSY"), std::nullopt, false},  // no evidence
        {true, 11u, 1u, true},                         // a parent of 1 is an orphan's, not a session
        {true, 11u, 0u, true},                         // nor is 0
        {true, std::string("BUSY"), 1u, false},        // as if none were recorded: no evidence
        {false, 11u, 21u, false},                      // already offline
        {true, 20u, std::nullopt, true},               // pid reused by another program
    };
    for (const auto& c : cases)
        EXPECT_EQ(doctor::is_stale_perch(c.ready, false, record(c.pid, c.parent), own, any), c.stale)
            << c.ready << " " << (c.parent ? *c.parent : 0);
    // A perch a poll serves is never stale, whatever its record names: the record
    // names only the poll that started last, which may have gone before another.
    for (const auto& c : cases)
        EXPECT_FALSE(doctor::is_stale_perch(c.ready, true, record(c.pid, c.parent), own, any))
            << c.ready << " " << (c.parent ? *c.parent : 0);
}

TEST(Doctor, StateDirectoryModes) {
    EXPECT_FALSE(doctor::mode_problem(0700));
    EXPECT_FALSE(doctor::mode_problem(0500));
    EXPECT_EQ(doctor::mode_problem(0750)->level, doctor::Level::Warn);
    EXPECT_EQ(doctor::mode_problem(0755)->level, doctor::Level::Warn);
    EXPECT_EQ(doctor::mode_problem(0775)->level, doctor::Level::Fail);
    EXPECT_EQ(doctor::mode_problem(0702)->level, doctor::Level::Fail);
    EXPECT_NE(doctor::mode_problem(0755)->detail.find("0755"), std::string::npos);
}

// Windows has no permission bits: a fresh state directory there must pass on
// its owner alone, and the line must say what was not examined.
TEST(Doctor, StateDirectoryLine) {
    using doctor::Level;
    struct Case {
        std::optional<std::string> problem;
        std::optional<unsigned> mode;
        bool is_link;
        bool owner_unread;
        Level level;
        const char* says;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, false, false, Level::Ok, "access list is not examined"},  // Windows, fresh
        {std::nullopt, 0700u, false, false, Level::Ok, "mode 0700"},
        {std::nullopt, 0777u, false, false, Level::Fail, "expected 0700"},
        {std::nullopt, 0755u, false, false, Level::Warn, "0755"},
        {std::string("H is owned by another user (S-1-5-21-9)"), std::nullopt, false, false, Level::Fail, "another user"},
        {std::nullopt, std::nullopt, true, false, Level::Warn, "link or junction"},
        {std::nullopt, std::nullopt, false, true, Level::Warn, "not checked"},  // never an ok it did not have
    };
    for (const auto& c : cases) {
        const auto f = doctor::state_directory_finding("H", c.problem, c.mode, c.is_link, c.owner_unread);
        EXPECT_EQ(f.level, c.level) << c.says;
        EXPECT_EQ(f.check, "state directory");
        EXPECT_NE(f.detail.find(c.says), std::string::npos) << f.detail;
    }
}

// A host that is found but cannot run must not pass for a working one: the
// line says why, as a live agent's runs would fail for the same reason.
TEST(Doctor, HostLine) {
    using doctor::Level;
    using Trial = std::optional<std::expected<platform::RunResult, std::string>>;
    const fs::path cmd = "C:\\npm\\claude.CMD";
    const auto ran = [](int code, std::string out, std::string err, bool timed_out = false) {
        return Trial(platform::RunResult{std::move(out), std::move(err), code, timed_out});
    };
    struct Case {
        std::optional<fs::path> found;
        Trial trial;
        Level level;
        const char* says;
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt, Level::Warn, "not found on the search path"},
        {cmd, ran(0, "2.1.3 (Claude Code)\r\n", ""), Level::Ok, "claude.CMD (2.1.3 (Claude Code))"},
        {cmd, Trial(std::unexpected(std::string("CreateProcessW failed: access denied"))), Level::Warn,
         "does not start: CreateProcessW failed: access denied"},
        {cmd, ran(1, "", "'node' is not recognized as a command\r\nmore\r\n"), Level::Warn,
         "exited with 1: 'node' is not recognized as a command"},
        {cmd, ran(1, "", "", true), Level::Warn, "did not answer within 30 s"},
        {cmd, ran(0, "", ""), Level::Ok, "claude.CMD"},
    };
    for (const auto& c : cases) {
        const auto f = doctor::host_finding(c.found, c.trial);
        EXPECT_EQ(f.level, c.level) << c.says;
        EXPECT_EQ(f.check, "claude");
        EXPECT_NE(f.detail.find(c.says), std::string::npos) << f.detail;
    }
}

TEST(Doctor, RenderPadsTheLevel) {
    EXPECT_EQ(doctor::render({doctor::Level::Ok, "git", "/usr/bin/git"}), "ok   git: /usr/bin/git");
    EXPECT_EQ(doctor::render({doctor::Level::Fail, "spools", "x"}), "fail spools: x");
}

TEST(ListWorking, WorkersOfAnAgent) {
    const std::pair<const char*, bool> cases[] = {
        {"alice-w1", true}, {"alice-w42", true}, {"alice-w", false}, {"alice-wx", false},
        {"alice-w1x", false}, {"alice", false}, {"alicex-w1", false}, {"bob-w1", false}, {"alice-W1", false},
    };
    for (auto [id, want] : cases) EXPECT_EQ(working::is_worker_of(id, "alice"), want) << id;
}

TEST(ListWorking, SelectsWorkingRecordsInNaturalOrder) {
    auto rec = [](PerchState s) { return InfoJson::make("x", "listen", 1, "", s, std::nullopt, std::nullopt); };
    std::vector<std::pair<std::string, InfoJson>> perches{
        {"alice-w10", rec(PerchState::Working)}, {"alice-w2", rec(PerchState::Working)},
        {"bob-w1", rec(PerchState::Working)},    {"alice-w3", rec(PerchState::Listener)},
        {"alice", rec(PerchState::Live)},        {"helper", rec(PerchState::Working)},
    };
    std::vector<std::string> all, alice;
    for (const auto& [id, r] : working::select_working(perches, std::nullopt)) all.push_back(id);
    for (const auto& [id, r] : working::select_working(perches, "alice")) alice.push_back(id);
    EXPECT_EQ(all, (std::vector<std::string>{"alice-w2", "alice-w10", "bob-w1", "helper"}));
    EXPECT_EQ(alice, (std::vector<std::string>{"alice-w2", "alice-w10"}));
}

}  // namespace
}  // namespace quill
