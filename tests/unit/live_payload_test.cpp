/*
 * Tests for the text helpers and for building the payload handed to an agent. The payload joins
 * its memformat file wrapped in tags, its stored context, and pending commune and signoff drop
 * files taken from the project's .claude folder. strip_pulse_log cuts a context at its "## Pulse
 * Log" heading, and the injection form of the payload relies on that cut. Table tests remove and
 * rewrite the files for each case so that no case sees another's files.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/state_dir.h"
#include "common/roost.h"
#include "live/payload.h"
#include "live/text.h"
#include "support/live_fixture.h"

namespace quill::live {
namespace {

using test::spit;

// trim cuts white space from both ends and trim_end only from the end, in both cases including
// multibyte Unicode spaces. Bytes that merely resemble such spaces stay: the 0xA9 ending U+00E9,
// and a lone 0x85 byte.
TEST(LiveText, TrimRemovesUnicodeWhiteSpaceOnly) {
    const struct {
        std::string in, both, end;
    } cases[] = {
        {" \t\r\n a b \n\n", "a b", " \t\r\n a b"},
        {"\u00a0\u2028x\u3000\u2009", "x", "\u00a0\u2028x"},
        {"\u00e9\n", "\u00e9", "\u00e9"},  // U+00E9 ends in 0xA9, not a space byte
        {"   ", "", ""},
        {"", "", ""},
        {"x\x85", "x\x85", "x\x85"},  // a lone 0x85 byte is not U+0085
    };
    for (const auto& c : cases) {
        EXPECT_EQ(trim(c.in), c.both) << c.in;
        EXPECT_EQ(trim_end(c.in), c.end) << c.in;
    }
}

// A valid id is 1 to 64 characters, each a letter, digit, "_" or "-"; every id in test::bad_ids
// gets the same error text.
TEST(LiveText, AgentIdText) {
    EXPECT_TRUE(check_agent_id("scout-1_A"));
    for (const std::string& bad : test::bad_ids())
        EXPECT_EQ(check_agent_id(bad).error(), "invalid agent_id '" + bad + "': must match [A-Za-z0-9_-]{1,64}");
}

// Everything from a "## Pulse Log" heading at the start of a line to the end is dropped, including
// later sections. Trailing white space before the heading is trimmed down to one newline, and a
// heading at the very start leaves "\n".
TEST(StripPulseLog, Table) {
    const struct {
        const char* in;
        const char* out;
    } cases[] = {
        {"## Status\nrunning\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n\n## Pulse Log (gen3)\npulse 1\npulse 2\n", "## Status\nrunning\n"},
        {"## Status\nrunning\n## Pulse Log (gen1)\n", "## Status\nrunning\n"},
        {"\n## Pending Commune (uncommitted)\nhello\n## Pulse Log (gen 5)\nlog content\n",
         "\n## Pending Commune (uncommitted)\nhello\n"},
        {"## Pulse Log (gen 5)\nlog content\n## Pending Commune (uncommitted)\nhello\n", "\n"},
        {"a\n  ## Pulse Log (gen1)\nx", "a\n  ## Pulse Log (gen1)\nx"},  // indented: not a heading
        {"a  \n\n", "a  \n\n"},                                           // no heading: trailing space stays
        {"a \u00a0\n## Pulse Log (gen9)", "a\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(strip_pulse_log(c.in), c.out) << c.in;
}

class PendingSections : public test::LiveFixture {};

// Commune comes before signoff, each as a blank line, a "## Pending ... (uncommitted)" heading and
// the body with a newline ensured. A missing newline at the end of out is added first, so "x"
// becomes "x\n\n## ...". Existing blank lines are not trimmed, and the return value says whether
// anything was appended.
TEST_F(PendingSections, Table) {
    const struct {
        const char* out;
        const char* commune;  // nullptr: no file
        const char* signoff;
        const char* expected;
        bool appended;
    } cases[] = {
        {"", "hello world", nullptr, "\n## Pending Commune (uncommitted)\nhello world\n", true},
        {"", "hello world\n", nullptr, "\n## Pending Commune (uncommitted)\nhello world\n", true},
        {"", "commune body\n", "signoff body\n",
         "\n## Pending Commune (uncommitted)\ncommune body\n\n## Pending Signoff (uncommitted)\nsignoff body\n", true},
        {"", nullptr, "s", "\n## Pending Signoff (uncommitted)\ns\n", true},
        {"existing payload\n", nullptr, nullptr, "existing payload\n", false},
        {"<memformat>\nbody\n</memformat>\n\n", "body\n", nullptr,
         "<memformat>\nbody\n</memformat>\n\n\n## Pending Commune (uncommitted)\nbody\n", true},
        {"x", "", nullptr, "x\n\n## Pending Commune (uncommitted)\n", true},
        {"x\n\n", "b", nullptr, "x\n\n\n## Pending Commune (uncommitted)\nb\n", true},
        {"", "\xff\xfe", nullptr, "", false},  // not UTF-8: skipped
    };
    for (const auto& c : cases) {
        // Removes the drop file and writes it again only when the case gives text, so a null entry
        // means no file.
        const auto drop = [&](const char* kind, const char* text) {
            const auto path = project() / ".claude" / (std::string("ag-") + kind + ".md");
            std::filesystem::remove(path);
            if (text) spit(path, text);
        };
        drop("commune", c.commune);
        drop("signoff", c.signoff);
        std::string out = c.out;
        EXPECT_EQ(append_pending_sections(out, project(), "ag"), c.appended) << c.expected;
        EXPECT_EQ(out, c.expected);
    }
}

TEST_F(PendingSections, LinkedDropFileIsNotFollowed) {
    spit(root() / "elsewhere.md", "secret\n");
    std::filesystem::create_symlink(root() / "elsewhere.md", project() / ".claude" / "ag-commune.md");
    std::string out;
    // A drop file that is a symbolic link is not read, so the linked text never reaches the
    // payload.
    EXPECT_FALSE(append_pending_sections(out, project(), "ag"));
    EXPECT_EQ(out, "");
}

class Payload : public test::LiveFixture {
protected:
    void files(const char* memformat, const char* context, const char* commune = nullptr) {
        if (memformat) spit(memformat_file(state(), "ag"), memformat);
        if (context) spit(context_file(state(), "ag"), context);
        if (commune) spit(project() / ".claude" / "ag-commune.md", commune);
    }
};

TEST_F(Payload, NothingWithoutSources) {
    // With no memformat, context or drop file, both payload forms return nothing rather than an
    // empty string.
    EXPECT_FALSE(download_payload(state(), "ag"));
    EXPECT_FALSE(download_payload_for_injection(state(), "ag"));
}

TEST_F(Payload, WorkedExample) {
    files("body\n", "## Status\nrunning\n", "hello world");
    // Memformat is wrapped in tags and followed by a blank line, then the context, then the
    // pending sections.
    EXPECT_EQ(download_payload(state(), "ag"),
              "<memformat>\nbody\n</memformat>\n\n## Status\nrunning\n\n## Pending Commune (uncommitted)\nhello world\n");
}

TEST_F(Payload, SingleSources) {
    const struct {
        const char* memformat;
        const char* context;
        const char* commune;
        const char* expected;
    } cases[] = {
        {"body\n", nullptr, nullptr, "<memformat>\nbody\n</memformat>\n\n"},
        {"body", nullptr, nullptr, "<memformat>\nbody</memformat>\n\n"},
        {nullptr, "## Status\nrunning\n", nullptr, "## Status\nrunning\n"},
        {nullptr, "", nullptr, ""},
        {nullptr, "# baseline\n", "pending-body\n", "# baseline\n\n## Pending Commune (uncommitted)\npending-body\n"},
        {nullptr, "# baseline", "pending-body\n", "# baseline\n\n## Pending Commune (uncommitted)\npending-body\n"},
    };
    for (const auto& c : cases) {
        for (const auto& p : {memformat_file(state(), "ag"), context_file(state(), "ag"), project() / ".claude" / "ag-commune.md"})
            std::filesystem::remove(p);
        files(c.memformat, c.context, c.commune);
        EXPECT_EQ(download_payload(state(), "ag"), std::optional<std::string>(c.expected)) << c.expected;
    }
}

// The injection form drops the pulse log and its entries; the pending commune "late" is absent
// from the result as well.
TEST_F(Payload, InjectionDropsPulseLogAndWhatFollows) {
    files("mf\n", "## Status\nrunning\n\n## Pulse Log (gen2)\npulse one\npulse two\n", "late\n");
    const auto injected = download_payload_for_injection(state(), "ag");
    ASSERT_TRUE(injected);
    EXPECT_EQ(*injected, "<memformat>\nmf\n</memformat>\n\n## Status\nrunning\n");
}

}  // namespace
}  // namespace quill::live
