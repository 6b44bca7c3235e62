// get_parent_pid reads only this process's chain of ancestors from /proc; these
// tests hold it to the answer that the walk over a whole process table gives.
#include <gtest/gtest.h>
#include <sys/prctl.h>

#include <string>

#include "platform/process.h"
#include "support/fork_child.h"

namespace quill::platform {
namespace {

TEST(ParentChain, AgreesWithTheWalkOverAWholeSnapshot) {
    const auto table = snapshot_processes();
    ASSERT_TRUE(table);
    EXPECT_EQ(get_parent_pid(), find_claude_ancestor(*table, current_pid()));
}

TEST(ParentChain, FindsAClaudeNamedGrandparentPastAnOrdinaryParent) {
    // This process goes by a "claude" name for the test; a grandchild must find
    // it two generations up instead of settling for its own parent.
    char saved[17] = {};
    ::prctl(PR_GET_NAME, saved);
    ::prctl(PR_SET_NAME, "claude-test");
    const auto self = current_pid();
    test::Channel answer;
    const pid_t child = test::fork_child([&] {
        ::prctl(PR_SET_NAME, "middle");
        const pid_t grandchild = test::fork_child([&] {
            const auto found = get_parent_pid();
            answer.send(found ? std::to_string(*found) : "none");
            return 0;
        });
        return test::wait_child(grandchild) == 0 ? 0 : 1;
    });
    const auto got = answer.receive();
    ::prctl(PR_SET_NAME, saved);
    EXPECT_EQ(test::wait_child(child), 0);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, std::to_string(self));
}

}  // namespace
}  // namespace quill::platform
