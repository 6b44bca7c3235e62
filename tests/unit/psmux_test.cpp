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
    const auto missing = Psmux::create(StateDir::at(root() / "vey"));
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), "psmux.exe not found at " + (bin / "psmux").string());
    EXPECT_TRUE(fs::is_directory(bin));
}

TEST_F(PsmuxLocation, FoundWhenTheExecutableExists) {
    test::spit(bin_dir() / Psmux::executable_name(), "");
    const auto found = Psmux::create(StateDir::at(root() / "vey"));
    ASSERT_TRUE(found);
    EXPECT_EQ(found->path(), bin_dir() / "psmux");
}

}  // namespace
}  // namespace quill
