#pragma once
// A test fixture giving each test its own empty state directory inside a private
// temporary folder, removed afterwards, so tests sharing one process never see
// each other's perches. The test hands state() (or opener()) to the code under
// test; helpers outside the fixture reach it with scratch_state().
//
// VEY_HOME names the same folder while the test runs (the previous value comes
// back afterwards): the processes an end-to-end test starts find their state
// directory in their environment, as the program's users' do.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "common/state_dir.h"
#include "platform/env.h"
#include "support/temp_home.h"

namespace quill::test {

class FreshHome : public testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::get_env("VEY_HOME");
        root_ = make_temp_dir();
        platform::set_env("VEY_HOME", (root_ / "vey").string());
        scratch_ = std::make_unique<ScratchState>(root_ / "vey");
        scratch_->make_current();
    }
    void TearDown() override {
        scratch_.reset();
        if (saved_) platform::set_env("VEY_HOME", *saved_);
        else platform::unset_env("VEY_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }
    // The test's state directory (root()/vey), created on first use.
    const StateDir& state() const { return scratch_->state(); }
    // An opener of state(), for commands that open the folder only once their input passed.
    OpenStateDir opener() const { return scratch_->opener(); }

private:
    std::optional<std::string> saved_;
    std::filesystem::path root_;
    std::unique_ptr<ScratchState> scratch_;
};

// The whole file, or what could be read of it: a file under /proc whose process
// ends during the read fails with "no such process", which reads as empty.
inline std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    try {
        ss << in.rdbuf();
    } catch (const std::exception&) {
        return {};
    }
    return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

}  // namespace quill::test
