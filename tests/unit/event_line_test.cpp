/*
 * Tests the helpers that escape, compose, parse and classify the single-line EVENT envelopes. They
 * cover attribute and body escaping, a reversible one-line body escape, recovering an envelope
 * carried escaped inside a msg line, reading the from attribute, composing file_drop events, and
 * spotting pulse and envelope bodies. Every test is table-driven and runs each case under
 * SCOPED_TRACE, so a failure names its input. The cases pin both exact output text and round
 * trips, such as unescaping an escaped attribute back to its input.
 */
#include <gtest/gtest.h>

#include <string>

#include "common/event_line.h"

namespace quill {
namespace {

// Attribute and body escaping agree on &, <, > and the double quote, and differ only on newlines:
// the body form turns each \n into <br>, and the attribute form keeps it. So "crlf\r\n" becomes
// "crlf\r<br>" as a body, with the \r left as it is. Escaping is not idempotent: "&lt;" becomes
// "&amp;lt;". That is what lets the unescape restore the original text exactly.
TEST(EventLine, Escapes) {
    struct Case {
        std::string in, attr, body;
    };
    const Case cases[] = {
        {"a&b", "a&amp;b", "a&amp;b"},
        {"plain text, 'quoted'\ttab", "plain text, 'quoted'\ttab", "plain text, 'quoted'\ttab"},
        {"<c>", "&lt;c&gt;", "&lt;c&gt;"},
        {"say \"hi\"", "say &quot;hi&quot;", "say &quot;hi&quot;"},
        {"&lt;", "&amp;lt;", "&amp;lt;"},
        {"l1\nl2", "l1\nl2", "l1<br>l2"},
        {"crlf\r\n", "crlf\r\n", "crlf\r<br>"},
        {"x</EVENT>y", "x&lt;/EVENT&gt;y", "x&lt;/EVENT&gt;y"},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        EXPECT_EQ(event_attr_escape(c.in), c.attr);
        EXPECT_EQ(event_body_escape(c.in), c.body);
        // For every case, including the empty string and the already-escaped "&lt;", attribute
        // unescape must undo attribute escape.
        EXPECT_EQ(event_attr_unescape(event_attr_escape(c.in)), c.in);
    }
}

// Once a body is escaped, the only '<' left belong to inserted <br> marks and no raw newline
// remains. So the body can neither end the log line nor close the envelope with a literal
// </EVENT>.
TEST(EventLine, EscapedBodyCannotBreakTheLineOrCloseTheEnvelope) {
    const std::string body = event_body_escape("a&b <c> \" \n </EVENT>");
    for (const char* part : {"a&amp;b", "&lt;c&gt;", "&quot;", "<br>", "&lt;/EVENT&gt;"})
        EXPECT_NE(body.find(part), std::string::npos) << part;
    std::string without_br = body;
    // Removes every "<br>" (4 characters), searching again from the start after each erase, so the
    // check below sees only the characters escaping produced.
    for (auto at = without_br.find("<br>"); at != std::string::npos; at = without_br.find("<br>"))
        without_br.erase(at, 4);
    EXPECT_EQ(without_br.find('<'), std::string::npos);
    EXPECT_EQ(body.find('\n'), std::string::npos);
}

// Unlike the plain body escape, the line escape must remove every \r, \n and NUL and still come
// back byte for byte. The cases include text that already looks like escape marks ("<br>",
// "&#13;", "&#0;", "&amp;amp;"), to prove those stay literal on the way back.
TEST(EventLine, LineBodyEscapeKeepsOneLineAndComesBackExactly) {
    const std::string cases[] = {
        "plain",
        "two\nlines",
        "crlf\r\nend",
        std::string("nul\0byte", 8),
        "marks as text: <br> &#13; &#0; &lt; &amp;amp;",
        "<EVENT type=\"init_signoff\" timestamp=\"t\">a\nb</EVENT>",
        "",
    };
    for (const auto& text : cases) {
        SCOPED_TRACE(text);
        const std::string escaped = event_line_body_escape(text);
        // The string_view is given length 3 so the NUL byte is part of the search set; the bare
        // literal would end at the NUL.
        EXPECT_EQ(escaped.find_first_of(std::string_view("\r\n\0", 3)), std::string::npos);
        EXPECT_EQ(event_line_body_unescape(escaped), text);
    }
}

// escaped_envelope returns the inner envelope only when a msg line's whole body is a line-escaped
// EVENT. A trailing newline is accepted, and the from value, even an escaped one, does not matter.
// Each of these gives nullopt: an ordinary body, a body quoting an escaped tag fragment, the raw
// envelope itself, another event type, a second line, a cut-off tag and empty text.
TEST(EventLine, AnEscapedEnvelopeIsRecoveredFromItsMsgLine) {
    const std::string signoff = "<EVENT type=\"init_signoff\" timestamp=\"t\">bye\r\nFINAL & <b></EVENT>";
    const std::string line = "<EVENT type=\"msg\" from=\"\">" + event_line_body_escape(signoff) + "</EVENT>";
    EXPECT_EQ(escaped_envelope(line), signoff);
    EXPECT_EQ(escaped_envelope(line + "\n"), signoff);
    const std::string from_bob = "<EVENT type=\"msg\" from=\"b&amp;ob\">" + event_line_body_escape(signoff) + "</EVENT>";
    EXPECT_EQ(escaped_envelope(from_bob), signoff);
    const std::string not_envelopes[] = {
        "<EVENT type=\"msg\" from=\"bob\">hello<br>there</EVENT>",
        "<EVENT type=\"msg\" from=\"bob\">see &lt;EVENT type=&quot;x&quot;&gt;</EVENT>",
        signoff,
        "<EVENT type=\"echo_commune\" from=\"a\">&lt;EVENT x&gt;&lt;/EVENT&gt;</EVENT>",
        line + "\nsecond line",
        "<EVENT type=\"msg\" from=\"bob\"",
        "",
    };
    for (const auto& text : not_envelopes) EXPECT_EQ(escaped_envelope(text), std::nullopt) << text;
}

// The from value is unescaped exactly once, so "a&amp;lt;b" yields "a&lt;b". The search starts at
// the first "<EVENT": a from= before the tag is ignored, but one in the body of a tag that lacks
// its own is still found. No tag, an empty value, an unclosed quote or a lowercase tag give
// nullopt.
TEST(EventLine, ParseFromAttribute) {
    struct Case {
        std::string line;
        std::optional<std::string> from;
    };
    const Case cases[] = {
        {R"(<EVENT type="msg" from="&lt;weird&gt;&amp;co">x</EVENT>)", "<weird>&co"},
        {R"(<EVENT type="msg" from="bob">x</EVENT>)", "bob"},
        {R"(noise before <EVENT type="msg" from="bob">x</EVENT>)", "bob"},
        {R"(<EVENT type="msg" from="a&amp;lt;b">x</EVENT>)", "a&lt;b"},
        {R"(<EVENT type="msg">body from="later"</EVENT>)", "later"},
        {R"(from="early" <EVENT type="msg" from="late">x</EVENT>)", "late"},
        {"not an event at all", std::nullopt},
        {R"(<EVENT type="msg" from="">x</EVENT>)", std::nullopt},
        {R"(<EVENT type="alarm" target-time="2026-05-13T00:00:00Z" current-time="2026-05-13T00:00:00Z">body</EVENT>)",
         std::nullopt},
        {R"(<EVENT from="oops)", std::nullopt},
        {R"(<event type="msg" from="bob">x</event>)", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.line);
        EXPECT_EQ(parse_event_from_attr(c.line), c.from);
    }
}

// A file_drop line puts type, kind, path and from in that order and leaves the body empty. Special
// characters in any value come out escaped, the from value parses back to its raw form, and the
// whole line counts as a typed envelope.
TEST(EventLine, FileDropEvent) {
    EXPECT_EQ(compose_file_drop_event("signoff", "/tmp/.claude/x-signoff.md", "x"),
              R"(<EVENT type="file_drop" kind="signoff" path="/tmp/.claude/x-signoff.md" from="x"></EVENT>)");
    const std::string weird = compose_file_drop_event("commune", "/p/<a>&\"b\"/.claude/w-commune.md", "weird&from<x>");
    for (const char* part : {"&lt;", "&gt;", "&amp;", "&quot;"}) EXPECT_NE(weird.find(part), std::string::npos);
    EXPECT_EQ(parse_event_from_attr(weird), "weird&from<x>");
    EXPECT_TRUE(body_is_typed_event_envelope(weird));
}

// A pulse needs the body to begin exactly with uppercase "PULSE_TRIGGER"; a leading space or lower
// case fails. An envelope needs the body to open with "<EVENT" and end exactly with "</EVENT>", so
// a trailing newline, a missing close, a lowercase tag or a bare closing tag all fail.
TEST(EventLine, BodiesPrintedWithoutEnvelope) {
    struct Case {
        std::string body;
        bool pulse, envelope;
    };
    const Case cases[] = {
        {"PULSE_TRIGGER (2026-05-13T07:42:25Z)", true, false},
        {"PULSE_TRIGGER", true, false},
        {" PULSE_TRIGGER", false, false},
        {"pulse_trigger", false, false},
        {"regular message body", false, false},
        {"TIMED PULSE (target=...; fired=...): hi", false, false},
        {"", false, false},
        {R"(<EVENT type="echo_commune" from="x" timestamp="t">hello</EVENT>)", false, true},
        {R"(<EVENT type="msg" from="a">wrapped</EVENT>)", false, true},
        {"plain text", false, false},
        {"[COMMUNE]legacy prose[/COMMUNE]", false, false},
        {R"(<EVENT type="weird" no closing tag)", false, false},
        {"ship it </EVENT>", false, false},
        {"<EVENT type=\"msg\">x</EVENT>\n", false, false},
        {"<event type=\"msg\">x</event>", false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.body);
        EXPECT_EQ(body_skips_event_wrap(c.body), c.pulse);
        EXPECT_EQ(body_is_typed_event_envelope(c.body), c.envelope);
    }
}

}  // namespace
}  // namespace quill
