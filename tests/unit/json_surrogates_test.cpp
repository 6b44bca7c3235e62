// Mending lone surrogate escapes in JSON text: exactly those, only inside strings,
// each string that held one named by its place among the strings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/json_surrogates.h"

namespace quill {
namespace {

TEST(JsonSurrogates, OnlyLoneSurrogateEscapesAreMended) {
    struct Case {
        std::string text, mended;
        std::vector<std::size_t> strings;
        bool parses;  // the mended text is JSON a strict parser takes
    };
    const Case cases[] = {
        {R"({"a":"\ud800"})", R"({"a":"\ufffd"})", {1}, true},
        {R"({"\uDC00":1,"b":"x\udbffy"})", R"({"\ufffd":1,"b":"x\ufffdy"})", {0, 2}, true},
        {R"(["\ud800\ud800","\ud83d\ude00"])", R"(["\ufffd\ufffd","\ud83d\ude00"])", {0}, true},
        {R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])", {0}, true},
        {R"(["\ud800\u0041"])", R"(["\ufffd\u0041"])", {0}, true},
        {R"({"k":"\"\ud800"})", R"({"k":"\"\ufffd"})", {1}, true},
        // Not escapes of a lone surrogate: an escaped backslash, an escaped quote,
        // a character below the surrogates, text outside strings, a short escape.
        {R"(["\\ud800","\"","\ud7ff"])", R"(["\\ud800","\"","\ud7ff"])", {}, true},
        {R"(\ud800)", R"(\ud800)", {}, false},
        {R"(["\ud80"])", R"(["\ud80"])", {}, false},
        {"", "", {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        const MendedJson m = mend_lone_surrogates(c.text);
        EXPECT_EQ(m.text, c.mended);
        EXPECT_EQ(m.mended_strings, c.strings);
        EXPECT_EQ(nlohmann::json::accept(m.text), c.parses);
    }
}

}  // namespace
}  // namespace quill
