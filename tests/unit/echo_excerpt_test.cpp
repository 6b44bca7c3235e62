// The transcript excerpt of an echo commune: which lines are kept, the byte
// budget, the outcome and the cursor rule.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "live/wrapper/echo_excerpt.h"
#include "platform/disk.h"
#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::echo {
namespace {

namespace fs = std::filesystem;
using test::slurp;
using test::spit;

// A line is kept only when its whole-second UTC time is strictly later than this value.
constexpr std::int64_t CURSOR = 1713600000;  // 2024-04-20T08:00:00Z

// One row: a label printed on failure, one raw transcript line and whether keep_line should keep
// it.
struct KeepCase {
    const char* name;
    std::string line;
    bool kept;
};

// The timestamp must be text with an offset; it is moved to UTC, its fraction dropped, and it must
// be later than the cursor. type must be exactly "user" or "assistant". A user line is kept when
// content is a string, an object, or an array with no tool_result block. An assistant line is kept
// only when content is an array holding a block of type "text" or "thinking".
TEST(EchoKeepLine, Table) {
    const KeepCase cases[] = {
        {"same second as cursor", R"({"type":"user","timestamp":"2024-04-20T08:00:00Z","message":{"content":"x"}})", false},
        {"one second later", R"({"type":"user","timestamp":"2024-04-20T08:00:01Z","message":{"content":"x"}})", true},
        {"offset applied: same second", R"({"type":"user","timestamp":"2024-04-20T10:00:00+02:00","message":{"content":"x"}})", false},
        {"offset applied: later", R"({"type":"user","timestamp":"2024-04-20T10:00:01+02:00","message":{"content":"x"}})", true},
        {"fraction dropped", R"({"type":"user","timestamp":"2024-04-20T08:00:00.900Z","message":{"content":"x"}})", false},
        {"no timestamp", R"({"type":"user","message":{"role":"user","content":"x"}})", false},
        {"timestamp not text", R"({"type":"user","timestamp":1713600005,"message":{"content":"x"}})", false},
        {"timestamp without offset", R"({"type":"user","timestamp":"2024-04-20T08:00:05","message":{"content":"x"}})", false},
        {"not json", "not json", false},
        {"empty line", "", false},
        {"array at top", R"([{"type":"user","timestamp":"2024-04-20T08:00:05Z"}])", false},
        {"system type", R"({"type":"system","timestamp":"2024-04-20T08:00:05Z","message":{"content":"x"}})", false},
        {"no type", R"({"timestamp":"2024-04-20T08:00:05Z","message":{"content":"x"}})", false},
        {"type in other case", R"({"type":"User","timestamp":"2024-04-20T08:00:05Z","message":{"content":"x"}})", false},
        {"assistant in other case", R"({"type":"ASSISTANT","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"text"}]}})", false},
        {"user text", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":"hello world"}})", true},
        {"user tool_result", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"text","text":"a"},{"type":"tool_result","content":"b"}]}})", false},
        {"user text blocks", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"text","text":"a"}]}})", true},
        {"user empty array", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":[]}})", true},
        {"user object", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":{"a":1}}})", true},
        {"user null content", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":null}})", false},
        {"user number content", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":3}})", false},
        {"user no content", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{}})", false},
        {"user message not object", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":"hi"})", false},
        {"assistant text", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"text","text":"reply"}]}})", true},
        {"assistant thinking", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"thinking","thinking":"hm"}]}})", true},
        {"assistant text beside tool_use", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"tool_use"},{"type":"text"}]}})", true},
        {"assistant tool_use only", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"tool_use","name":"Bash"}]}})", false},
        {"assistant empty array", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[]}})", false},
        {"assistant plain text", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":"reply"}})", false},
        {"assistant object", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":{"type":"text"}}})", false},
        {"assistant block type not text", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":1},"text"]}})", false},
        // A lone surrogate escape in the text of a message keeps the line; in a
        // field the filter reads it matches nothing.
        {"user text with a lone surrogate", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z","message":{"content":"cut \ud83d"}})", true},
        {"assistant text block with one", R"({"type":"assistant","timestamp":"2024-04-20T08:00:05Z","message":{"content":[{"type":"text","text":"\udc00"}]}})", true},
        {"type holding one", R"({"type":"user\ud800","timestamp":"2024-04-20T08:00:05Z","message":{"content":"x"}})", false},
        {"timestamp holding one", R"({"type":"user","timestamp":"2024-04-20T08:00:05Z\ud800","message":{"content":"x"}})", false},
    };
    // keep_line takes just the line and the cursor; each row's label is printed if its result
    // differs.
    for (const auto& c : cases) EXPECT_EQ(keep_line(c.line, CURSOR), c.kept) << c.name;
}

// An assistant text line of exactly `size` bytes at CURSOR + `offset` seconds.
std::string assistant_line(int offset, std::size_t size) {
    // The seconds are padded to two digits. For example, offset 1 gives "08:00:01Z", one second
    // past CURSOR; offset must stay within 0 to 59.
    const std::string stamp = "2024-04-20T08:00:" + std::string(offset < 10 ? "0" : "") + std::to_string(offset) + "Z";
    const std::string head = R"({"type":"assistant","timestamp":")" + stamp + R"(","message":{"content":[{"type":"text","text":")";
    const std::string tail = R"("}]}})";
    // The 'x' filler count is size minus head and tail, so the line is exactly size bytes long;
    // size must be at least the head and tail together.
    return head + std::string(size - head.size() - tail.size(), 'x') + tail;
}

// Each test gets its own temporary folder, removed afterwards. src is the transcript inside it and
// dst the excerpt.
class EchoExcerpt : public testing::Test {
protected:
    void SetUp() override { dir_ = test::make_temp_dir(); }
    void TearDown() override { fs::remove_all(dir_); }
    fs::path src() const { return dir_ / "t.jsonl"; }
    fs::path dst() const { return dir_ / "echo-input-1.jsonl"; }
    fs::path dir_;
};

// Three kept lines of 134, 135 and 133 bytes, and a tool_use-only line that keep_line drops. Each
// counted line includes its "\n", so the full run gives 135+136+134 bytes over 3 lines.
TEST_F(EchoExcerpt, BudgetKeepsTheNewestWholeLines) {
    const std::string a = assistant_line(1, 134), b = assistant_line(2, 135), c = assistant_line(3, 133);
    const std::string tool =
        R"({"type":"assistant","timestamp":"2024-04-20T08:00:04Z","message":{"content":[{"type":"tool_use"}]}})";
    spit(src(), a + "\n" + b + "\n" + c + "\n" + tool + "\n");

    const auto all = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 65536);
    ASSERT_TRUE(all.has_value());
    EXPECT_EQ(*all, (ExcerptStats{135 + 136 + 134, 3, 0}));
    EXPECT_EQ(slurp(dst()), a + "\n" + b + "\n" + c + "\n");
    EXPECT_EQ(slurp(dst()).find("tool_use"), std::string::npos);

    // The budget is spent from the newest line back. c takes 134 of the 150 bytes; b's 136 more
    // would make 270, so b is not taken and neither is anything older.
    const auto tight = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 150);
    ASSERT_TRUE(tight.has_value());
    EXPECT_EQ(*tight, (ExcerptStats{134, 1, 0}));
    // dst held three lines from the previous call and now holds one, so the excerpt is opened with
    // truncation, not appended to.
    EXPECT_EQ(slurp(dst()), c + "\n");  // the existing file was truncated

    // A line dropped early never comes back: the newest line alone is over budget.
    spit(src(), a + "\n" + assistant_line(5, 200) + "\n");
    // The newest line needs 201 bytes. a's 135 would fit on its own, but the walk has already
    // stopped, so the stats come back empty.
    EXPECT_EQ(*extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 150), (ExcerptStats{0, 0, 0}));
}

// A 134-byte line needs 135 bytes with its "\n", so budgets of 0 and 134 keep nothing. The excerpt
// file is still created, empty.
TEST_F(EchoExcerpt, ZeroBudgetAndOversizeLineGiveAnEmptyFile) {
    spit(src(), assistant_line(1, 134) + "\n");
    for (const std::size_t budget : {std::size_t{0}, std::size_t{134}}) {
        const auto r = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, budget);
        ASSERT_TRUE(r.has_value());
        EXPECT_EQ(*r, (ExcerptStats{0, 0, 0})) << budget;
        EXPECT_TRUE(fs::exists(dst()));
        EXPECT_EQ(fs::file_size(dst()), 0u);
    }
    // A budget of exactly 135 fits the line, so a line that uses the budget exactly is kept.
    EXPECT_EQ(extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 135)->lines_written, 1u);  // 134 + its "\n"
}

// CRLF endings are written out as "\n". The last line has no line end, is still kept and gains a
// "\n". The third field comes to 1 for a source with one line of raw non-UTF-8 bytes and one blank
// line.
TEST_F(EchoExcerpt, LineEndsUnreadableLinesAndTheLastLine) {
    const std::string a = assistant_line(1, 134), b = assistant_line(2, 140);
    spit(src(), a + "\r\n" + "{\"type\":\"user\",\"bad\":\"\xff\xfe\"}\r\n\r\n" + b);  // no final line end
    const auto r = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 65536);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(*r, (ExcerptStats{135 + 141, 2, 1}));
    EXPECT_EQ(slurp(dst()), a + "\n" + b + "\n");
}

// A missing source fails with no_such_file_or_directory before the excerpt is opened. from_result
// maps that to "missing" with zero counts, which is the one outcome that leaves the cursor where
// it was.
TEST_F(EchoExcerpt, MissingSourceIsNotFoundAndCreatesNothing) {
    const auto r = extract_excerpt(platform::system_disk(), dir_ / "absent.jsonl", dst(), CURSOR, 65536);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dst()));
    const auto source = ExcerptSource::from_result(r);
    EXPECT_EQ(source.tag(), std::make_tuple(0u, 0u, 0u, std::string_view("missing")));
    EXPECT_FALSE(should_bump_cursor(source));
}

TEST_F(EchoExcerpt, OtherFailuresAreIoErrors) {
    spit(src(), assistant_line(1, 134) + "\n");
    // A source that opens but cannot be read (a folder), and an excerpt that cannot be created.
    const auto folder = extract_excerpt(platform::system_disk(), dir_, dst(), CURSOR, 65536);
    ASSERT_FALSE(folder.has_value());
    EXPECT_NE(folder.error().code, std::errc::no_such_file_or_directory);
    EXPECT_FALSE(fs::exists(dst()));  // a read that fails midway ends the excerpt before any write
    // Any failure other than a missing source maps to ExcerptIoErr.
    EXPECT_TRUE(std::holds_alternative<ExcerptIoErr>(ExcerptSource::from_result(folder).value()));

    // A link planted where the excerpt goes is never written through.
    const fs::path victim = dir_ / "victim";
    spit(victim, "keep");
    // With a link at the excerpt's name, the call fails and the linked file keeps its text. Unlike
    // a missing source, this failure still moves the cursor.
    fs::create_symlink(victim, dst());
    const auto linked = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 65536);
    ASSERT_FALSE(linked.has_value());
    EXPECT_EQ(slurp(victim), "keep");
    EXPECT_TRUE(should_bump_cursor(ExcerptSource::from_result(linked)));
}

// The transcript is read at its own name only: a link there is refused like one
// at the excerpt's name, and what it points to is never excerpted.
// The transcript is Claude Code's file: a link there is read through, as before;
// only the excerpt, which lies in the state directory, refuses a link at its name.
TEST_F(EchoExcerpt, ALinkedTranscriptIsReadButALinkAtTheExcerptIsRefused) {
    // src is a link to elsewhere.jsonl; it is read through, and the one line it points to is kept.
    const fs::path elsewhere = dir_ / "elsewhere.jsonl";
    spit(elsewhere, assistant_line(1, 134) + "\n");
    fs::create_symlink(elsewhere, src());
    const auto r = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 65536);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->lines_written, 1u);

    fs::remove(dst());
    const fs::path target = dir_ / "target.jsonl";
    spit(target, "keep\n");
    // A link at the excerpt's name is refused, and its target keeps "keep\n".
    fs::create_symlink(target, dst());
    const auto refused = extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 65536);
    EXPECT_FALSE(refused.has_value());
    EXPECT_EQ(slurp(target), "keep\n");
}

// The created excerpt has no group or other permission bits, so only its owner can reach it.
TEST_F(EchoExcerpt, ExcerptFileIsPrivate) {
    spit(src(), assistant_line(1, 134) + "\n");
    ASSERT_TRUE(extract_excerpt(platform::system_disk(), src(), dst(), CURSOR, 65536).has_value());
    EXPECT_EQ(fs::status(dst()).permissions() & (fs::perms::group_all | fs::perms::others_all), fs::perms::none);
}

// tag gives bytes, lines, the third count and a word; only ok carries counts, and io_err shows
// zeros whatever its message. The cursor moves for ok and io_err but not for missing.
TEST(EchoExcerptSource, TagAndCursorRule) {
    const ExcerptSource ok(ExcerptOk{{10, 2, 0}});
    const ExcerptSource missing(ExcerptMissing{});
    const ExcerptSource io(ExcerptIoErr{"permission denied"});
    EXPECT_EQ(ok.tag(), std::make_tuple(10u, 2u, 0u, std::string_view("ok")));
    EXPECT_EQ(missing.tag(), std::make_tuple(0u, 0u, 0u, std::string_view("missing")));
    EXPECT_EQ(io.tag(), std::make_tuple(0u, 0u, 0u, std::string_view("io_err")));
    EXPECT_TRUE(should_bump_cursor(ok));
    EXPECT_FALSE(should_bump_cursor(missing));
    EXPECT_TRUE(should_bump_cursor(io));
}

}  // namespace
}  // namespace quill::echo
