/*
 * Builds the real-host harness: it finds the tools folder and the real claude executable, runs the
 * scripted model whose request log the tests read back, pulls out the text a request showed the
 * model, and writes a plugin and its local marketplace. RealHostTest::SetUp must run first: it
 * makes the temporary root, a scratch state directory and a scrubbed environment, and every change
 * goes through set_env so TearDown can undo it. start_model then swaps the placeholder base URL
 * for the scripted model's port. host() runs claude in the project folder, and install_plugin and
 * update_plugin drive the host's plugin commands through it.
 */
#include "realhost/host.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "platform/env.h"
#include "support/fork_child.h"
#include "support/fresh_home.h"
#include "support/temp_home.h"

namespace quill::realhost {

using namespace std::chrono_literals;

fs::path tools_dir() {
    // The environment variable wins when set and non-empty; otherwise the path compiled into the
    // build is used.
    if (auto dir = platform::get_env_nonempty("QUILL_REALHOST_DIR")) return *dir;
    return QUILL_REALHOST_DIR;
}

namespace {

std::string trimmed(std::string s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
    return s;
}

}  // namespace

std::optional<fs::path> claude_path() {
    std::error_code ec;
    // Without get-claude the result is nullopt, which SetUp turns into a skipped test rather than
    // a failure.
    if (!fs::exists(tools_dir() / "get-claude", ec)) return std::nullopt;
    // Recorded by the group's setup step; a run outside CTest fetches (or finds) it here.
    const fs::path recorded = fs::path(QUILL_REALHOST_STATE) / "claude-path";
    // The recorded path is used only when it is non-empty and exists, so a stale record falls
    // through to running get-claude.
    if (auto path = trimmed(test::slurp(recorded)); !path.empty() && fs::exists(path, ec)) return path;
    const fs::path cache = QUILL_REALHOST_CACHE;
    // get-claude gets the build cache as its XDG and npm caches and five minutes to finish; its
    // trimmed stdout is returned as the path.
    auto r = test::run({(tools_dir() / "get-claude").string()}, {},
                       {{"XDG_CACHE_HOME", cache.string()}, {"npm_config_cache", (cache / "npm").string()}}, 5min);
    if (r.exit_code != 0) throw std::runtime_error("get-claude failed: " + r.err);
    return trimmed(r.out);
}

// log_ is initialised before the body, so the process arguments below can name it.
FakeModel::FakeModel(const fs::path& dir, const nlohmann::json& rules) : log_(dir / "requests.jsonl") {
    fs::create_directories(dir);
    test::spit(dir / "rules.json", rules.dump());
    const fs::path port_file = dir / "port";
    process_ = std::make_unique<test::StreamProcess>(std::vector<std::string>{
        (tools_dir() / "fake-model").string(), "--script", (dir / "rules.json").string(), "--log", log_.string(),
        "--port-file", port_file.string()});
    // A Python start: seconds at most, but far more on a loaded machine (30 s once ran out).
    if (!test::eventually([&] { return fs::exists(port_file); }, 120s))
        throw std::runtime_error("fake-model did not start: " + process_->err());
    // std::stoi parses the leading number of the port file; text with no number throws
    // std::invalid_argument.
    port_ = std::stoi(test::slurp(port_file));
}

std::vector<nlohmann::json> FakeModel::requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    for (std::string line; std::getline(in, line);) {
        // Parsing without exceptions lets a line that is not JSON be skipped instead of aborting
        // the read.
        const auto entry = nlohmann::json::parse(line, nullptr, false);
        if (entry.is_discarded()) continue;
        const auto path = entry.value("path", std::string());
        // Keeps only paths that start with /v1/messages and drops any path with count_tokens, so
        // "/v1/messages?beta=true" is kept and "/v1/messages/count_tokens" is dropped.
        if (!path.starts_with("/v1/messages") || path.find("count_tokens") != std::string::npos) continue;
        // The log holds each body as a JSON string, so it is parsed a second time; a body that
        // fails to parse is left out.
        auto body = nlohmann::json::parse(entry.value("body", std::string()), nullptr, false);
        if (!body.is_discarded()) out.push_back(std::move(body));
    }
    return out;
}

namespace {

// A string is appended whole, and an array is walked block by block. Text blocks are appended, and
// a tool_result recurses into its own content, which may again be a string or an array. Every
// other block type, such as tool_use, adds nothing.
void append_blocks(const nlohmann::json& content, std::string& out) {
    if (content.is_string()) {
        out += content.get<std::string>();
        out += '\n';
        return;
    }
    if (!content.is_array()) return;
    for (const auto& block : content) {
        if (!block.is_object()) continue;
        const auto type = block.value("type", std::string());
        if (type == "text" && block.contains("text") && block["text"].is_string()) {
            out += block["text"].get<std::string>();
            out += '\n';
        } else if (type == "tool_result" && block.contains("content")) {
            append_blocks(block["content"], out);
        }
    }
}

}  // namespace

// The system prompt comes first, then each message's content in order, each piece ending in a
// newline.
std::string shown_text(const nlohmann::json& request) {
    std::string out;
    if (request.contains("system")) append_blocks(request["system"], out);
    if (request.contains("messages") && request["messages"].is_array())
        for (const auto& m : request["messages"])
            if (m.is_object() && m.contains("content")) append_blocks(m["content"], out);
    return out;
}

std::size_t count(const std::string& hay, const std::string& needle) {
    std::size_t n = 0;
    // The search resumes at at + 1, so overlapping matches count: count("aaa", "aa") is 2. An
    // empty needle gives 0.
    for (auto at = hay.find(needle); !needle.empty() && at != std::string::npos; at = hay.find(needle, at + 1)) ++n;
    return n;
}

void make_plugin(const fs::path& dir, const std::string& version) {
    fs::create_directories(dir / ".claude-plugin");
    // overwrite_existing lets update_plugin rewrite the same folder with a new version.
    fs::copy_file(QUILL_BIN, dir / "quill", fs::copy_options::overwrite_existing);
    // Gives the copied executable mode 0755, since the copy may not carry an execute bit the host
    // needs.
    fs::permissions(dir / "quill", fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
    const fs::path hooks = fs::path(QUILL_SOURCE_DIR) / "hooks" / "hooks.json";
    // hooks.json is copied only when the source tree has one, and no hooks folder is made
    // otherwise.
    if (fs::exists(hooks)) {
        fs::create_directories(dir / "hooks");
        fs::copy_file(hooks, dir / "hooks" / "hooks.json", fs::copy_options::overwrite_existing);
    }
    test::spit(dir / ".claude-plugin" / "plugin.json",
               nlohmann::json{{"name", "vey"}, {"version", version}, {"description", "Carrier quill messaging"}}.dump());
}

void make_marketplace(const fs::path& dir, const std::string& version) {
    test::spit(dir / ".claude-plugin" / "marketplace.json",
               nlohmann::json{{"name", "tessel"},
                              {"owner", {{"name", "quill tests"}}},
                              {"plugins", {{{"name", "vey"}, {"source", "./plugins/vey"}}}}}
                   .dump());
    // The plugin goes at plugins/vey, matching the "./plugins/vey" source named in
    // marketplace.json.
    make_plugin(dir / "plugins" / "vey", version);
}

void RealHostTest::SetUp() {
    const auto claude = claude_path();
    if (!claude)
        GTEST_SKIP() << "realhost: no test tools at " << tools_dir().string() << "; the real-host tests are skipped";
    claude_ = *claude;
    root_ = test::make_temp_dir("quill-realhost-");
    for (const auto& d : {home(), vey_home(), project(), root_ / "tmp", root_ / "xdg"}) fs::create_directories(d);
    // The scratch state is rooted at vey_home(), the same folder VEY_HOME names below.
    scratch_ = std::make_unique<test::ScratchState>(vey_home());
    scratch_->make_current();

    // Nothing of the caller's own Claude Code session, account or quill state may
    // leak into the host or the program under test. The tools folder the caller
    // named stays: the test starts the scripted model from it later.
    for (const auto& [name, value] : platform::environment())
        if ((name.starts_with("CLAUDE") || name.starts_with("ANTHROPIC_") || name.starts_with("QUILL") ||
             name.starts_with("VEY_")) &&
            name != "QUILL_REALHOST_DIR")
            set_env(name, std::nullopt);
    // These variables are removed as well, so the host cannot fall back to the caller's profile
    // folders.
    for (const char* name : {"LOCALAPPDATA", "USERPROFILE"}) set_env(name, std::nullopt);
    set_env("HOME", home().string());
    // The program under test, started by the host, finds its state directory here.
    set_env("VEY_HOME", vey_home().string());
    // Each XDG variable gets its own folder named after it, for example root/xdg/XDG_CACHE_HOME.
    for (const char* name : {"XDG_CONFIG_HOME", "XDG_CACHE_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME"})
        set_env(name, (root_ / "xdg" / name).string());
    set_env("TMPDIR", (root_ / "tmp").string());
    set_env("ANTHROPIC_API_KEY", "test");
    // No account, no network: the only server the host may reach is the scripted model.
    set_env("ANTHROPIC_BASE_URL", "http://127.0.0.1:9");
    set_env("CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC", "1");
    set_env("DISABLE_AUTOUPDATER", "1");
}

void RealHostTest::TearDown() {
    // The model process ends first, then the scratch state; the environment is restored next, and
    // the root is removed last.
    model_.reset();
    scratch_.reset();
    // Restoring newest-first means a variable set twice ends at the value saved first. For
    // example, ANTHROPIC_BASE_URL, set in SetUp and again in start_model, goes back to the
    // caller's value.
    for (auto it = saved_env_.rbegin(); it != saved_env_.rend(); ++it) {
        if (it->second) platform::set_env(it->first, *it->second);
        else platform::unset_env(it->first);
    }
    saved_env_.clear();
    if (!root_.empty()) {
        std::error_code ec;
        // Removal errors are ignored so teardown cannot fail the test.
        fs::remove_all(root_, ec);
    }
}

void RealHostTest::set_env(const std::string& name, const std::optional<std::string>& value) {
    // Every call saves the previous value, even for a name already saved; the reverse restore
    // relies on this.
    saved_env_.emplace_back(name, platform::get_env(name));
    if (value) platform::set_env(name, *value);
    else platform::unset_env(name);
}

FakeModel& RealHostTest::start_model(const nlohmann::json& rules) {
    // Assigning model_ destroys any earlier FakeModel.
    model_ = std::make_unique<FakeModel>(root_ / "model", rules);
    set_env("ANTHROPIC_BASE_URL", model_->base_url());
    return *model_;
}

test::RunResult RealHostTest::host(const std::vector<std::string>& args, const std::string& input,
                                   std::chrono::milliseconds limit) {
    // The shell takes the project folder as $0, changes into it, and execs claude with the
    // remaining arguments, so the host process replaces the shell.
    std::vector<std::string> argv{"/bin/sh", "-c", "cd \"$0\" && exec \"$@\"", project().string(), claude_.string()};
    argv.insert(argv.end(), args.begin(), args.end());
    // No extra variables are passed, so the host sees this process's environment as set_env left
    // it.
    return test::run(argv, input, {}, limit);
}

void RealHostTest::install_plugin(const std::string& version) {
    make_marketplace(market(), version);
    // The marketplace must be added before vey@tessel can be installed from it.
    for (const auto& args : {std::vector<std::string>{"plugin", "marketplace", "add", market().string()},
                             std::vector<std::string>{"plugin", "install", "vey@tessel"}}) {
        const auto r = host(args);
        // ASSERT_EQ only returns from this function, so callers wrap it in ASSERT_NO_FATAL_FAILURE
        // to stop the test.
        ASSERT_EQ(r.exit_code, 0) << describe(r);
    }
}

void RealHostTest::update_plugin(const std::string& version) {
    // Only the plugin folder is rewritten; marketplace.json stays, and the marketplace update
    // picks up the new manifest version.
    make_plugin(market() / "plugins" / "vey", version);
    for (const auto& args : {std::vector<std::string>{"plugin", "marketplace", "update", "tessel"},
                             std::vector<std::string>{"plugin", "update", "vey@tessel"}}) {
        const auto r = host(args);
        ASSERT_EQ(r.exit_code, 0) << describe(r);
    }
}

std::string describe(const test::RunResult& r) {
    std::ostringstream s;
    s << "exit " << r.exit_code << (r.timed_out ? " (timed out)" : "") << "\nstdout: " << r.out << "\nstderr: " << r.err;
    return s.str();
}

}  // namespace quill::realhost
