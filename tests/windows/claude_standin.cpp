// Stand-in for the `claude` host on Windows (run under wine by tests/windows/smoke),
// answering as tests/standin/claude does on POSIX. The smoke puts it behind a
// claude.cmd, as npm installs the host, so quill starts it the way it starts the
// real one: through PATHEXT and the command interpreter.
//
// Recording (every call): when STANDIN_LOG_DIR is set, a fresh folder
// %STANDIN_LOG_DIR%\call-<n> (n = 1, 2, ... in call order) receives
//   args   the arguments, one per line
//   stdin  standard input, read to its end
//   cwd    the working folder
//   env    the QUILL_* variables, VEY_HOME and CLAUDE_CONFIG_DIR, one NAME=value a line
//   pid    this process's id
// Standard input is always read to its end, recorded or not.
//
// Calls answered:
//   --version                       one line naming the stand-in
//   -p --model haiku ...            the echo-commune summary: a JSON result document
//                                   (STANDIN_HAIKU_ANSWER: the answer verbatim;
//                                   STANDIN_HAIKU_EXIT: the exit code)
//   -p --session-id <uuid>, --resume <uuid>, -p --resume <uuid>
//                                   the psyche's runs. A --resume answer holds, for
//                                   each "ping:<w>" in the input, a REPLY marker
//                                   "pong:<w>", and for each "notify:<w>" a NOTIFY
//                                   marker "<w>"; otherwise "ok". Knob files in
//                                   STANDIN_LOG_DIR, read at each call: resume-exit
//                                   (exit code of a --resume run), resume-delay
//                                   (seconds before it answers), resume-empty
//                                   (present: it answers nothing)
//   --standin-hold <program> <args...>
//                                   stands for Self's Claude session: runs the
//                                   program as its child (which then finds this
//                                   process, named claude-..., as its Claude
//                                   ancestor), then waits until it is killed
// Anything else: "standin: unhandled call: ..." on standard error, exit 98.
#include <cctype>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/env.h"
#include "platform/process.h"
#include "platform/run.h"
#include "platform/startup.h"

namespace {

namespace fs = std::filesystem;
using quill::platform::get_env;

std::string slurp(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void spit(const fs::path& p, const std::string& text) {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << text;
}

bool starts_with_ci(const std::string& s, const std::string& prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (std::toupper(static_cast<unsigned char>(s[i])) != std::toupper(static_cast<unsigned char>(prefix[i])))
            return false;
    return true;
}

// A fresh call-<n> folder under `log_dir`: creating it is the claim, so calls at
// once never share one.
std::optional<fs::path> claim_call_dir(const fs::path& log_dir) {
    for (int n = 1; n <= 10000; ++n) {
        std::error_code ec;
        const fs::path dir = log_dir / ("call-" + std::to_string(n));
        if (fs::create_directory(dir, ec)) return dir;
    }
    return std::nullopt;
}

// The text of a knob file, or nothing when it is not there.
std::optional<std::string> knob(const std::string& name) {
    const auto dir = get_env("STANDIN_LOG_DIR");
    if (!dir || dir->empty()) return std::nullopt;
    const fs::path p = fs::path(*dir) / name;
    std::error_code ec;
    if (!fs::is_regular_file(p, ec)) return std::nullopt;
    std::string text = slurp(p);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
    return text;
}

int number_or(const std::optional<std::string>& text, int fallback) {
    if (!text || text->empty()) return fallback;
    try {
        return std::stoi(*text);
    } catch (...) {
        return fallback;
    }
}

// Each "<key>:<word>" in `input` (word: letters, digits and '_'), in order.
std::vector<std::string> tagged_words(const std::string& input, const std::string& key) {
    std::vector<std::string> words;
    const std::string tag = key + ":";
    for (auto at = input.find(tag); at != std::string::npos; at = input.find(tag, at + 1)) {
        std::size_t end = at + tag.size();
        while (end < input.size() && (std::isalnum(static_cast<unsigned char>(input[end])) || input[end] == '_')) ++end;
        words.push_back(input.substr(at + tag.size(), end - at - tag.size()));
    }
    return words;
}

std::string resume_answer(const std::string& input) {
    std::string answer;
    for (const auto& w : tagged_words(input, "ping")) answer += "[[REPLY]]pong:" + w + "[[/REPLY]]\n";
    for (const auto& w : tagged_words(input, "notify")) answer += "[[NOTIFY]]" + w + "[[/NOTIFY]]\n";
    return answer.empty() ? "ok\n" : answer;
}

void say(const std::string& text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string> all = quill::platform::start_process(argc, argv);
    const std::vector<std::string> args(all.begin() + (all.empty() ? 0 : 1), all.end());
    const auto arg = [&](std::size_t i) { return i < args.size() ? args[i] : std::string(); };

    // The hold's own standard input belongs to the program it runs.
    const bool hold = arg(0) == "--standin-hold";
    std::string input;
    if (!hold) input.assign(std::istreambuf_iterator<char>(std::cin), std::istreambuf_iterator<char>());

    if (const auto log_dir = get_env("STANDIN_LOG_DIR"); log_dir && !log_dir->empty()) {
        const auto dir = claim_call_dir(*log_dir);
        if (!dir) {
            std::fputs("standin: cannot record in STANDIN_LOG_DIR\n", stderr);
            return 97;
        }
        std::string lines;
        for (const auto& a : args) lines += a + "\n";
        spit(*dir / "args", lines);
        spit(*dir / "cwd", fs::current_path().string() + "\n");
        std::string env;
        for (const auto& [name, value] : quill::platform::environment())
            if (starts_with_ci(name, "QUILL_") || name == "VEY_HOME" || name == "CLAUDE_CONFIG_DIR")
                env += name + "=" + value + "\n";
        spit(*dir / "env", env);
        spit(*dir / "pid", std::to_string(quill::platform::current_pid()) + "\n");
        spit(*dir / "stdin", input);
    }

    if (args.size() == 1 && arg(0) == "--version") {
        say("0.0.0 (Claude Code stand-in)\n");
        return 0;
    }
    if (arg(0) == "-p" && arg(1) == "--model" && arg(2) == "haiku") {
        const auto answer = get_env("STANDIN_HAIKU_ANSWER");
        say(answer ? *answer
                   : R"({"type":"result","subtype":"success","is_error":false,"result":"The agent fixed the parser."})");
        return number_or(get_env("STANDIN_HAIKU_EXIT"), 0);
    }
    if (arg(0) == "--resume" && args.size() == 2) {
        if (const int delay = number_or(knob("resume-delay"), 0); delay > 0)
            std::this_thread::sleep_for(std::chrono::seconds(delay));
        if (!knob("resume-empty")) say(resume_answer(input));
        return number_or(knob("resume-exit"), 0);
    }
    if (arg(0) == "-p" && (arg(1) == "--session-id" || arg(1) == "--resume") && args.size() == 3) {
        say("ok\n");
        return 0;
    }
    if (hold && args.size() >= 2) {
        quill::platform::RunOptions options;
        options.args.assign(args.begin() + 2, args.end());
        options.stdin_from = quill::platform::StdinFrom::Inherit;
        options.stdout_to = quill::platform::OutputTo::Inherit;
        options.stderr_to = quill::platform::OutputTo::Inherit;
        options.own_group = false;
        // The job must let the program's detached children (a wrapper) leave it.
        options.pass_on_termination = true;
        if (const auto ran = quill::platform::run_process(args[1], options); !ran)
            std::fprintf(stderr, "standin: hold cannot run %s: %s\n", args[1].c_str(), ran.error().c_str());
        for (;;) std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    std::string all_args;
    for (const auto& a : args) all_args += (all_args.empty() ? "" : " ") + a;
    std::fprintf(stderr, "standin: unhandled call: %s\n", all_args.c_str());
    return 98;
}
