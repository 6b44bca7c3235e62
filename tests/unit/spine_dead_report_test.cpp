/*
 * Checks how a PSYCHE_DEAD report is found in message text and how one is built. The first
 * upper-case marker, wherever it sits, must be followed by exactly one id, and
 * compose_psyche_dead's output must parse back to the id it was given.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "live/spine/dead_report.h"

namespace quill::spine {
namespace {

TEST(PsycheDeadReport, ExtractsTheIdOfTheFirstMarker) {
    // A space must follow the colon. The id may be padded with spaces and ends at a line break or
    // '<'. An empty id, a second word on the same line, or a path such as ../etc rejects the
    // report, and a later valid marker does not rescue it.
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"PSYCHE_DEAD: alpha-psyche", "alpha-psyche"},
        {R"(<EVENT type="msg" from="touch-x">PSYCHE_DEAD: alpha-psyche</EVENT>)", "alpha-psyche"},
        {"PSYCHE_DEAD: foo\nother content", "foo"},
        {"PSYCHE_DEAD: foo\r\nother", "foo"},
        {"PSYCHE_DEAD:   a_b-9  ", "a_b-9"},
        {"PSYCHE_DEAD: ", std::nullopt},
        {"PSYCHE_DEAD:  \n", std::nullopt},
        {R"(<EVENT type="msg" from="x">hello world</EVENT>)", std::nullopt},
        {"PSYCHE_DEAD: two words", std::nullopt},
        {"psyche_dead: alpha-psyche", std::nullopt},
        {"PSYCHE_DEAD:alpha-psyche", std::nullopt},
        {"PSYCHE_DEAD: ../etc", std::nullopt},
        // Only the first marker counts, even when a later one would be valid.
        {"PSYCHE_DEAD: bad id PSYCHE_DEAD: good", std::nullopt},
        {"PSYCHE_DEAD: first PSYCHE_DEAD: second", std::nullopt},
        {"x PSYCHE_DEAD: first<br>PSYCHE_DEAD: second", "first"},
    };
    for (const auto& [text, want] : cases) {
        const auto got = extract_psyche_dead_id(text);
        // The result is turned into std::string so it can be compared against the expected
        // optional<string>, and the input text is printed on failure.
        EXPECT_EQ(got ? std::optional<std::string>(std::string(*got)) : std::nullopt, want) << text;
    }
}

TEST(PsycheDeadReport, ComposedReportRoundTrips) {
    EXPECT_EQ(compose_psyche_dead("alpha-psyche"), "PSYCHE_DEAD: alpha-psyche");
    // The composed text must parse back to the same id, so the two functions have to agree on the
    // marker format.
    EXPECT_EQ(extract_psyche_dead_id(compose_psyche_dead("alpha-psyche")), "alpha-psyche");
}

}  // namespace
}  // namespace quill::spine
