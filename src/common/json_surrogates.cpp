#include "common/json_surrogates.h"

namespace quill {
namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The code unit of the "\uXXXX" escape whose backslash stands at `at`; -1 when
// there is none there.
long escaped_unit(std::string_view text, std::size_t at) {
    if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return -1;
    long unit = 0;
    for (std::size_t k = 2; k < 6; ++k) {
        const int digit = hex_digit(text[at + k]);
        if (digit < 0) return -1;
        unit = unit * 16 + digit;
    }
    return unit;
}

bool is_high(long unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(long unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

}  // namespace

MendedJson mend_lone_surrogates(std::string_view json) {
    MendedJson out;
    out.text.assign(json);
    bool in_string = false;
    bool mended = false;        // the current string held a lone surrogate
    std::size_t ordinal = 0;    // of the current string token
    for (std::size_t i = 0; i < json.size(); ++i) {
        const char c = json[i];
        if (!in_string) {
            if (c == '"') {
                in_string = true;
                mended = false;
            }
            continue;
        }
        if (c == '"') {
            in_string = false;
            if (mended) out.mended_strings.push_back(ordinal);
            ++ordinal;
            continue;
        }
        if (c != '\\') continue;
        const long unit = escaped_unit(json, i);
        if (unit < 0) {
            ++i;  // any other escape: its one character cannot end the string
            continue;
        }
        if (is_high(unit) && is_low(escaped_unit(json, i + 6))) {
            i += 11;  // a whole pair
            continue;
        }
        if (is_high(unit) || is_low(unit)) {
            out.text.replace(i, 6, "\\ufffd");
            mended = true;
        }
        i += 5;
    }
    return out;
}

}  // namespace quill
