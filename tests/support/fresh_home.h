#pragma once
// A test fixture giving each test its own empty state directory (VEY_HOME) inside
// a private temporary folder, restoring the previous VEY_HOME and removing the
// folder afterwards, so tests sharing one process never see each other's perches.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>

#include "platform/env.h"
#include "support/temp_home.h"

namespace quill::test {

class FreshHome : public testing::Test {
protected:
    void SetUp() override {
        saved_ = platform::get_env("VEY_HOME");
        root_ = make_temp_dir();
        platform::set_env("VEY_HOME", (root_ / "vey").string());
    }
    void TearDown() override {
        if (saved_) platform::set_env("VEY_HOME", *saved_);
        else platform::unset_env("VEY_HOME");
        std::error_code ec;
        std::filesystem::remove_all(root_, ec);
    }
    const std::filesystem::path& root() const { return root_; }

private:
    std::optional<std::string> saved_;
    std::filesystem::path root_;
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
