#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <vector>
#include <string>

#include "common/spool.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "common/types.h"
#include "live/wrapper/wrapper_state.h"
#include "platform/disk.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

// Each test gets its own scratch folder as the state directory: nothing here
// reads or changes the process environment.
class StateDirAt : public testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::permissions(scratch_, fs::perms::owner_all, fs::perm_options::replace, ec);
        fs::remove_all(scratch_, ec);
    }
    fs::path scratch_ = test::make_temp_dir("quill-statedir-");
};

TEST_F(StateDirAt, CreatesTheRootPrivateAndNamesEveryFolderUnderIt) {
    const fs::path root = scratch_ / "not" / "yet";
    const StateDir dir = StateDir::at(root);
    EXPECT_EQ(dir.root(), root);
    EXPECT_EQ(fs::status(root).permissions() & fs::perms::all, fs::perms::owner_all);
    for (auto [got, want] : {std::pair{dir.roost(), root / "roost"}, {dir.psyches(), root / "psyches" / "tracked"},
                             {dir.status(), root / "status"}, {dir.bin(), root / "bin"},
                             {dir.pulses(), root / "pulses"}}) {
        EXPECT_EQ(got, want);
        EXPECT_TRUE(fs::is_directory(want)) << want;
        EXPECT_EQ(fs::status(want).permissions() & fs::perms::all, fs::perms::owner_all) << want;
    }
    EXPECT_EQ(dir.perch("bob"), root / "roost" / "bob");
    EXPECT_EQ(dir.info_file("bob"), root / "roost" / "bob" / "info.json");
    EXPECT_EQ(dir.ready_file("bob"), root / "roost" / "bob" / "ready");
    EXPECT_EQ(dir.alarm_file("bob"), root / "pulses" / "bob.json");
    EXPECT_EQ(dir.status_file("bob"), root / "status" / "bob.json");
    EXPECT_FALSE(fs::exists(root / "roost" / "bob")) << "naming a perch does not create it";
}

// Other versions and the hooks of running sessions read these names: each is
// spelt once, in StateDir, and never changes.
TEST_F(StateDirAt, NamesEveryFileAsOtherVersionsReadIt) {
    const StateDir dir = StateDir::at(scratch_);
    const fs::path r = scratch_;
    using F = StateDir::PerchFile;
    const std::pair<F, const char*> perch_files[] = {
        {F::Info, "info.json"},          {F::Ready, "ready"},
        {F::Poison, "poison"},           {F::IdleReady, ".idle-ready"},
        {F::HasMessages, ".has-messages"}, {F::NothingWaiting, ".nothing-waiting"},
        {F::MoreDone, ".more-done"},     {F::Spool, "spool.db"},
        {F::SpoolLog, "spool.db-wal"},   {F::WrapperState, "wrapper-state.json"},
        {F::CommuneCursor, ".last-commune-epoch"}, {F::SpineLog, "spine.log"},
        {F::TouchLog, "touch.log"},      {F::OwnerLock, ".owner.lock"},
        {F::PollsLock, ".polls.lock"},   {F::StoppedPolls, ".stopped-polls"},
        {F::StoppedPollsLock, ".stopped-polls.lock"}, {F::Marks, ".marks"}, {F::Inbox, "inbox"},
    };
    for (const auto& [file, name] : perch_files) {
        EXPECT_EQ(dir.perch_file("bob", file), r / "roost" / "bob" / name);
        EXPECT_EQ(StateDir::in_perch(r / "elsewhere", file), r / "elsewhere" / name);
    }
    const fs::path tracked = r / "psyches" / "tracked";
    const std::pair<fs::path, fs::path> files[] = {
        {dir.polls_lock_file("bob"), r / "roost" / "bob" / ".polls.lock"},
        {dir.registry_file(), r / "roost" / ".registry"},
        {dir.session_cache_file(), r / "roost" / ".session-cache"},
        {dir.alarm_lock_file("bob"), r / "pulses" / "bob.json.lock"},
        {dir.wrapper_pid_file("bob"), r / "status" / ".psyche-wrapper-bob.pid"},
        {dir.wrapper_lock_file("bob"), r / "status" / ".psyche-wrapper-bob.lock"},
        {dir.context_file("bob"), tracked / "bob.md"},
        {dir.context_lock_file("bob"), tracked / ".bob.md.lock"},
        {dir.memformat_file("bob"), tracked / "bob-memformat.xml"},
        {dir.wrapper_log_file("bob"), tracked / "bob.log"},
        {dir.psyche_instructions_file(), tracked / "psyche.md"},
        {dir.echo_input_file(1700000000), tracked / "echo-input-1700000000.jsonl"},
        {dir.moved_log_file("bob"), r / "psyches" / "logs" / "bob.prev.log"},
        {dir.psyches_unmade(), tracked},
    };
    for (const auto& [got, want] : files) EXPECT_EQ(got, want);

    // The names read back, and nothing else does.
    EXPECT_EQ(StateDir::wrapper_pid_file_id(dir.wrapper_pid_file("bob").filename().string()), "bob");
    EXPECT_EQ(StateDir::echo_input_epoch(dir.echo_input_file(42).filename().string()), 42u);
    for (const char* other : {".psyche-wrapper-.pid", ".psyche-wrapper-bob.lock", "psyche-wrapper-bob.pid", "bob.pid"})
        EXPECT_FALSE(StateDir::wrapper_pid_file_id(other)) << other;
    for (const char* other : {"echo-input-.jsonl", "echo-input-12x.jsonl", "echo-input--1.jsonl", "echo-input-1.json",
                              "echo-input-99999999999999999999999.jsonl"})
        EXPECT_FALSE(StateDir::echo_input_epoch(other)) << other;
}

TEST_F(StateDirAt, RefusesAFolderOthersMayWriteTo) {
    for (const auto mode : {fs::perms::group_write, fs::perms::others_write}) {
        const fs::path root = scratch_ / (mode == fs::perms::group_write ? "g" : "o");
        fs::create_directory(root);
        fs::permissions(root, fs::perms::owner_all | mode, fs::perm_options::replace);
        try {
            (void)StateDir::at(root);
            ADD_FAILURE() << "accepted " << root;
        } catch (const Stop& e) {
            EXPECT_TRUE(std::string(e.what()).starts_with("unsafe state directory: ")) << e.what();
        }
    }
}

// A link at the root may lead to a folder of ours, but if another user owns the
// link they could point it at their own folder after the check.
TEST_F(StateDirAt, RefusesALinkAnotherUserOwnsButFollowsOneOfOurOwn) {
    const fs::path target = scratch_ / "ours";
    fs::create_directory(target);
    fs::permissions(target, fs::perms::owner_all, fs::perm_options::replace);
    const fs::path own = scratch_ / "own-link";
    fs::create_directory_symlink(target, own);
    EXPECT_EQ(StateDir::at(own).root(), own);
    if (::geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const fs::path foreign = scratch_ / "foreign-link";
    fs::create_directory_symlink(target, foreign);
    ASSERT_EQ(::lchown(foreign.c_str(), 65534, 65534), 0);
    try {
        (void)StateDir::at(foreign);
        ADD_FAILURE() << "accepted a link another user owns";
    } catch (const Stop& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("unsafe state directory: ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("a link owned by another user"), std::string::npos) << e.what();
    }
}

TEST_F(StateDirAt, StopsWhenTheRootCannotBeCreated) {
    // A file where a parent folder should be: no rights make that a folder.
    ASSERT_TRUE(platform::system_disk().write_new(scratch_ / "file", "x").has_value());
    try {
        (void)StateDir::at(scratch_ / "file" / "home");
        ADD_FAILURE() << "created a folder under a file";
    } catch (const Stop& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("Failed to create VEY_HOME directory: ")) << e.what();
    }
}

// Each record reader, given a valid record at a planted link's target, reads it
// at the target's own name and refuses it through the link: a link at a record's
// name never decides what the program acts on (which process it kills, which
// session it resumes).
TEST_F(StateDirAt, RecordReadersRefuseALinkAtTheName) {
    InfoJson info = InfoJson::make("bob", "listener", 4242, "s-1", PerchState::Listener, std::nullopt, std::nullopt);
    struct Reader {
        const char* name;
        std::string text;
        std::function<bool(const fs::path&)> reads;
    };
    const std::vector<Reader> readers = {
        {"perch record", info_to_json(info),
         [](const fs::path& p) { return read_info_file(platform::system_disk(), p).has_value(); }},
        {"wrapper state", wrapper_state::to_json({"uuid-1", 3, 1700000000}),
         [&](const fs::path& p) {
             // The one reader reads the file at its own place: the link (or the
             // file) is moved there whole.
             const StateDir dir = StateDir::at(scratch_ / "home");
             fs::create_directories(dir.perch("w-psyche"));
             fs::rename(p, wrapper_state::state_path(dir, "w-psyche"));
             return wrapper_state::load_and_delete(dir, "w-psyche").has_value();
         }},
    };
    for (const auto& r : readers) {
        const fs::path target = scratch_ / (std::string(r.name) + ".target");
        const fs::path link = scratch_ / (std::string(r.name) + ".link");
        ASSERT_TRUE(platform::system_disk().replace(target, r.text).has_value());
        fs::create_symlink(target, link);
        EXPECT_FALSE(r.reads(link)) << r.name << " was read through a link";
        EXPECT_TRUE(r.reads(target)) << r.name << " is not readable at its own name";
    }
}

TEST_F(StateDirAt, ThePerchRecordIsReadAndWrittenByIdAndNeverThroughALink) {
    const StateDir dir = StateDir::at(scratch_ / "vey");
    const InfoJson bob = InfoJson::make("bob", "listener", 4242, "s-1", PerchState::Listener, std::nullopt, std::nullopt);
    fs::create_directories(dir.perch("bob"));
    EXPECT_FALSE(read_perch_record(dir, "bob")) << "no record yet";
    ASSERT_TRUE(write_perch_record(dir, "bob", bob));
    EXPECT_EQ(read_perch_record(dir, "bob"), bob);
    EXPECT_EQ(read_info_file(platform::system_disk(), dir.info_file("bob")), bob)
        << "the same file as the path reader's";

    // A record planted as a link to another file: not read, and a write replaces
    // the link itself rather than what it points at.
    const fs::path elsewhere = scratch_ / "elsewhere.json";
    ASSERT_TRUE(platform::system_disk().replace(elsewhere, info_to_json(bob)).has_value());
    fs::create_directories(dir.perch("eve"));
    fs::create_symlink(elsewhere, dir.info_file("eve"));
    EXPECT_FALSE(read_perch_record(dir, "eve"));
    InfoJson eve = bob;
    eve.quill_id = "eve";
    ASSERT_TRUE(write_perch_record(dir, "eve", eve));
    EXPECT_FALSE(fs::is_symlink(fs::symlink_status(dir.info_file("eve"))));
    EXPECT_EQ(read_info_file(platform::system_disk(), elsewhere), bob) << "the link's target was written through";
    EXPECT_EQ(read_perch_record(dir, "eve"), eve);
}

TEST_F(StateDirAt, EachFolderIsMadeOnceAndTheSpoolStillOpensWhenItsFolderVanished) {
    const fs::path root = scratch_ / "vey";
    const StateDir dir = StateDir::at(root);
    ASSERT_TRUE(fs::is_directory(dir.roost()));
    fs::remove_all(root / "roost");
    const StateDir copy = dir;
    EXPECT_EQ(copy.roost(), root / "roost");
    EXPECT_FALSE(fs::exists(root / "roost")) << "a folder this StateDir made is not made again on every call";
    EXPECT_TRUE(fs::is_directory(StateDir::at(root).roost())) << "a new StateDir makes it";

    // A long-lived loop keeps its StateDir: a roost removed under it comes back
    // as soon as a spool is opened there, so no message is turned away.
    fs::remove_all(root / "roost");
    auto spool = Spool::open(dir, "bob");
    ASSERT_TRUE(spool) << spool.error().message;
    ASSERT_TRUE(spool->store("alice", "still here"));
    EXPECT_EQ(spool->pending_count(Waiting::All).value(), 1);
    EXPECT_EQ(fs::status(root / "roost").permissions() & fs::perms::all, fs::perms::owner_all);
}

TEST_F(StateDirAt, AnOpenerMadeOnceOpensOnFirstUseOnlyAndRetriesAfterAFailure) {
    int calls = 0;
    bool fail = true;
    const fs::path root = scratch_ / "once";
    const OpenStateDir open = open_once([&]() -> StateDir {
        ++calls;
        if (fail) throw Stop("not yet");
        return StateDir::at(root);
    });
    EXPECT_EQ(calls, 0) << "making the opener opens nothing";
    EXPECT_THROW((void)open(), Stop);
    EXPECT_THROW((void)open(), Stop) << "a failure is not kept";
    EXPECT_EQ(calls, 2);
    fail = false;
    const OpenStateDir copy = open;
    EXPECT_EQ(open().root(), root);
    EXPECT_EQ(copy().root(), root) << "a copy shares what the first call opened";
    EXPECT_EQ(open().root(), root);
    EXPECT_EQ(calls, 3);
}

}  // namespace
}  // namespace quill
