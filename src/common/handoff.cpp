/*
 * Decides whether this running executable should hand control to a newer installed copy of the
 * plugin, and runs that copy in its place. handoff_available finds Claude Code's plugin manifest
 * through CLAUDE_CONFIG_DIR or the home folder and takes the first installation's path. It
 * requires the executable there to be a regular file with an execute bit, and hands over only when
 * that file is not this one and its version is strictly higher. That version comes from the folder
 * name or the manifest. spawn_and_wait_inherit_stdio then starts the chosen program on this
 * process's standard streams and waits for it to end.
 */
#include "common/handoff.h"
#include "common/roost.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "platform/conventions.h"
#include "platform/env.h"
#include "platform/path_text.h"
#include "platform/process.h"
#include "platform/run.h"

namespace quill::handoff {
namespace {

namespace fs = std::filesystem;

bool is_separator(char c) { return platform::is_path_separator(c); }

// The path's components the way a lexical path comparison sees them: a leading
// root kept, empty components (separator runs, a trailing separator) dropped, and
// "." dropped except as the very first component.
std::vector<std::string> components(const fs::path& p) {
    // Splits on every character platform::is_path_separator accepts; "/a//./b/" yields "/", "a",
    // "b", while "./a" keeps its leading ".".
    const std::string text = p.string();
    std::vector<std::string> out;
    std::size_t i = 0;
    // A run of leading separators collapses to one root component, so "//x" and "/x" compare
    // equal.
    if (!text.empty() && is_separator(text[0])) {
        out.emplace_back("/");
        while (i < text.size() && is_separator(text[i])) ++i;
    }
    bool first = out.empty();
    while (i < text.size()) {
        std::size_t j = i;
        while (j < text.size() && !is_separator(text[j])) ++j;
        std::string part = text.substr(i, j - i);
        if (!part.empty() && (part != "." || first)) out.push_back(std::move(part));
        first = false;
        while (j < text.size() && is_separator(text[j])) ++j;
        i = j;
    }
    return out;
}

std::optional<std::uint32_t> parse_version_part(std::string_view part) {
    // One leading '+' is allowed, which from_chars alone would reject, and the rest must be
    // decimal digits, so "-1" and " 1" fail; from_chars still fails on values above 4294967295.
    if (part.starts_with('+')) part.remove_prefix(1);
    if (part.empty()) return std::nullopt;
    for (char c : part)
        if (c < '0' || c > '9') return std::nullopt;
    std::uint32_t value = 0;
    const auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), value);
    if (ec != std::errc() || end != part.data() + part.size()) return std::nullopt;
    return value;
}

bool is_executable_regular_file(const fs::path& p) {
    std::error_code ec;
    const auto st = fs::status(p, ec);
    if (ec || !fs::is_regular_file(st)) return false;
    constexpr auto exec_bits = fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec;
    return (st.permissions() & exec_bits) != fs::perms::none;
}

}  // namespace

std::optional<Version> parse_version(std::string_view text) {
    Version version{};
    std::size_t index = 0;
    for (;;) {
        const auto dot = text.find('.');
        if (index == 3) return std::nullopt;
        const auto part = parse_version_part(text.substr(0, dot));
        if (!part) return std::nullopt;
        version[index++] = *part;
        if (dot == std::string_view::npos) break;
        text.remove_prefix(dot + 1);
    }
    if (index != 3) return std::nullopt;
    return version;
}

bool should_hand_over(const std::optional<Version>& installed, const std::optional<Version>& own, bool same_file) {
    // Both versions must be known and the installed one strictly greater; equal versions never
    // hand over.
    return !same_file && installed && own && *installed > *own;
}

std::string install_identity(const fs::path& executable) {
    std::error_code ec;
    const auto size = fs::file_size(executable, ec);
    std::error_code tc;
    const auto time = fs::last_write_time(executable, tc);
    // A size or time that cannot be read counts as 0 rather than failing, so a text is always
    // produced, and a change in either gives the same path a different identity.
    return fmt::format("{}|{}|{}", executable.string(), ec ? 0 : size, tc ? 0 : time.time_since_epoch().count());
}

std::chrono::seconds next_handoff_backoff(std::optional<std::chrono::seconds> previous) {
    if (!previous) return HANDOFF_BACKOFF_FIRST;
    // A previous value below HANDOFF_BACKOFF_FIRST is raised to it before doubling, and the result
    // never exceeds HANDOFF_BACKOFF_LONGEST.
    return std::min(std::max(*previous, HANDOFF_BACKOFF_FIRST) * 2, HANDOFF_BACKOFF_LONGEST);
}

std::optional<Version> plugin_folder_version(const fs::path& folder) {
    // The name is read as UTF-8 bytes so that parse_version sees the same text on every platform;
    // a versioned name counts only beside .claude-plugin/plugin.json.
    const std::u8string name = folder.filename().u8string();
    const auto version = parse_version(std::string_view(reinterpret_cast<const char*>(name.data()), name.size()));
    if (!version) return std::nullopt;
    std::error_code ec;
    if (!fs::is_regular_file(folder / ".claude-plugin" / "plugin.json", ec)) return std::nullopt;
    return version;
}

std::optional<Version> own_version(const fs::path& own_executable) {
    if (const auto folder = plugin_folder_version(own_executable.parent_path())) return folder;
    // Falls back to the version built into the program when the executable does not sit in a
    // versioned plugin folder.
    return parse_version(QUILL_VERSION);
}

bool same_components(const fs::path& a, const fs::path& b) { return components(a) == components(b); }

bool is_same_file(const fs::path& a, const fs::path& b) {
    // The lexical test needs no file system. canonical resolves links but requires both paths to
    // exist, so if either cannot be resolved the two are taken as different files.
    if (same_components(a, b)) return true;
    std::error_code ea;
    std::error_code eb;
    const fs::path ca = fs::canonical(a, ea);
    const fs::path cb = fs::canonical(b, eb);
    if (ea || eb) return false;
    return ca == cb;
}

namespace {

// The manifest's first installation of this plugin (the one that counts), or null.
const nlohmann::json* first_installation(const nlohmann::json& manifest) {
    if (!manifest.is_object()) return nullptr;
    const auto plugins = manifest.find("plugins");
    if (plugins == manifest.end() || !plugins->is_object()) return nullptr;
    const auto installs = plugins->find(std::string(PLUGIN_KEY));
    // Only the first element of the plugin's array is consulted; an empty array, or a first
    // element that is not an object, gives null.
    if (installs == plugins->end() || !installs->is_array() || installs->empty()) return nullptr;
    const auto& first = installs->front();
    return first.is_object() ? &first : nullptr;
}

std::optional<std::string> first_installation_text(const nlohmann::json& manifest, const char* key) {
    const auto* first = first_installation(manifest);
    if (first == nullptr) return std::nullopt;
    const auto value = first->find(key);
    if (value == first->end() || !value->is_string()) return std::nullopt;
    return value->get<std::string>();
}

}  // namespace

std::optional<std::string> extract_install_path(const nlohmann::json& manifest) {
    return first_installation_text(manifest, "installPath");
}

std::optional<std::string> extract_install_version(const nlohmann::json& manifest) {
    return first_installation_text(manifest, "version");
}

std::optional<fs::path> manifest_path(const std::optional<std::string>& claude_config_dir,
                                      const std::optional<std::string>& home) {
    // A non-empty CLAUDE_CONFIG_DIR takes the place of the home folder's .claude entirely; with
    // neither set there is no manifest.
    if (claude_config_dir && !claude_config_dir->empty())
        return platform::path_from_utf8(*claude_config_dir) / "plugins" / "installed_plugins.json";
    if (home && !home->empty()) return platform::path_from_utf8(*home) / ".claude" / "plugins" / "installed_plugins.json";
    return std::nullopt;
}

std::optional<fs::path> candidate_executable(std::string_view manifest_text) {
    nlohmann::json manifest;
    try {
        manifest = nlohmann::json::parse(manifest_text);
    } catch (const nlohmann::json::exception&) {
        return std::nullopt;
    }
    const auto install = extract_install_path(manifest);
    if (!install) return std::nullopt;
    const fs::path folder = platform::path_from_utf8(*install);
    // A relative install path is refused rather than resolved against the current directory.
    if (!folder.is_absolute()) return std::nullopt;
    return folder / platform::executable_file_name("quill");
}

std::optional<Version> candidate_version(std::string_view manifest_text) {
    const auto candidate = candidate_executable(manifest_text);
    if (!candidate) return std::nullopt;
    if (const auto folder = plugin_folder_version(candidate->parent_path())) return folder;
    // This parse does not throw, and the text already parsed in candidate_executable. The
    // manifest's recorded version is consulted only when the install folder's name gives no
    // version.
    const auto manifest = nlohmann::json::parse(manifest_text, nullptr, false);
    const auto recorded = extract_install_version(manifest);
    return recorded ? parse_version(*recorded) : std::nullopt;
}

std::optional<fs::path> handoff_available() {
    const auto manifest =
        manifest_path(platform::get_env_nonempty("CLAUDE_CONFIG_DIR"), claude_home_text());
    if (!manifest) return std::nullopt;
    const auto text = read_utf8_file(*manifest);
    if (!text) return std::nullopt;
    const auto candidate = candidate_executable(*text);
    if (!candidate || !is_executable_regular_file(*candidate)) return std::nullopt;
    // Without knowing which file is running, a hand-over could start this very
    // executable again and again: only hand over to a file known to be another,
    // and only forward in version, so two installed copies never hand over to each
    // other in turn and a fresh build never moves to an older installed one.
    const fs::path own = platform::own_executable();
    if (own.empty()) return std::nullopt;
    if (!should_hand_over(candidate_version(*text), own_version(own), is_same_file(*candidate, own)))
        return std::nullopt;
    return candidate;
}


std::expected<ProgramEnd, std::string> spawn_and_wait_inherit_stdio(
    const fs::path& program, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, std::string>>& overrides) {
    platform::RunOptions options;
    options.args = args;
    options.env = platform::environment_with(overrides);
    options.stdin_from = platform::StdinFrom::Inherit;
    options.stdout_to = platform::OutputTo::Inherit;
    options.stderr_to = platform::OutputTo::Inherit;
    // It takes this poll's place: it stays where the caller's signals reach it,
    // and a termination request to this poll is passed on to it.
    options.own_group = false;
    options.pass_on_termination = true;
    auto run = platform::run_process(program, options);
    if (!run) return std::unexpected("cannot start " + program.string() + ": " + run.error());
    // An end by EndedBy::Fault is reported as a flag beside the signal, and the exit code passes
    // through as the run gave it.
    return ProgramEnd{run->exit_code, run->ended_by == platform::EndedBy::Fault, run->signal};
}

}  // namespace quill::handoff
