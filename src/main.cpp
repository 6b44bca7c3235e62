// Entry point: one process runs one command. Parsing, help and version output and
// dispatch live in app/dispatch.h; here only the last-resort failures are turned
// into one line on standard error and exit code 1. A Stop means the environment
// is broken (a state folder that cannot be created, a clock before 1970).
#include <cstdio>
#include <exception>
#include <string>
#include <vector>

#include "app/dispatch.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "platform/startup.h"
#include "platform/diagnostic.h"

int main(int argc, char** argv) {
    try {
        const std::vector<std::string> args = quill::platform::start_process(argc, argv);
        // Opened at most once, and only when a handler reaches for it.
        return quill::app::run_entry(args, quill::open_once(quill::StateDir::from_environment));
    } catch (const quill::Stop& s) {
        quill::platform::say(s.what());
        return 1;
    } catch (const std::exception& e) {
        quill::platform::say(std::string("quill: ") + e.what());
        return 1;
    }
}
