/*
 * Tests the presence rules: which perch ids name workers, how a file's extension is read, the
 * strict and lenient online checks that judge a perch folder by its `ready` marker and its
 * info.json record, the listing of perches under the roost, and the soft stop that takes a perch
 * offline. Each Presence test runs in a fresh home, reached through state() and root(), so the
 * folders it writes start empty.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <set>

#include "common/presence.h"
#include "common/state_dir.h"
#include "common/roost.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/fresh_home.h"
#include "support/run_process.h"

namespace quill {
namespace {

using test::spit;

// The largest 32-bit value, used as a pid that every case below expects to read as dead.
constexpr std::uint32_t kDeadPid = 4294967295u;

// Builds a listener record whose pid is replaced afterwards, since PidValue can hold a number or
// text such as "BUSY".
InfoJson record(const std::string& id, PidValue pid, std::optional<std::uint32_t> parent = std::nullopt) {
    InfoJson info = InfoJson::make(id, "listen", 0, "", PerchState::Listener, parent, std::nullopt);
    info.pid = std::move(pid);
    return info;
}

class Presence : public test::FreshHome {};

// A worker id is a non-empty prefix, then "-w" and at least one digit closing the id: a capital W,
// a missing number or anything after the digits fails.
TEST(PresenceRules, WorkerPerchIds) {
    const std::pair<const char*, bool> cases[] = {
        {"foo-w1", true},     {"bar-w42", true},  {"agent-w0", true},    {"a-wx-w7", true},
        {"agent", false},     {"my-widget", false}, {"foo-psyche", false}, {"w1", false},
        {"-w1", false},       {"foo-w", false},   {"foo-W1", false},     {"foo-w1x", false},
        {"foo-w1-w", false},  {"", false},
    };
    for (auto [id, want] : cases) EXPECT_EQ(is_worker_perch(id), want) << id;
}

TEST(PresenceRules, FileExtension) {
    // A name whose only dot leads it has no extension, yet "..msg" gives "msg"; a trailing dot
    // gives an empty extension, and case is kept as written.
    const std::pair<const char*, std::optional<std::string_view>> cases[] = {
        {"a.msg", "msg"}, {"b.c.msg", "msg"}, {".msg", std::nullopt}, {"..msg", "msg"},
        {"noext", std::nullopt}, {"a.", ""}, {"..", std::nullopt}, {"a.MSG", "MSG"},
    };
    for (auto [name, want] : cases) EXPECT_EQ(file_extension(name), want) << name;
}

// Each situation of a perch folder, with the answer of both tests.
TEST_F(Presence, OnlineTestsPerSituation) {
    const std::uint32_t live = platform::current_pid();
    struct Case {
        const char* id;
        bool ready;
        std::optional<std::string> info_text;  // nothing: no info.json
        bool strict;
        bool lenient;
    };
    // Strict needs `ready` plus a record whose pid is live or BUSY. Lenient also takes `ready`
    // with a missing or unreadable record, or a dead pid whose recorded parent is live and is not
    // 1. Without `ready`, neither test passes.
    const Case cases[] = {
        {"no-ready", false, info_to_json(record("no-ready", live)), false, false},
        {"no-record", true, std::nullopt, false, true},
        {"bad-record", true, std::string("{not valid json"), false, true},
        {"busy", true, info_to_json(record("busy", std::string("BUSY"))), true, true},
        {"live-pid", true, info_to_json(record("live-pid", live)), true, true},
        {"dead-live-parent", true, info_to_json(record("dead-live-parent", kDeadPid, live)), false, true},
        {"dead-no-parent", true, info_to_json(record("dead-no-parent", kDeadPid)), false, false},
        {"dead-dead-parent", true, info_to_json(record("dead-dead-parent", kDeadPid, kDeadPid)), false, false},
        // Pid 1 always runs, but a parent of 1 is an orphan's, never a session.
        {"dead-init-parent", true, info_to_json(record("dead-init-parent", kDeadPid, 1u)), false, false},
    };
    for (const auto& c : cases) {
        const fs::path dir = state().perch(c.id);
        fs::create_directories(dir);
        if (c.ready) spit(dir / "ready", "");
        if (c.info_text) spit(dir / "info.json", *c.info_text);
        EXPECT_EQ(is_perch_online(state(), c.id), c.strict) << c.id;
        EXPECT_EQ(is_target_online(state(), c.id), c.lenient) << c.id;
        // info_file_exists looks only at whether the file is there, so the unreadable record still
        // counts.
        EXPECT_EQ(info_file_exists(state(), c.id), c.info_text.has_value()) << c.id;
    }
    EXPECT_FALSE(is_perch_online(state(), "nobody"));
    EXPECT_FALSE(is_target_online(state(), "nobody"));
    EXPECT_FALSE(info_file_exists(state(), "nobody"));
    EXPECT_FALSE(fs::exists(state().perch("nobody"))) << "a presence test never creates a perch folder";
}

TEST_F(Presence, ReapedChildCountsAsDead) {
    // The shell prints its own pid and has exited and been reaped by the time run returns, so the
    // pid names a finished process.
    const auto child = test::run({"/bin/sh", "-c", "echo $$"});
    ASSERT_EQ(child.exit_code, 0);
    const auto pid = static_cast<std::uint32_t>(std::stoul(child.out));
    const fs::path dir = state().perch("reaped");
    fs::create_directories(dir);
    spit(dir / "ready", "");
    // `ready` sits beside a well-formed record here, so only the dead pid, with no parent
    // recorded, keeps both tests false.
    ASSERT_TRUE(write_info_file(platform::system_disk(), dir / "info.json", record("reaped", pid)));
    EXPECT_FALSE(is_perch_online(state(), "reaped"));
    EXPECT_FALSE(is_target_online(state(), "reaped"));
}

// Only folders holding a readable info.json are listed, each under its folder's name; the empty
// folder, the unreadable record and the plain files are left out.
TEST_F(Presence, EnumerationKeepsFoldersWithReadableRecords) {
    for (const char* id : {"alpha", "beta"}) {
        fs::create_directories(state().perch(id));
        ASSERT_TRUE(write_info_file(platform::system_disk(), state().info_file(id), record(id, 1u)));
    }
    // A record naming another id is listed under its folder's name.
    fs::create_directories(state().perch("gamma"));
    ASSERT_TRUE(write_info_file(platform::system_disk(), state().info_file("gamma"), record("other", 1u)));
    spit(state().perch("bad") / "info.json", "{not valid json");
    fs::create_directories(state().perch("empty"));
    // These are plain files in the roost, not folders, so the listing skips them.
    spit(state().roost() / ".registry", "not a folder");
    spit(state().roost() / ".session-cache", "{}");
    // A link to a perch folder counts as a folder.
    const fs::path elsewhere = root() / "elsewhere";
    fs::create_directories(elsewhere);
    ASSERT_TRUE(write_info_file(platform::system_disk(), elsewhere / "info.json", record("linked", 1u)));
    // The record sits outside the roost and is reached only through this directory link.
    fs::create_directory_symlink(elsewhere, state().roost() / "linked");

    std::set<std::string> ids;
    for (const auto& [id, info] : enumerate_perches(state())) {
        ids.insert(id);
        if (id == "gamma") {
            EXPECT_EQ(info.quill_id, "other");
        }
    }
    EXPECT_EQ(ids, (std::set<std::string>{"alpha", "beta", "gamma", "linked"}));
}

TEST_F(Presence, EnumerationOfEmptyRoost) { EXPECT_TRUE(enumerate_perches(state()).empty()); }

TEST_F(Presence, SoftStopRemovesMarkersAndMessagesOnly) {
    const fs::path dir = state().perch("agent");
    // A folder named like a message, so the soft stop must tell files from folders.
    fs::create_directories(dir / "inbox" / "folder.msg");
    const InfoJson info = record("agent", platform::current_pid());
    ASSERT_TRUE(write_info_file(platform::system_disk(), dir / "info.json", info));
    const std::string record_text = test::slurp(dir / "info.json");
    for (const char* f : {"ready", "poison", ".idle-ready", ".has-messages", "spool.db", ".last-commune-epoch",
                          "wrapper-state.json", ".more-done"})
        spit(dir / f, "x");
    // Of these, only names ending in a lowercase ".msg" with something before the dot are
    // messages; ".msg", "a.MSG" and "a.txt" stay.
    for (const char* f : {"a.msg", "b.c.msg", "a.MSG", "a.txt", ".msg"}) spit(dir / "inbox" / f, "m");
    ASSERT_TRUE(is_perch_online(state(), "agent"));

    // After this call both online tests fail because `ready` is gone, while info.json is left byte
    // for byte and the spool, epoch and wrapper state files remain.
    soft_stop_perch(state().disk(), dir, "agent");

    for (const char* gone : {"ready", "poison", ".idle-ready", ".has-messages", "inbox/a.msg", "inbox/b.c.msg"})
        EXPECT_FALSE(fs::exists(dir / gone)) << gone;
    for (const char* kept : {"spool.db", ".last-commune-epoch", "wrapper-state.json", ".more-done", "inbox/a.MSG",
                             "inbox/a.txt", "inbox/.msg", "inbox/folder.msg"})
        EXPECT_TRUE(fs::exists(dir / kept)) << kept;
    EXPECT_EQ(test::slurp(dir / "info.json"), record_text);
    EXPECT_FALSE(is_perch_online(state(), "agent"));
    EXPECT_FALSE(is_target_online(state(), "agent"));
    EXPECT_TRUE(info_file_exists(state(), "agent"));
    // Back online once `ready` returns beside a live record.
    spit(dir / "ready", "");
    EXPECT_TRUE(is_perch_online(state(), "agent"));
}

// A soft stop removes nothing but markers and messages, and never creates a folder that does not
// exist.
TEST_F(Presence, SoftStopOfBareOrMissingFolderIsHarmless) {
    const fs::path bare = state().perch("bare");
    fs::create_directories(bare);
    spit(bare / "keep", "k");
    soft_stop_perch(state().disk(), bare, "bare");
    EXPECT_TRUE(fs::exists(bare / "keep"));
    soft_stop_perch(state().disk(), state().perch("missing"), "missing");
    EXPECT_FALSE(fs::exists(state().perch("missing")));
}

}  // namespace
}  // namespace quill
