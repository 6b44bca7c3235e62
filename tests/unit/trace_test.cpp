/*
 * Checks which VEY_TRACE values turn tracing on: unset, empty and "0" are off, and other text is
 * on even when it reads as zero or no. The lone high byte is off.
 */
#include <gtest/gtest.h>

#include "common/trace.h"
#include "platform/env.h"

namespace quill {
namespace {

TEST(Trace, SwitchValues) {
    const auto saved = platform::get_env("VEY_TRACE");
    platform::unset_env("VEY_TRACE");
    EXPECT_FALSE(trace::enabled());
    const std::pair<const char*, bool> cases[] = {
        {"", false}, {"0", false}, {"1", true}, {"yes", true}, {"no", true},
        {"00", true}, {"0 ", true}, {" 0", true}, {"\xff", false},
    };
    for (auto [value, want] : cases) {
        platform::set_env("VEY_TRACE", value);
        EXPECT_EQ(trace::enabled(), want) << '"' << value << '"';
    }
    // Restores the saved value so later tests see the same environment.
    if (saved) platform::set_env("VEY_TRACE", *saved);
    else platform::unset_env("VEY_TRACE");
}

}  // namespace
}  // namespace quill
