#include "support/temp_home.h"

#include <cstdlib>
#include <stdexcept>
#include <system_error>

namespace quill::test {

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    return tmpl;
}

TempHome::TempHome() : root_(make_temp_dir()) {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(claude_config());
}

TempHome::~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempHome::activate() const {
    ::setenv("VEY_HOME", vey_home().c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", claude_config().c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "QUILL_SESSION_ID",
                             "QUILL_UNDER_WRAPPER", "QUILL_HANDOFF_CHILD", "VEY_WRAPPER_HANDOFF", "VEY_TRACE",
                             "CLAUDE_ENV_FILE", "QUILL_ECHO_COMMUNE"})
        ::unsetenv(name);
}

}  // namespace quill::test
