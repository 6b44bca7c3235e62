// The end-to-end tests put the built executable into their temp folders; where that
// folder lies on another file system than the build (a tmpfs /tmp), no hard link can
// be made, and a copy must stand in.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <system_error>

#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::test {
namespace {

namespace fs = std::filesystem;

std::optional<dev_t> device_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return st.st_dev;
}

TEST(LinkOrCopy, LinksWithinOneFileSystem) {
    const fs::path dir = make_temp_dir();
    spit(dir / "from", "x");
    link_or_copy(dir / "from", dir / "to");
    EXPECT_TRUE(fs::equivalent(dir / "from", dir / "to"));
    fs::remove_all(dir);
}

// /dev/shm is a tmpfs on Linux: the folder on another file system than the build.
TEST(LinkOrCopy, CopiesTheExecutableWhereNoLinkCanBeMade) {
    const fs::path other = "/dev/shm";
    const auto build = device_of(QUILL_BIN), elsewhere = device_of(other);
    if (!build || !elsewhere || *build == *elsewhere || ::access(other.c_str(), W_OK) != 0)
        GTEST_SKIP() << other << " is not another writable file system than the build here";
    char name[] = "/dev/shm/quill-link-XXXXXX";
    ASSERT_NE(::mkdtemp(name), nullptr);
    struct Removed {
        fs::path dir;
        ~Removed() {
            std::error_code ec;
            fs::remove_all(dir, ec);
        }
    } const removed{name};
    link_or_copy(QUILL_BIN, removed.dir / "quill");
    EXPECT_EQ(slurp(removed.dir / "quill"), slurp(QUILL_BIN));
    EXPECT_EQ(fs::status(removed.dir / "quill").permissions(), fs::status(QUILL_BIN).permissions());
}

}  // namespace
}  // namespace quill::test
