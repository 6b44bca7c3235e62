/*
 * Checks that the commune cursor helpers build their paths under the root of the given StateDir,
 * and that writing the last commune epoch needs the perch folder to exist already. A fixed epoch
 * is then written, read back as plain decimal text, and bumped to the current time.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <system_error>

#include "common/state_dir.h"
#include "live/commune_cursor.h"
#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::live {
namespace {

namespace fs = std::filesystem;

TEST(CommuneCursor, NamesAndWritesInTheStateDirectoryItIsGiven) {
    const fs::path scratch = test::make_temp_dir();
    const StateDir state = StateDir::at(scratch / "home");
    EXPECT_EQ(last_commune_epoch_path(state, "agent"), state.root() / "roost" / "agent" / ".last-commune-epoch");
    // The epoch is written in decimal inside the file name, so 1713600000 gives
    // echo-input-1713600000.jsonl.
    EXPECT_EQ(echo_input_path(state, 1713600000), state.root() / "psyches" / "tracked" / "echo-input-1713600000.jsonl");
    // The perch folder is not made for the cursor: without it nothing is written.
    write_last_commune_epoch(state, "testagent", 1713600000);
    EXPECT_FALSE(fs::exists(state.perch("testagent")));
    fs::create_directories(state.perch("testagent"));
    write_last_commune_epoch(state, "testagent", 1713600000);
    EXPECT_EQ(test::slurp(last_commune_epoch_path(state, "testagent")), "1713600000");
    bump_last_commune_epoch_now(state, "testagent");
    // The bump writes the present time, which differs from the fixed past epoch 1713600000, so the
    // stored text changes.
    EXPECT_NE(test::slurp(last_commune_epoch_path(state, "testagent")), "1713600000");
    std::error_code ec;
    // The error_code overload keeps a failed cleanup from throwing.
    fs::remove_all(scratch, ec);
}

}  // namespace
}  // namespace quill::live
