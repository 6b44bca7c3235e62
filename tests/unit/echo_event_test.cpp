// The echo_commune event line and the order of its deliveries.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "common/event_line.h"
#include "live/wrapper/echo_event.h"
#include "platform/utf8.h"
#include "quill/poll_logic.h"

namespace quill::echo {
namespace {

TEST(EchoEvent, ExactLineAndEscaping) {
    EXPECT_EQ(format_echo_event("foo-psyche", "2026-05-14T12:00:00+00:00", "Brief", "hello"),
              R"(<EVENT type="echo_commune" from="foo-psyche" timestamp="2026-05-14T12:00:00+00:00" note="Brief">hello</EVENT>)");

    const std::string quoted = format_echo_event("f", "t", "a\"b", "body");
    EXPECT_NE(quoted.find(R"(note="a&quot;b">body</EVENT>)"), std::string::npos) << quoted;

    const std::string hostile = format_echo_event("a&b", "t", "n", "a&b<c>d\"e\nf</EVENT>");
    EXPECT_NE(hostile.find(R"(from="a&amp;b")"), std::string::npos);
    EXPECT_TRUE(hostile.ends_with(">a&amp;b&lt;c&gt;d&quot;e<br>f&lt;/EVENT&gt;</EVENT>")) << hostile;
    EXPECT_EQ(hostile.find("</EVENT>"), hostile.size() - 8);
    EXPECT_EQ(hostile.find('\n'), std::string::npos);
    // Already-escaped text is escaped again, never decoded.
    EXPECT_NE(format_echo_event("f", "t", "n", "&lt;").find(">&amp;lt;</EVENT>"), std::string::npos);
    // A line feed becomes <br>, a carriage return and NUL their marks: the event
    // stays one line a poll prints as it is, and the brief comes back whole.
    const std::string brief("a\r\nb\0c", 6);
    const std::string event = format_echo_event("f", "t", "n", brief);
    EXPECT_TRUE(event.ends_with(">a&#13;<br>b&#0;c</EVENT>")) << event;
    EXPECT_EQ(poll::render_delivery_line({"alice-psyche", event}), event);
    const auto body_at = event.find('>') + 1;
    EXPECT_EQ(event_line_body_unescape(event.substr(body_at, event.size() - 8 - body_at)), brief);
}

// The brief between the event's tags, unescaped.
std::string brief_of(const std::string& event) {
    const auto body_at = event.find('>') + 1;
    return event_line_body_unescape(event.substr(body_at, event.size() - 8 - body_at));
}

// A brief whose event would pass the limit once escaped (every character of it
// may grow up to six times) is cut at a character boundary, as little as the
// limit asks, and ends in a note that says how much was left out; one that fits
// stays whole.
TEST(EchoEvent, ABriefTooLargeOnceEscapedIsCutToFitWithANote) {
    const std::string head = format_echo_event("f", "t", "n", "", std::string::npos);
    struct Case {
        std::string what;
        std::string brief;
        std::size_t limit;
        bool cut;
    };
    std::string accents;
    for (int i = 0; i < 200; ++i) accents += "\xC3\xA9";  // U+00E9, two bytes each
    const std::vector<Case> cases{
        {"carriage returns", "start" + std::string(400, '\r') + "end", 300, true},
        {"quotes", std::string(400, '"'), 301, true},
        {"line feeds and NULs", std::string(300, '\n') + std::string(300, '\0'), 302, true},
        {"two-byte characters", accents, 303, true},
        {"two-byte characters, one byte less", accents, 304, true},
        {"exactly at the limit", std::string(50, '&'), head.size() + 50 * 5, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string event = format_echo_event("f", "t", "n", c.brief, c.limit);
        EXPECT_LE(event.size(), c.limit);
        EXPECT_TRUE(event.starts_with(head.substr(0, head.size() - 8))) << event;
        EXPECT_TRUE(event.ends_with("</EVENT>")) << event;
        EXPECT_EQ(event.find('\n'), std::string::npos);
        EXPECT_TRUE(utf8::is_valid(event)) << event;
        const std::string brief = brief_of(event);
        if (!c.cut) {
            EXPECT_EQ(brief, c.brief);
            continue;
        }
        const std::regex note(R"(\n\n\[This brief was cut to fit one message: the last (\d+) of its (\d+) bytes were left out\.\]$)");
        std::smatch m;
        ASSERT_TRUE(std::regex_search(brief, m, note)) << brief;
        EXPECT_EQ(std::stoull(m[2].str()), c.brief.size());
        const std::size_t left_out = std::stoull(m[1].str());
        ASSERT_LT(left_out, c.brief.size());
        const std::size_t kept = c.brief.size() - left_out;
        EXPECT_EQ(brief.substr(0, brief.size() - m[0].length()), c.brief.substr(0, kept));
        // No more was cut than the limit asks: one more character would not fit.
        const std::size_t step = c.brief[kept] == '\xC3' ? 2 : 1;
        const std::string longer = brief.substr(0, kept) + c.brief.substr(kept, step) +
                                   cut_brief_note(left_out - step, c.brief.size());
        EXPECT_GT(event.size() - event_line_body_escape(brief).size() + event_line_body_escape(longer).size(), c.limit);
    }
}

// Without a limit given, the event fits one frame from its sender (the forwarded
// copy's, the larger of the two), whatever escaping does to the brief.
TEST(EchoEvent, AnEventAlwaysFitsOneMessage) {
    const std::string brief = "begin" + std::string(6u << 20, '\r') + "end";  // 30 MiB once escaped
    const std::string event = format_echo_event("alice-psyche", "2026-05-14T12:00:00+00:00", ECHO_NOTE, brief);
    EXPECT_LE(event.size(), max_body_bytes("alice-psyche"));
    EXPECT_GT(event.size() + 64, max_body_bytes("alice-psyche")) << "cut no more than it must";
    EXPECT_FALSE(wire_refusal("alice-psyche", event)) << *wire_refusal("alice-psyche", event);
    EXPECT_FALSE(wire_refusal("", event));
    EXPECT_TRUE(brief_of(event).starts_with("begin\r\r"));
    EXPECT_TRUE(event.ends_with(" bytes were left out.]</EVENT>"));
}

TEST(EchoEvent, NoteIsThirtyThreeBytesWithAnEmDash) {
    EXPECT_EQ(ECHO_NOTE.size(), 33u);
    EXPECT_EQ(ECHO_NOTE, "Echo commune brief \xE2\x80\x94 auto-fired");
}

struct Call {
    std::string who, target, from, body;
};

std::vector<Call> dispatch(std::string self, std::string psyche, std::vector<std::string> briefs, bool forward) {
    std::vector<Call> calls;
    dispatch_commune_markers(
        self, psyche, briefs, "2026-05-14T12:00:00+00:00", forward,
        [&](std::string_view t, std::string_view b) { calls.push_back({"psyche", std::string(t), "", std::string(b)}); },
        [&](std::string_view t, std::string_view f, std::string_view b) {
            calls.push_back({"self", std::string(t), std::string(f), std::string(b)});
        });
    return calls;
}

TEST(EchoDispatch, OnePsycheDeliveryWithoutForwarding) {
    const auto calls = dispatch("agent", "agent-psyche", {"hello"}, false);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].who, "psyche");
    EXPECT_EQ(calls[0].target, "agent-psyche");
    EXPECT_TRUE(calls[0].body.starts_with(R"(<EVENT type="echo_commune" from="agent-psyche")"));
    EXPECT_NE(calls[0].body.find("note=\"Echo commune brief \u2014 auto-fired\""), std::string::npos);
    EXPECT_TRUE(calls[0].body.ends_with(">hello</EVENT>"));
    EXPECT_EQ(calls[0].body.find("ECHO_COMMUNE ("), std::string::npos);
}

TEST(EchoDispatch, ForwardingOrderAndSkippedBriefs) {
    const auto one = dispatch("agent", "agent-psyche", {"hello"}, true);
    ASSERT_EQ(one.size(), 2u);
    EXPECT_EQ(one[1].who, "self");
    EXPECT_EQ(one[1].target, "agent");
    EXPECT_EQ(one[1].from, "agent-psyche");
    EXPECT_EQ(one[1].body, one[0].body);

    const auto two = dispatch("agent", "agent-psyche", {"first", "", "second", " "}, true);
    std::vector<std::string> order;
    for (const auto& c : two) order.push_back(c.who + ":" + c.body.substr(c.body.rfind('>', c.body.size() - 9) + 1));
    EXPECT_EQ(order, (std::vector<std::string>{"psyche:first</EVENT>", "self:first</EVENT>", "psyche:second</EVENT>",
                                                "self:second</EVENT>", "psyche: </EVENT>", "self: </EVENT>"}));

    EXPECT_TRUE(dispatch("agent", "agent-psyche", {""}, true).empty());
    EXPECT_TRUE(dispatch("agent", "agent-psyche", {}, true).empty());
}

TEST(EchoDispatch, SenderComesFromSelfAndAThrowEndsTheDispatch) {
    const auto calls = dispatch("agent", "other-psyche", {"x"}, true);
    EXPECT_EQ(calls[0].target, "other-psyche");
    EXPECT_NE(calls[0].body.find(R"(from="agent-psyche")"), std::string::npos);

    int psyche_calls = 0;
    EXPECT_THROW(dispatch_commune_markers(
                     "agent", "agent-psyche", {"a", "b"}, "t", true,
                     [&](std::string_view, std::string_view) { ++psyche_calls; },
                     [&](std::string_view, std::string_view, std::string_view) { throw std::runtime_error("down"); }),
                 std::runtime_error);
    EXPECT_EQ(psyche_calls, 1);
}

}  // namespace
}  // namespace quill::echo
