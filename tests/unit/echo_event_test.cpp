// The echo_commune event line and the order of its deliveries.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/event_line.h"
#include "live/wrapper/echo_event.h"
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
