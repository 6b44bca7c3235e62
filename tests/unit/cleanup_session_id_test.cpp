// Which session `cleanup-session` cleans: the argument, the session's exported id,
// or (in the SessionEnd hook, where only the host's own variables are set) the
// host's session id.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "platform/env.h"
#include <ostream>

#include "quill/hooks/cleanup.h"

namespace quill::hooks {
namespace {

struct SessionIdCase {
    std::optional<std::string> argument;
    std::optional<std::string> quill_session;
    std::optional<std::string> host_session;
    std::optional<std::string> expected;  // nothing: a fresh stamp, matching no record
};

// Names each case by its sources, so the test list is readable and the same in every build.
void PrintTo(const SessionIdCase& c, std::ostream* os) {
    const auto show = [](const std::optional<std::string>& v) { return v ? "'" + *v + "'" : std::string("unset"); };
    *os << "argument " << show(c.argument) << ", QUILL_SESSION_ID " << show(c.quill_session)
        << ", CLAUDE_CODE_SESSION_ID " << show(c.host_session);
}

class CleanupSessionId : public testing::TestWithParam<SessionIdCase> {
protected:
    void SetUp() override {
        for (const char* name : {"QUILL_SESSION_ID", "CLAUDE_CODE_SESSION_ID"}) saved_.emplace_back(name, platform::get_env(name));
    }
    void TearDown() override {
        for (const auto& [name, value] : saved_) {
            if (value) platform::set_env(name, *value);
            else platform::unset_env(name);
        }
    }
    static void put(const char* name, const std::optional<std::string>& value) {
        if (value) platform::set_env(name, *value);
        else platform::unset_env(name);
    }

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(CleanupSessionId, ChoosesTheFirstNonEmptySource) {
    const auto& c = GetParam();
    put("QUILL_SESSION_ID", c.quill_session);
    put("CLAUDE_CODE_SESSION_ID", c.host_session);
    const auto id = cleanup_session_id(c.argument);
    if (c.expected) {
        EXPECT_EQ(id, *c.expected);
    } else {
        EXPECT_FALSE(id.empty());
        EXPECT_NE(id, "q");
        EXPECT_NE(id, "h");
    }
}

INSTANTIATE_TEST_SUITE_P(Sources, CleanupSessionId,
                         testing::Values(SessionIdCase{"a", "q", "h", "a"},
                                         SessionIdCase{"", "q", "h", "q"},
                                         SessionIdCase{std::nullopt, "q", "h", "q"},
                                         SessionIdCase{std::nullopt, "", "h", "h"},
                                         SessionIdCase{std::nullopt, std::nullopt, "h", "h"},
                                         SessionIdCase{std::nullopt, std::nullopt, "", std::nullopt},
                                         SessionIdCase{std::nullopt, std::nullopt, std::nullopt, std::nullopt}));

}  // namespace
}  // namespace quill::hooks
