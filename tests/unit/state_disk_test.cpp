// Every record of the state directory is read and written through the Disk of
// the StateDir the code is handed, never past it: a test double given to
// `StateDir::at` must see each file, or a link check, a lock or a failure it
// stands for is silently skipped for that file.
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>
#include <functional>
#include <string>
#include <vector>

#include "common/alarm_file.h"
#include "common/hook_output.h"
#include "common/listener.h"
#include "common/presence.h"
#include "common/registry.h"
#include "common/roost.h"
#include "common/spool.h"
#include "common/spool_hint.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "live/amend.h"
#include "live/commune.h"
#include "live/commune_cursor.h"
#include "live/payload.h"
#include "live/spine/spine.h"
#include "live/versioning.h"
#include "live/wrapper/echo_commune.h"
#include "live/wrapper/passive_context.h"
#include "live/wrapper/wrapper_state.h"
#include "platform/disk.h"
#include "platform/process.h"
#include "quill/alarms.h"
#include "quill/hooks/idle.h"
#include "support/recording_disk.h"
#include "support/temp_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class StateDirDisk : public testing::Test {
protected:
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(scratch_, ec);
    }
    fs::path scratch_ = test::make_temp_dir("quill-statedisk-");
};

// One row per record format: where the file is, how the program writes it (none:
// the test lays it down itself, past the recorder) and how the program reads it
// back (true when the reader found what was written; none: nothing reads it
// but to learn whether it is there).
struct RecordFormat {
    const char* name;
    std::function<fs::path(const StateDir&)> path;
    std::function<void(const StateDir&)> write;
    std::function<bool(const StateDir&)> read;
    std::string laid_down = {};  // the text the test writes when `write` is empty
};

TEST_F(StateDirDisk, EveryRecordGoesThroughTheStateDirectorysOwnDisk) {
    const InfoJson bob = InfoJson::make("bob", "listener", 4242, "s-1", PerchState::Listener, std::nullopt, std::nullopt);
    const live::PsycheStatus status{3, "bob-session", "2026-01-02T03:04:05Z", 600};
    const wrapper_state::WrapperHandoffState handoff{"uuid-1", 3, 1700000000};
    const std::int64_t later = 4102444800;  // 2100-01-01: never due during the test

    const std::vector<RecordFormat> formats = {
        {"perch record", [](const StateDir& s) { return s.info_file("bob"); },
         [&](const StateDir& s) {
             fs::create_directories(s.perch("bob"));
             ASSERT_TRUE(write_perch_record(s, "bob", bob));
         },
         [&](const StateDir& s) {
             const auto perches = enumerate_perches(s);
             return perches.size() == 1 && perches[0].second == bob;
         }},
        {"psyche status", [](const StateDir& s) { return live::psyche_status_path(s, "bob"); },
         [&](const StateDir& s) { ASSERT_TRUE(live::write_psyche_status(s, "bob", status)); },
         [&](const StateDir& s) {
             const auto read = live::read_psyche_status(s, "bob");
             return read && read->generation == status.generation && read->session_name == status.session_name;
         }},
        {"alarm file", [](const StateDir& s) { return s.alarm_file("bob"); },
         [&](const StateDir& s) {
             const auto lock = lock_alarm_file(s, "bob");
             ASSERT_TRUE(lock) << lock.error();
             ASSERT_TRUE(write_back_checked(s.disk(), s.alarm_file("bob"), {{later, "wake up"}}));
         },
         [](const StateDir& s) {
             return wrapper::compose_passive_context(s, "bob").find("wake up") != std::string::npos;
         }},
        {"wrapper state", [](const StateDir& s) { return wrapper_state::state_path(s, "bob-psyche"); },
         [&](const StateDir& s) {
             fs::create_directories(s.perch("bob-psyche"));
             ASSERT_TRUE(wrapper_state::write_atomic(s, "bob-psyche", handoff));
         },
         [&](const StateDir& s) { return wrapper_state::load_and_delete(s, "bob-psyche") == handoff; }},
        {"commune cursor", [](const StateDir& s) { return live::last_commune_epoch_path(s, "bob"); },
         [](const StateDir& s) {
             fs::create_directories(s.perch("bob"));
             live::write_last_commune_epoch(s, "bob", 2000);
         },
         [](const StateDir& s) {
             // An older run must not move the cursor back: that takes reading it.
             echo::advance_commune_cursor(s, "bob", 1000);
             return echo::read_commune_cursor(platform::system_disk(), live::last_commune_epoch_path(s, "bob")) ==
                    2000;
         }},
        {"psyche context", [](const StateDir& s) { return live::context_file(s, "bob"); }, nullptr,
         [](const StateDir& s) {
             const auto payload = live::download_payload(s, "bob");
             return payload && payload->find("remembered") != std::string::npos;
         },
         "# bob\nremembered\n"},
        {"spool marker", [](const StateDir& s) { return roost::has_messages_marker(s.perch("bob")); },
         [](const StateDir& s) { ASSERT_TRUE(spool_message(s, "bob", "alice", "hello")); }, nullptr},
        {"spool hint", [](const StateDir& s) { return spool_hint::hint_file(s.perch("bob")); },
         [](const StateDir& s) {
             auto spool = Spool::open(s, "bob");
             ASSERT_TRUE(spool) << spool.error().message;
             ASSERT_EQ(spool->note_nothing_waiting(), true);
         },
         [](const StateDir& s) { return spool_hint::nothing_waiting(s.disk(), s.perch("bob")); }},
    };

    for (const auto& f : formats) {
        SCOPED_TRACE(f.name);
        test::RecordingDisk disk;
        const StateDir state = StateDir::at(scratch_ / f.name, disk);
        const fs::path path = f.path(state);
        if (f.write) {
            disk.clear();
            f.write(state);
            EXPECT_TRUE(disk.saw({"replace", "write_new", "write", "append", "touch"}, path))
                << "written past the state directory's Disk: " << path;
        } else {
            ASSERT_TRUE(platform::system_disk().replace(path, f.laid_down));
        }
        if (!f.read) continue;
        disk.clear();
        EXPECT_TRUE(f.read(state)) << "the reader did not find what was written";
        EXPECT_TRUE(disk.saw({"read"}, path)) << "read past the state directory's Disk: " << path;
    }
}

// One use of a state file: what the program does (`act`) must reach the file at
// `path` through the StateDir's Disk as the operation `op`.
struct DiskUse {
    const char* name;
    const char* op;
    std::function<fs::path(const StateDir&)> path;
    std::function<void(const StateDir&)> act;
};

void expect_each_through_own_disk(const fs::path& scratch, const std::vector<DiskUse>& uses) {
    for (const auto& u : uses) {
        SCOPED_TRACE(u.name);
        test::RecordingDisk disk;
        const StateDir state = StateDir::at(scratch / u.name, disk);
        const fs::path path = u.path(state);
        disk.clear();
        u.act(state);
        EXPECT_TRUE(disk.saw({u.op}, path)) << u.op << " past the state directory's Disk: " << path;
    }
}

// What stands at a state file's name and when it was last written are asked of
// the same Disk: the spool's hint compares the database's size and time, a poll
// reads its alarm file again only when its time moves, and the registry tells
// its own corrupt file from a fresh one by them.
TEST_F(StateDirDisk, FileTimesAreAskedOfTheStateDirectorysOwnDisk) {
    const std::vector<DiskUse> looks = {
        {"alarm file", "stat", [](const StateDir& s) { return s.alarm_file("bob"); },
         [](const StateDir& s) {
             ASSERT_TRUE(write_back_checked(s.disk(), s.alarm_file("bob"), {{4102444800, "wake up"}}));
             EXPECT_TRUE(read_alarm_file(s.disk(), s.alarm_file("bob")).mtime.has_value());
         }},
        {"alarm file, unchanged?", "stat", [](const StateDir& s) { return s.alarm_file("bob"); },
         [](const StateDir& s) {
             ASSERT_TRUE(write_back_checked(s.disk(), s.alarm_file("bob"), {}));
             EXPECT_EQ(alarm_file_mtime(s.disk(), s.alarm_file("bob")),
                       load_with_mtime(s.disk(), s.alarm_file("bob")).mtime);
         }},
        {"spool database", "stat", [](const StateDir& s) { return s.perch("bob") / "spool.db"; },
         [](const StateDir& s) {
             auto spool = Spool::open(s, "bob");
             ASSERT_TRUE(spool) << spool.error().message;
             ASSERT_EQ(spool->note_nothing_waiting(), true);
         }},
        {"registry", "stat", [](const StateDir& s) { return s.roost() / ".registry"; },
         [](const StateDir& s) {
             // A folder in the registry's place is what it must tell apart.
             fs::create_directories(s.roost() / ".registry");
             EXPECT_TRUE(Registry::open(s));
         }},
    };
    expect_each_through_own_disk(scratch_, looks);
}

// Whether a state file is there, and its removal or move, are asked of the same
// Disk: a double standing for a link check or a failure must see them too.
TEST_F(StateDirDisk, LooksRemovalsAndMovesGoThroughTheStateDirectorysOwnDisk) {
    const InfoJson bob = InfoJson::make("bob", "listener", 4242, "s-1", PerchState::Listener, std::nullopt, std::nullopt);
    const std::vector<DiskUse> uses = {
        {"perch online?", "stat", [](const StateDir& s) { return s.ready_file("bob"); },
         [](const StateDir& s) { (void)is_perch_online(s, "bob"); }},
        {"target online?", "stat", [](const StateDir& s) { return s.ready_file("bob"); },
         [](const StateDir& s) { (void)is_target_online(s, "bob"); }},
        {"record there?", "stat", [](const StateDir& s) { return s.info_file("bob"); },
         [](const StateDir& s) { (void)info_file_exists(s, "bob"); }},
        {"Spine running?", "stat", [](const StateDir& s) { return s.ready_file("bob"); },
         [](const StateDir& s) { (void)spine::running_pid(s, "bob", PerchState::Spine); }},
        {"context to amend?", "stat", [](const StateDir& s) { return s.context_file("bob"); },
         [](const StateDir& s) { (void)live::amend_signoff_result(s, "bob", "more"); }},
        {"psyche ready for a commune?", "stat", [](const StateDir& s) { return s.ready_file("bob-psyche"); },
         [](const StateDir& s) { (void)live::commune_result([&] { return s; }, "bob", "hello"); }},
        {"soft stop", "remove", [](const StateDir& s) { return s.ready_file("bob"); },
         [&](const StateDir& s) {
             fs::create_directories(s.perch("bob"));
             ASSERT_TRUE(write_perch_record(s, "bob", bob));
             ASSERT_TRUE(s.disk().touch(s.ready_file("bob")));
             soft_stop_perch(s.disk(), s.perch("bob"), "bob");
         }},
        {"registry set aside", "rename", [](const StateDir& s) { return s.registry_file(); },
         [](const StateDir& s) {
             fs::create_directories(s.registry_file());
             EXPECT_TRUE(Registry::open(s));
         }},
    };
    expect_each_through_own_disk(scratch_, uses);
}

// A Disk that refuses to write one file, as a full disk, a lost permission or
// a scanner holding it would.
class RefusingDisk : public test::RecordingDisk {
public:
    explicit RefusingDisk(fs::path refused) : refused_(std::move(refused)) {}
    platform::FsResult<void> replace(const fs::path& p, std::string_view bytes) override {
        if (refuses(p)) return refuse("replace", p);
        return RecordingDisk::replace(p, bytes);
    }
    platform::FsResult<void> touch(const fs::path& p) override {
        if (refuses(p)) return refuse("touch", p);
        return RecordingDisk::touch(p);
    }

private:
    bool refuses(const fs::path& p) const { return p.lexically_normal() == refused_.lexically_normal(); }
    static platform::FsResult<void> refuse(const char* op, const fs::path& p) {
        return std::unexpected(
            platform::FsError{op, p, "refused by the test", std::make_error_code(std::errc::permission_denied)});
    }
    fs::path refused_;
};

// A record or marker that cannot be written is said on standard error, naming
// the file and why, by every caller that goes on without it.
TEST_F(StateDirDisk, AFailedWriteIsSaidByTheCallerThatGoesOn) {
    struct Case {
        const char* name;
        std::function<fs::path(const StateDir&)> refused;
        std::function<void(const StateDir&)> act;
        std::string said;
    };
    const auto record = [](const StateDir& s, std::uint32_t pid, PerchState kind, const std::string& session) {
        fs::create_directories(s.perch("bob"));
        ASSERT_TRUE(platform::system_disk().replace(
            s.info_file("bob"), info_to_json(InfoJson::make("bob", "listener", pid, session, kind, std::nullopt,
                                                            std::nullopt))));
    };
    const std::vector<Case> cases = {
        {"session patch", [](const StateDir& s) { return s.info_file("bob"); },
         [&](const StateDir& s) {
             record(s, 0, PerchState::Listener, "old");
             hook_output::patch_session_id(s, "bob", "new");
         },
         "keeps its old session"},
        {"busy mark", [](const StateDir& s) { return s.info_file("bob"); },
         [&](const StateDir& s) {
             record(s, platform::current_pid(), PerchState::Listener, "s-1");
             mark_perch_busy(s, "bob");
         },
         "still names this ended poll"},
        {"session cache", [](const StateDir& s) { return hook_output::session_cache_path(s); },
         [&](const StateDir& s) {
             record(s, 0, PerchState::Listener, "s-1");
             ASSERT_TRUE(platform::system_disk().touch(s.ready_file("bob")));
             EXPECT_EQ(hook_output::find_perch_by_session(s, "s-1"), "bob");
         },
         "session cache"},
        {"commune cursor", [](const StateDir& s) { return live::last_commune_epoch_path(s, "bob"); },
         [](const StateDir& s) {
             fs::create_directories(s.perch("bob"));
             live::write_last_commune_epoch(s, "bob", 2000);
         },
         "commune cursor of bob stays"},
        {"alarm file after firing", [](const StateDir& s) { return s.alarm_file("bob"); },
         [](const StateDir& s) {
             ASSERT_TRUE(write_back_checked(platform::system_disk(), s.alarm_file("bob"), {{1000, "due long ago"}}));
             auto cache = read_alarm_file(s.disk(), s.alarm_file("bob")).entries;
             AlarmDrainNotes notes;
             drain_due_into_cache(s, cache, "bob", s.alarm_file("bob"), notes);
         },
         "stay in"},
        {"idle sentinel", [](const StateDir& s) { return s.perch("bob-psyche") / ".more-done"; },
         [&](const StateDir& s) {
             record(s, 0, PerchState::Live, "s-1");
             fs::create_directories(s.perch("bob-psyche"));
             ASSERT_TRUE(platform::system_disk().touch(s.ready_file("bob-psyche")));
             hooks::write_more_done_sentinel([&] { return s; }, "bob");
         },
         "idle turn"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = scratch_ / c.name;
        fs::create_directories(home);
        RefusingDisk disk(c.refused(StateDir::at(home)));
        const StateDir state = StateDir::at(home, disk);
        testing::internal::CaptureStderr();
        c.act(state);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_NE(said.find(c.said), std::string::npos) << said;
        EXPECT_NE(said.find("refused by the test"), std::string::npos) << said;
    }
}

}  // namespace
}  // namespace quill
