// Every test process runs in a fresh temporary home: VEY_HOME, HOME and
// CLAUDE_CONFIG_DIR point inside it, and variables that could steer the program
// elsewhere are cleared, so no test ever touches the real home folder.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/temp_home.h"

int main(int argc, char** argv) {
    testing::InitGoogleTest(&argc, argv);
    quill::test::TempHome home;
    home.activate();
    const int rc = RUN_ALL_TESTS();
    return rc;
}
