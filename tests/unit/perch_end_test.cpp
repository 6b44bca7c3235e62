// A stop's note of the polls that ran when it took a perch's presence away.
#include <gtest/gtest.h>

#include <unistd.h>

#include "common/perch_end.h"
#include "common/state_dir.h"
#include "platform/process.h"
#include "support/fresh_home.h"
#include "support/run_process.h"

namespace quill {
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

}  // namespace
}  // namespace quill
