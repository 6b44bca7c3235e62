// The Win32 process layer checked from inside Windows (run under wine by
// tests/windows/smoke): time-limited runs with each kind of stream, argument
// quoting as a child reads it back, the own-program guard on kills, and the
// environment's case-insensitive names. The probe is also its own child program.
#include <windows.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/startup.h"

namespace {

using namespace quill::platform;
using namespace std::chrono_literals;

int passed = 0;
int failed = 0;

void check(bool ok, const std::string& name, const std::string& detail = "") {
    (ok ? passed : failed) += 1;
    const bool explain = !ok && !detail.empty();
    std::printf("%s  %s%s%s\n", ok ? "ok  " : "FAIL", name.c_str(), explain ? ": " : "", explain ? detail.c_str() : "");
}

// The child roles.
int child(const std::vector<std::string>& args) {
    const std::string& role = args[1];
    if (role == "args") {
        for (std::size_t i = 2; i < args.size(); ++i) std::printf("[%s]\n", args[i].c_str());
        return 0;
    }
    if (role == "echo") {
        std::string in((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
        std::fwrite(in.data(), 1, in.size(), stdout);
        std::fputs("to stderr", stderr);
        return 7;
    }
    if (role == "sleep") {
        ::Sleep(120'000);
        return 0;
    }
    return 2;
}

template <class F>
bool eventually(F condition) {
    const auto end = std::chrono::steady_clock::now() + 20s;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const auto args = start_process(argc, argv);
    if (args.size() > 1) return child(args);
    const auto self = own_executable();

    {
        RunOptions o;
        o.args = {"args", "plain", "two words", "", "quote\"d", "trail\\", "caf\xC3\xA9"};
        const auto r = run_process(self, o);
        const std::string want = "[plain]\n[two words]\n[]\n[quote\"d]\n[trail\\]\n[caf\xC3\xA9]\n";
        check(r && r->exit_code == 0 && r->stdout_bytes == want, "arguments arrive unchanged",
              r ? r->stdout_bytes : r.error());
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdin_from = StdinFrom::Text;
        o.stdin_text = std::string(200'000, 'x') + "end";
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes == o.stdin_text && r->stderr_bytes == "to stderr" &&
                  !r->timed_out,
              "stdin text in, both outputs captured, exit code", r ? std::to_string(r->exit_code) : r.error());
    }
    {
        RunOptions o;
        o.args = {"echo"};
        o.stdout_to = OutputTo::Discard;
        o.stderr_to = OutputTo::Discard;
        const auto r = run_process(self, o);
        check(r && r->exit_code == 7 && r->stdout_bytes.empty(), "discarded outputs, stdin from NUL");
    }
    {
        RunOptions o;
        o.args = {"sleep"};
        o.time_limit = 500ms;
        const auto start = std::chrono::steady_clock::now();
        const auto r = run_process(self, o);
        const auto took = std::chrono::steady_clock::now() - start;
        check(r && r->timed_out && took < 15s, "the time limit ends the child");
    }
    {
        const auto r = run_process("no-such-program-here", {});
        check(!r, "a missing program is an error", r ? "started" : r.error());
    }
    {
        const auto r = spawn_capture_no_inherit(self, {"args", "a b"}, {});
        check(r && r->stdout_bytes == "[a b]\n", "hidden spawn with captured output");
    }
    {
        const auto pid = spawn_detached_no_inherit(self, {"sleep"}, {});
        check(pid.has_value() && is_process_alive(*pid), "detached child runs");
        if (pid) {
            check(is_own_program(*pid), "a copy of this program is ours");
            check(!is_own_program(current_pid()) && !kill_own_program(current_pid()), "never this process");
            check(kill_own_program(*pid), "kill_own_program ends it");
            check(eventually([&] { return !is_process_alive(*pid); }), "and it is gone");
            check(!kill_own_program(*pid), "a gone process is not killed again");
        }
    }
    {
        set_env("Quill_Probe_Name", "1");
        const auto env = environment_with({{"QUILL_PROBE_NAME", "2"}}, {"quill_probe_gone"});
        int seen = 0;
        for (const auto& [k, v] : env)
            if (k == "QUILL_PROBE_NAME" || k == "Quill_Probe_Name") seen += v == "2" ? 1 : 10;
        check(seen == 1, "environment names ignore case");
        check(get_env("quill_probe_name") == "1", "get_env ignores case");
    }
    {
        const auto table = snapshot_ancestry(current_pid());
        check(table && table->contains(current_pid()), "the ancestry snapshot holds this process");
    }
    std::printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
