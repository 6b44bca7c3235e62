#pragma once
// A private temporary folder holding a state directory, a HOME and a Claude
// config folder; activate() points the environment at it. Removed on destruction.
#include <filesystem>
#include <optional>
#include <string>

#include "common/state_dir.h"

namespace quill::test {

// A test's state directory over a scratch folder, handed to the code under test
// as a StateDir instead of through the environment. The folder is created (and
// checked) on first use, as the program creates it on a command's first use, so
// a test may still see that something did not create it.
class ScratchState {
public:
    explicit ScratchState(std::filesystem::path root) : root_(std::move(root)) {}
    ScratchState(const ScratchState&) = delete;
    ScratchState& operator=(const ScratchState&) = delete;
    // Unregisters itself when it was the running test's (see scratch_state()).
    ~ScratchState();

    const std::filesystem::path& root() const { return root_; }
    const StateDir& state() const;
    // An opener over state(), for code that opens the folder only once its input passed.
    OpenStateDir opener() const {
        return [this] { return state(); };
    }
    // Makes this the running test's state directory until it is destroyed or
    // another takes its place; the one it replaced comes back after it.
    void make_current();

private:
    std::filesystem::path root_;
    mutable std::optional<StateDir> state_;
    ScratchState* before_ = nullptr;
    bool current_ = false;
};

// The running test's state directory: its FreshHome fixture's, else that of the
// TempHome activated last (every test process activates one). For helpers that
// are not members of a fixture.
const StateDir& scratch_state();
// An opener of scratch_state().
OpenStateDir scratch_opener();

class TempHome {
public:
    TempHome();
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path vey_home() const { return root_ / "vey"; }
    // The state directory at vey_home(), created on first use.
    const StateDir& state() const { return scratch_.state(); }
    std::filesystem::path home() const { return root_ / "home"; }
    std::filesystem::path claude_config() const { return root_ / "claude"; }

    // Sets VEY_HOME, HOME, CLAUDE_CONFIG_DIR; clears LOCALAPPDATA, USERPROFILE,
    // XDG_DATA_HOME and the quill process variables. Makes state() the one
    // scratch_state() hands out.
    void activate();

private:
    std::filesystem::path root_;
    ScratchState scratch_;
};

// Makes a fresh empty folder under the system temp folder.
std::filesystem::path make_temp_dir(const std::string& prefix = "quill-test-");

// Puts the file `from` at `to` as a hard link, else as a copy with its permissions:
// the temp folder may lie on another file system than the build (a tmpfs /tmp), where
// no link can be made.
void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace quill::test
