#include "support/temp_home.h"

#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace quill::test {
namespace {

// Every folder make_temp_dir hands out is removed when the test process ends, so
// a test that forgets its own leaves nothing in the temp folder. Only the process
// that made a folder removes it: a forked child that exits normally must not take
// its parent's folders away.
class MadeFolders {
public:
    void add(const std::filesystem::path& dir) {
        const std::lock_guard lock(mutex_);
        folders_.emplace_back(::getpid(), dir);
    }
    ~MadeFolders() {
        for (const auto& [pid, dir] : folders_) {
            std::error_code ec;
            if (pid == ::getpid()) std::filesystem::remove_all(dir, ec);
        }
    }

private:
    std::mutex mutex_;
    std::vector<std::pair<pid_t, std::filesystem::path>> folders_;
};

MadeFolders& made_folders() {
    static MadeFolders folders;
    return folders;
}

// The state directory scratch_state() hands out: the running test's.
ScratchState* current_scratch = nullptr;

}  // namespace

std::filesystem::path make_temp_dir(const std::string& prefix) {
    std::string tmpl = (std::filesystem::temp_directory_path() / (prefix + "XXXXXX")).string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    made_folders().add(tmpl);
    return tmpl;
}

void link_or_copy(const std::filesystem::path& from, const std::filesystem::path& to) {
    std::error_code ec;
    std::filesystem::create_hard_link(from, to, ec);
    if (ec) std::filesystem::copy_file(from, to);
}

ScratchState::~ScratchState() {
    if (current_) current_scratch = before_;
}

const StateDir& ScratchState::state() const {
    if (!state_) state_.emplace(StateDir::at(root_));
    return *state_;
}

void ScratchState::make_current() {
    if (current_) return;
    before_ = current_scratch;
    current_scratch = this;
    current_ = true;
}

const StateDir& scratch_state() {
    if (current_scratch == nullptr) throw std::logic_error("no test state directory is active");
    return current_scratch->state();
}

OpenStateDir scratch_opener() {
    return [] { return scratch_state(); };
}

TempHome::TempHome() : root_(make_temp_dir()), scratch_(root_ / "vey") {
    std::filesystem::create_directories(home());
    std::filesystem::create_directories(claude_config());
}

TempHome::~TempHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
}

void TempHome::activate() {
    scratch_.make_current();
    ::setenv("VEY_HOME", vey_home().c_str(), 1);
    ::setenv("HOME", home().c_str(), 1);
    ::setenv("CLAUDE_CONFIG_DIR", claude_config().c_str(), 1);
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE", "XDG_DATA_HOME", "QUILL_SESSION_ID",
                             "QUILL_UNDER_WRAPPER", "QUILL_HANDOFF_CHILD", "VEY_WRAPPER_HANDOFF", "VEY_TRACE",
                             "CLAUDE_ENV_FILE", "QUILL_ECHO_COMMUNE"})
        ::unsetenv(name);
}

}  // namespace quill::test
