// A stop's note of the polls that ran when it took a perch's presence away, and
// the marks by which a stop knows a pid as a process of this state directory.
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

// A record of this state directory may name a pid that a process of this program
// serving a perch of that name elsewhere now has: a stop ends only a process that
// holds its mark for the perch here, and leaves what names one that holds none.
TEST_F(StopNoteFile, AStopEndsOnlyAProcessMarkedAsThePerchsHere) {
    std::filesystem::create_directories(state().perch("bob"));
    const auto yes = [] { return true; };
    for (const bool marked : {false, true}) {
        SCOPED_TRACE(marked ? "marked" : "not marked");
        Child child(state(), "bob", marked);
        InfoJson record = InfoJson::make("bob", "listen", child.pid(), "s", PerchState::Listener, std::nullopt, std::nullopt);
        ASSERT_TRUE(write_perch_record(state(), "bob", record));
        EXPECT_EQ(marked_serving(state(), "bob", child.pid()), marked);
        EXPECT_FALSE(marked_serving(state(), "alice", child.pid())) << "another perch's mark";

        const auto outcome = end_perch_process(state(), "bob", child.pid(), yes, std::chrono::seconds(5));
        if (marked) {
            EXPECT_EQ(outcome, platform::EndOutcome::Ended);
            EXPECT_TRUE(test::eventually([&] { return !child.runs(); }));
        } else {
            EXPECT_EQ(outcome, platform::EndOutcome::NotOurs);
            EXPECT_TRUE(child.runs()) << "a process not marked here was ended";
        }
        const auto after = read_perch_record(state(), "bob");
        ASSERT_TRUE(after);
        EXPECT_EQ(std::holds_alternative<std::string>(after->pid), marked) << "the record was turned to BUSY";
    }
}

}  // namespace
}  // namespace quill
