// The one UTF-8 check every reader of frames, records and environment values uses:
// well-formed UTF-8 only, as the standard draws it; the lossy form replaces each
// ill-formed byte.
#include <gtest/gtest.h>

#include <string>

#include "platform/utf8.h"

namespace quill::utf8 {
namespace {

const std::string R = "\xEF\xBF\xBD";  // U+FFFD, the replacement character

TEST(Utf8, AcceptsWellFormedTextOnly) {
    struct Case {
        const char* what;
        std::string bytes;
        bool valid;
        std::string lossy;  // what lossy() makes of it
    };
    const Case cases[] = {
        {"empty", "", true, ""},
        {"ASCII", "plain text\n", true, "plain text\n"},
        {"two bytes", "caf\xC3\xA9", true, "caf\xC3\xA9"},
        {"U+D7FF, last before the surrogates", "\xED\x9F\xBF", true, "\xED\x9F\xBF"},
        {"U+D800, first high surrogate", "\xED\xA0\x80", false, R + R + R},
        {"U+DBFF, last high surrogate", "\xED\xAF\xBF", false, R + R + R},
        {"U+DC00, first low surrogate", "\xED\xB0\x80", false, R + R + R},
        {"U+DFFF, last low surrogate", "\xED\xBF\xBF", false, R + R + R},
        {"a surrogate pair encoded apart", "\xED\xA0\xBD\xED\xB8\x80", false, R + R + R + R + R + R},
        {"U+E000, first after the surrogates", "\xEE\x80\x80", true, "\xEE\x80\x80"},
        {"U+FFFF", "\xEF\xBF\xBF", true, "\xEF\xBF\xBF"},
        {"U+10000", "\xF0\x90\x80\x80", true, "\xF0\x90\x80\x80"},
        {"U+10FFFF, the last", "\xF4\x8F\xBF\xBF", true, "\xF4\x8F\xBF\xBF"},
        {"U+110000, past the last", "\xF4\x90\x80\x80", false, R + R + R + R},
        {"lead byte past U+10FFFF", "\xF5\x80\x80\x80", false, R + R + R + R},
        {"overlong two bytes", "\xC0\xAF", false, R + R},
        {"overlong two bytes, C1", "\xC1\xBF", false, R + R},
        {"overlong three bytes", "\xE0\x9F\xBF", false, R + R + R},
        {"overlong four bytes", "\xF0\x8F\xBF\xBF", false, R + R + R + R},
        {"lone continuation byte", "a\x80z", false, "a" + R + "z"},
        {"cut short", "ok\xE2\x82", false, "ok" + R + R},
        {"FF", "\xFF", false, R},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_valid(c.bytes), c.valid) << c.what;
        EXPECT_EQ(lossy(c.bytes), c.lossy) << c.what;
    }
}

// Every encoded surrogate, U+D800..U+DFFF (ED A0 80 .. ED BF BF), is refused.
TEST(Utf8, RefusesEveryEncodedSurrogate) {
    for (unsigned cp = 0xD800; cp <= 0xDFFF; ++cp) {
        const std::string bytes{static_cast<char>(0xE0 | (cp >> 12)), static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                                static_cast<char>(0x80 | (cp & 0x3F))};
        EXPECT_FALSE(is_valid(bytes)) << std::hex << "U+" << cp;
        EXPECT_FALSE(is_valid("text " + bytes + " text")) << std::hex << "U+" << cp;
    }
}

}  // namespace
}  // namespace quill::utf8
