// A stop's note of the polls that ran when it took a perch's presence away, and
// the marks and starts by which a stop knows a pid as a process of this state
// directory.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/perch_end.h"
#include "common/registry.h"
#include "common/state_dir.h"
#include "common/types.h"
#include "platform/process.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/run_process.h"

namespace quill {

void PrintTo(const NotedProcess& p, std::ostream* out) { *out << "pid " << p.pid << " start " << p.start; }

namespace {

using namespace std::chrono_literals;

TEST(StopNote, ReadsBackWhatItWroteAndSkipsAnyOtherLine) {
    const std::vector<NotedProcess> noted = {{12, 3456}, {4294967295u, 18446744073709551615ull}};
    EXPECT_EQ(parse_stop_note(render_stop_note(noted)), noted);
    EXPECT_EQ(render_stop_note({}), "");
    const std::string mixed =
        "7 70\n"
        "\n"
        "8\n"            // no start
        "0 5\n"          // no process is pid 0
        "-9 90\n"        // not decimal
        "10 1.5\n"       // not a whole number
        "4294967296 1\n" // past 32 bits
        "11  110\n"      // two blanks
        "12 120";        // the last line without its line feed
    EXPECT_EQ(parse_stop_note(mixed), (std::vector<NotedProcess>{{7, 70}, {12, 120}}));
}

class StopNoteFile : public test::FreshHome {};

// A note names a process by pid and start: the same pid with another start is
// another process (the pid handed on), never taken for the one noted.
TEST_F(StopNoteFile, NamesAProcessByItsPidAndStart) {
    const auto self = platform::current_pid();
    const auto start = platform::process_start_time(self);
    ASSERT_TRUE(start);
    EXPECT_EQ(platform::process_start_time(self), start) << "the same every time it is asked";
    EXPECT_FALSE(stop_noted_any(state(), "bob", {{self, *start}})) << "no note yet";
    std::filesystem::create_directories(state().perch("bob"));
    test::spit(state().perch_file("bob", StateDir::PerchFile::StoppedPolls), render_stop_note({{self, *start}}));
    EXPECT_TRUE(stop_noted_any(state(), "bob", {{self, *start}}));
    EXPECT_TRUE(stop_noted_any(state(), "bob", {{self + 1, 1}, {self, *start}}));
    EXPECT_FALSE(stop_noted_any(state(), "bob", {{self, *start + 1}}));
    EXPECT_FALSE(stop_noted_any(state(), "alice", {{self, *start}})) << "another perch's note";
}

// A child of this test (so a process of this program, as a stop sees it) that
// waits until it is ended; with `mark`, it first takes its mark for perch `id`.
class Child {
public:
    Child(const StateDir& state, const std::string& id, bool mark) {
        test::Channel started;
        pid_ = test::fork_child([&]() -> int {
            std::optional<platform::FileLock> held;
            if (mark) {
                auto taken = state.disk().lock_mark(state.perch_file(id, StateDir::PerchFile::Marks), platform::current_pid());
                if (!taken) return 3;
                held = std::move(*taken);
            }
            started.send("started");
            for (;;) ::pause();
        });
        if (started.receive() != "started") throw std::runtime_error("the child did not start");
    }
    ~Child() { end(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    NotedProcess noted() const { return {pid(), platform::process_start_time(pid()).value_or(0)}; }
    // Whether it still runs (not reaped, not a zombie).
    bool runs() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
    void end() {
        if (pid_ <= 0) return;
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
};

bool any_of(const std::vector<std::uint32_t>& pids, std::uint32_t pid) { return std::ranges::find(pids, pid) != pids.end(); }

// Two stops of one perch at once each note the polls they saw: neither undoes what
// the other noted, and a poll either saw is named. What a note named is kept only
// while that process still runs with the noted start.
TEST_F(StopNoteFile, EachStopAddsToTheNoteAndWhatIsGoneIsLeftOut) {
    std::filesystem::create_directories(state().perch("bob"));
    Child first(state(), "bob", false), second(state(), "bob", false), third(state(), "bob", false);
    const auto sees = [](std::vector<std::uint32_t> pids) {
        return std::function<bool(std::uint32_t)>([pids](std::uint32_t pid) { return any_of(pids, pid); });
    };
    const auto note = state().perch_file("bob", StateDir::PerchFile::StoppedPolls);
    // A line from long ago: a pid that a later process may have now.
    test::spit(note, render_stop_note({{first.pid(), first.noted().start + 1}}));

    stop_perch_presence(state(), "bob", sees({first.pid()}));
    stop_perch_presence(state(), "bob", sees({second.pid()}));
    EXPECT_TRUE(stop_noted_any(state(), "bob", {first.noted()})) << "the second stop undid the first's note";
    EXPECT_TRUE(stop_noted_any(state(), "bob", {second.noted()}));
    EXPECT_EQ(parse_stop_note(test::slurp(note)), (std::vector<NotedProcess>{first.noted(), second.noted()}))
        << "the line naming another start of that pid was kept";

    first.end();
    stop_perch_presence(state(), "bob", sees({third.pid()}));
    EXPECT_EQ(parse_stop_note(test::slurp(note)), (std::vector<NotedProcess>{second.noted(), third.noted()}));
    EXPECT_TRUE(std::filesystem::exists(state().perch_file("bob", StateDir::PerchFile::StoppedPollsLock)));

    // Many at once, each seeing one of its own: every one is noted.
    std::vector<std::unique_ptr<Child>> polls;
    for (int i = 0; i < 6; ++i) polls.push_back(std::make_unique<Child>(state(), "bob", false));
    std::vector<pid_t> stops;
    for (const auto& poll : polls)
        stops.push_back(test::fork_child([&, pid = poll->pid()] {
            stop_perch_presence(state(), "bob", sees({pid}));
            return 0;
        }));
    for (const pid_t stop : stops) ASSERT_EQ(test::wait_child(stop), 0);
    for (const auto& poll : polls) EXPECT_TRUE(stop_noted_any(state(), "bob", {poll->noted()})) << poll->pid();
}

// A note is a few short lines: only its first STOP_NOTE_LIMIT bytes are read, so a
// huge file there neither holds a starting poll up nor takes its memory, and no
// line past that, or cut by it, names a process.
TEST_F(StopNoteFile, OnlyTheNotesFirstBytesAreRead) {
    std::filesystem::create_directories(state().perch("bob"));
    const auto note = state().perch_file("bob", StateDir::PerchFile::StoppedPolls);
    const auto self = platform::current_pid();
    const auto start = platform::process_start_time(self);
    ASSERT_TRUE(start);
    const std::string line = render_stop_note({{self, *start}});
    const std::string filler = std::string(STOP_NOTE_LIMIT - 1, '#') + "\n";

    test::spit(note, line + filler);
    EXPECT_TRUE(stop_noted_any(state(), "bob", {{self, *start}})) << "named in the first line";
    test::spit(note, filler + line);
    EXPECT_FALSE(stop_noted_any(state(), "bob", {{self, *start}})) << "a line past the limit was read";
    // Cut at the limit: "<pid> <start>" read as "<pid> <the start's first digits>".
    const std::string head = std::string(STOP_NOTE_LIMIT - line.size() + 2, '#') + "\n";
    test::spit(note, head + line);
    ASSERT_GE(*start, 1000u) << "a start of three digits at least, so that the cut leaves a number";
    EXPECT_EQ(parse_stop_note(test::slurp(note).substr(0, STOP_NOTE_LIMIT)), std::vector<NotedProcess>{})
        << "the line cut by the limit was read";

    // A sparse file of a gibibyte, read under a memory limit well below it.
    {
        std::filesystem::remove(note);
        std::ofstream(note, std::ios::binary) << line;
        std::filesystem::resize_file(note, 1ull << 30);
    }
    const pid_t limited = test::fork_child([&] {
        rlimit limit{};
        if (::getrlimit(RLIMIT_AS, &limit) != 0) return 2;
        // What the process already maps, and room to spare, far below the file.
        const auto mapped = std::stoull(test::slurp("/proc/self/statm")) * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE));
        limit.rlim_cur = mapped + (256ull << 20);
        if (::setrlimit(RLIMIT_AS, &limit) != 0) return 2;
        return stop_noted_any(state(), "bob", {{self, *start}}) ? 0 : 1;
    });
    EXPECT_EQ(test::wait_child(limited), 0) << "the note was not read within the memory limit";
}

// The rule that tells the recorded process from a later holder of its pid.
TEST(WhoseProcess, AMarkOrAStartNoLaterThanTheNamingMakesItOurs) {
    using namespace std::chrono_literals;
    const auto named = std::chrono::system_clock::time_point(std::chrono::hours(500000));
    const auto slack = 20ms;
    struct Case {
        const char* name;
        bool marked, same_start;
        std::optional<std::chrono::system_clock::time_point> started, named_at;
        Recorded want;
    };
    const Case cases[] = {
        {"marked, nothing else known", true, false, std::nullopt, std::nullopt, Recorded::Ours},
        {"marked, though it seems to have started later", true, false, named + 1h, named, Recorded::Ours},
        {"found below one of ours with this start", false, true, std::nullopt, std::nullopt, Recorded::Ours},
        {"started well before the naming", false, false, named - 1h, named, Recorded::Ours},
        {"started within the clocks' grain after it", false, false, named + slack, named, Recorded::Ours},
        {"started after it", false, false, named + slack + 1ms, named, Recorded::HandedOn},
        {"no time for the naming (a registry row)", false, false, named, std::nullopt, Recorded::Unknown},
        {"its start cannot be asked", false, false, std::nullopt, named, Recorded::Unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(judge_recorded(c.marked, c.same_start, c.started, c.named_at, slack), c.want);
    }
}

// The start the system keeps is the start on the wall clock, as a file's time is:
// a file written before a process started is older than its start, one written
// after it is not (within the clocks' grain).
TEST_F(StopNoteFile, AProcessStartComparesWithTheTimeOfAFileWrittenBeforeOrAfterIt) {
    std::filesystem::create_directories(state().perch("bob"));
    const auto before = state().perch("bob") / "before";
    test::spit(before, "x");
    // Far enough apart that no clock's grain can mix them up.
    const auto written_before = written_at(state(), before);
    ASSERT_TRUE(written_before);
    const auto slack = platform::start_time_slack();
    ASSERT_TRUE(test::eventually([&] { return std::chrono::system_clock::now() > *written_before + slack + 200ms; }));
    Child child(state(), "bob", false);
    const auto after = state().perch("bob") / "after";
    test::spit(after, "x");
    const auto started = platform::process_started_at(child.pid());
    ASSERT_TRUE(started);
    EXPECT_GT(*started, *written_before + slack);
    // The file's time comes from a coarser clock: it may seem a little older.
    EXPECT_LE(*started, *written_at(state(), after) + slack);
    EXPECT_FALSE(platform::process_started_at(2147483646u)) << "no such process";
}

// A record of this state directory may name a pid that a process of this program
// serving a perch of that name elsewhere now has: a stop ends a process that holds
// its mark for the perch here, or that started no later than the record naming it
// was written (a process of an older build holds no mark), and leaves one that
// started after the record (the pid handed on), with what names it.
TEST_F(StopNoteFile, AStopEndsTheRecordedProcessMarkedOrNotAndNeverALaterHolderOfItsPid) {
    std::filesystem::create_directories(state().perch("bob"));
    const auto yes = [] { return true; };
    struct Case {
        const char* name;
        bool marked;
        bool record_before_start;  // the record dated before the process started: the pid was handed on
        bool no_time;              // named by what carries no time (a registry row)
        PerchEnd want;
    };
    const Case cases[] = {
        {"marked", true, false, false, PerchEnd::Ended},
        {"marked, the record dated before it", true, true, false, PerchEnd::Ended},
        {"not marked (an older build)", false, false, false, PerchEnd::Ended},
        {"not marked, started after the record", false, true, false, PerchEnd::Another},
        {"not marked, no time to compare", false, false, true, PerchEnd::Unconfirmed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Child child(state(), "bob", c.marked);
        InfoJson record = InfoJson::make("bob", "listen", child.pid(), "s", PerchState::Listener, std::nullopt, std::nullopt);
        ASSERT_TRUE(write_perch_record(state(), "bob", record));
        if (c.record_before_start)
            std::filesystem::last_write_time(state().info_file("bob"),
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        EXPECT_EQ(marked_serving(state(), "bob", child.pid()), c.marked);
        EXPECT_FALSE(marked_serving(state(), "alice", child.pid())) << "another perch's mark";

        auto named = recorded_pid(state(), "bob");
        ASSERT_TRUE(named);
        EXPECT_EQ(named->pid, child.pid());
        if (c.no_time) named->named_at.reset();
        const auto outcome = end_perch_process(state(), "bob", *named, yes, std::chrono::seconds(5));
        EXPECT_EQ(outcome, c.want);
        if (ended_here(c.want)) {
            EXPECT_TRUE(test::eventually([&] { return !child.runs(); }));
        } else {
            EXPECT_TRUE(child.runs()) << "a process not known to be the recorded one was ended";
        }
        const auto after = read_perch_record(state(), "bob");
        ASSERT_TRUE(after);
        EXPECT_EQ(std::holds_alternative<std::string>(after->pid), ended_here(c.want)) << "the record was turned to BUSY";
    }
}

// A process found below one of ours (a wrapper's inner poll) is known by the start
// it had when it was found: the same pid with another start is another process.
TEST_F(StopNoteFile, AProcessFoundBelowOneOfOursIsKnownByItsStartThen) {
    std::filesystem::create_directories(state().perch("bob"));
    const auto yes = [] { return true; };
    Child other(state(), "bob", false);
    EXPECT_EQ(end_recorded_process(state(), "bob", {other.pid(), std::nullopt, other.noted().start + 1}, yes, 5s),
              PerchEnd::Unconfirmed);
    EXPECT_TRUE(other.runs());
    Child found(state(), "bob", false);
    EXPECT_EQ(end_recorded_process(state(), "bob", {found.pid(), std::nullopt, found.noted().start}, yes, 5s),
              PerchEnd::Ended);
    EXPECT_TRUE(test::eventually([&] { return !found.runs(); }));
}

// A record rewritten with its pid kept (a session's id refreshed) would date the
// record after a later holder of that pid and make it look recorded: the pid of a
// process that started after the record was written is turned to BUSY instead.
TEST_F(StopNoteFile, ARewriteForgetsAPidHandedOnAndKeepsTheRecordedOne) {
    std::filesystem::create_directories(state().perch("bob"));
    for (const bool handed_on : {false, true}) {
        SCOPED_TRACE(handed_on ? "handed on" : "the recorded process");
        Child child(state(), "bob", false);
        InfoJson record = InfoJson::make("bob", "listen", child.pid(), "s", PerchState::Listener, std::nullopt, std::nullopt);
        ASSERT_TRUE(write_perch_record(state(), "bob", record));
        if (handed_on)
            std::filesystem::last_write_time(state().info_file("bob"),
                                             std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
        forget_handed_on_pid(state(), "bob", record, written_at(state(), state().info_file("bob")));
        EXPECT_EQ(std::holds_alternative<std::string>(record.pid), handed_on);
    }
    InfoJson gone = InfoJson::make("bob", "listen", 2147483646u, "s", PerchState::Listener, std::nullopt, std::nullopt);
    forget_handed_on_pid(state(), "bob", gone, std::nullopt);
    EXPECT_EQ(gone.pid, PidValue(2147483646u)) << "a pid nothing runs at is left as it is";
}

}  // namespace
}  // namespace quill
