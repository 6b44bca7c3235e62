#pragma once
// A private temporary folder holding a state directory, a HOME and a Claude
// config folder; activate() points the environment at it. Removed on destruction.
#include <filesystem>
#include <string>

namespace quill::test {

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path vey_home() const { return root_ / "vey"; }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path claude_config() const { return root_ / "claude"; }

    // Sets VEY_HOME, HOME, CLAUDE_CONFIG_DIR; clears LOCALAPPDATA, USERPROFILE,
    // XDG_DATA_HOME and the quill process variables.
    void activate() const;

private:
    std::filesystem::path root_;
};

// Makes a fresh empty folder under the system temp folder.
std::filesystem::path make_temp_dir(const std::string& prefix = "quill-test-");

}  // namespace quill::test
