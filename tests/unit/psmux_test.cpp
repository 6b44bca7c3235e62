/*
 * Checks where Psmux::create looks for its executable: under executable_name in the state
 * directory's bin folder. When it is absent, the error names that full path and bin is still left
 * created; each test uses a fresh home.
 */
#include <gtest/gtest.h>

#include "quill/psmux.h"
#include "common/roost.h"
#include "support/fresh_home.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

class PsmuxLocation : public test::FreshHome {};

TEST_F(PsmuxLocation, NotFoundNamesTheFullPathAndCreatesBin) {
    const fs::path bin = root() / "vey" / "bin";
    const auto missing = Psmux::create(state());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "psmux.exe not found at " + (bin / "psmux").string());
    EXPECT_TRUE(fs::is_directory(bin));
}

TEST_F(PsmuxLocation, FoundWhenTheExecutableExists) {
    test::spit(state().bin() / Psmux::executable_name(), "");
    const auto found = Psmux::create(state());
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), state().bin() / "psmux");
}

}  // namespace
}  // namespace quill
