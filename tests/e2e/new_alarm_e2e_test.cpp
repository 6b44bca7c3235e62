// `quill new-alarm` as an agent runs it: the real binary, its own state directory.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "quill/alarms.h"
#include "support/fresh_home.h"
#include "support/run_process.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class NewAlarmE2E : public test::FreshHome {
protected:
    // Each test's state lives under its own root, and the binary finds it through VEY_HOME.
    fs::path home() const { return root() / "vey"; }
    // The binary keeps a perch's alarms as a JSON file under pulses; the tests read and seed that
    // file directly.
    fs::path alarm_file(const std::string& id) const { return home() / "pulses" / (id + ".json"); }

    test::RunResult quill(std::vector<std::string> words, const std::string& input = {}) const {
        // Puts the executable first so `words` become its arguments.
        words.insert(words.begin(), QUILL_BIN);
        return test::run(words, input, {{"VEY_HOME", home().string()}});
    }
};

TEST_F(NewAlarmE2E, SetsAlarmsFromWordsFileAndStdin) {
    const fs::path msg = root() / "msg.txt";
    test::spit(msg, "from a file\n");
    // Each case pairs argv with stdin. The message comes from words after "--" (so "-v" is message
    // text, not an option), from --message-file, or from stdin.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"new-alarm", "me", "2030-01-01T00:00:00Z", "--", "-v", "check", "CI"}, ""},
        {{"new-alarm", "me", "+30m", "--message-file", msg.string()}, ""},
        {{"new-alarm", "me", "+1h"}, "from stdin\n"},
    };
    for (const auto& [words, input] : cases) {
        const auto r = quill(words, input);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_TRUE(r.out.starts_with("Alarm set for me at ")) << r.out;
        EXPECT_EQ(std::count(r.out.begin(), r.out.end(), '\n'), 1) << r.out;
    }
    // All three runs append to the same "me" file, in the order they were set.
    const auto loaded = load_with_mtime(platform::system_disk(), alarm_file("me"));
    ASSERT_EQ(loaded.entries.size(), 3u);
    // 2030-01-01T00:00:00Z is epoch 1893456000, and the words after "--" are joined with single
    // spaces.
    EXPECT_EQ(loaded.entries[0], (AlarmEntry{1893456000, "-v check CI"}));
    EXPECT_EQ(loaded.entries[1].message, "from a file");
    EXPECT_EQ(loaded.entries[2].message, "from stdin");
}

TEST_F(NewAlarmE2E, FailuresAreOneLineOnStandardErrorAndExitOne) {
    test::spit(alarm_file("broken"), "{not a list");
    // An empty expected text means only the one-line rule is checked.
    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"new-alarm", "me", "+h", "x"}, "invalid hours in 'h'\n"},
        {{"new-alarm", "me", "+5m", "", " "},
         "NEW-ALARM-INVALID: no message body. Provide positional args, --message-file <path>, or pipe on stdin.\n"},
        {{"new-alarm", "../me", "+5m", "x"}, ""},
        {{"new-alarm", "broken", "+5m", "x"}, ""},
    };
    for (const auto& [words, want] : cases) {
        const auto r = quill(words);
        EXPECT_EQ(r.exit_code, 1) << words[1];
        EXPECT_EQ(r.out, "") << words[1];
        EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
        if (!want.empty()) {
            EXPECT_EQ(r.err, want);
        }
    }
    // A failing run leaves an unreadable alarm file as it was.
    EXPECT_EQ(test::slurp(alarm_file("broken")), "{not a list");
    // No failing case for "me" created its file.
    EXPECT_FALSE(fs::exists(alarm_file("me")));
}

}  // namespace
}  // namespace quill
