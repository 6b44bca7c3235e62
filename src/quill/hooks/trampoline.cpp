/*
 * Moves a session from the plugin version folder it runs in to the newest eligible sibling version
 * folder. version_trampoline splits its own executable path into plugin folder, version folder
 * name and executable name. It then lists the sibling folders whose names parse as versions,
 * noting for each whether it is orphaned, holds the executable, and is foreign. choose_sibling
 * picks the target and skipped_foreign_siblings names the foreign candidates to report. The
 * environment file's exports are then repointed, and the newer executable and hooks manifest are
 * copied into the running folder. Failures either end the step quietly or are reported on standard
 * error.
 */
#include "quill/hooks/trampoline.h"

#include <cstdio>
#include <filesystem>
#include <system_error>

#include <fmt/format.h>

#include "common/file_text.h"
#include "common/roost.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/safe_file.h"
#include "platform/utf8.h"
#include "quill/hooks/env_file.h"
#include "quill/hooks/file_replace.h"
#include "platform/path_text.h"
#include "platform/diagnostic.h"

namespace quill::hooks {
namespace {

namespace fs = std::filesystem;

bool exists_at(const fs::path& p) { return platform::system_disk().exists(p); }

// Points the environment file's QUILL and LIVE exports at `new_exe`. The file
// belongs to the host, which may append to it meanwhile: the text is read again
// right before the replace, and the rewrite starts over when it changed.
void rewrite_env_file(const std::string& new_exe) {
    const auto file = env_file_path();
    // Nothing is done when no environment file is known or when the new path is not accepted as an
    // export value.
    if (!file || !is_safe_export_value(new_exe)) return;
    // After three tries that each saw the text change, the loop ends without writing anything.
    for (int attempt = 0; attempt < 3; ++attempt) {
        const auto before = read_file_text(*file);
        if (!before) return;
        const std::string updated = rewrite_quill_exports(*before, new_exe);
        const auto again = read_file_text(*file);
        if (!again) return;
        // A change between the two reads means the host wrote meanwhile, and `updated` was built
        // from the older text and would drop that write, so the rewrite starts over.
        if (*again != *before) continue;
        std::error_code ec;
        // The replacement keeps the old file's permission bits; when they cannot be read, owner
        // read-write (0600) is used.
        const fs::perms perms = fs::status(*file, ec).permissions();
        if (auto r = replace_with_text(*file, updated, ec ? fs::perms(0600) : perms); !r)
            platform::say(fmt::format("[quill] version trampoline: env file rewrite failed: {}", r.error()));
        return;
    }
}

}  // namespace

// `best` starts at the running version, so only strictly newer folders qualify. Example: with
// running 1.2.0 and siblings [1.3.0 without the executable, 1.2.5, 1.2.5], index 1 is returned.
std::optional<std::size_t> choose_sibling(const Version& running, const std::vector<SiblingFolder>& siblings) {
    Version best = running;
    std::optional<std::size_t> chosen;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        const auto& s = siblings[i];
        const auto version = parse_version(s.name);
        if (!version || s.orphaned || s.foreign) continue;
        if (*version > best && s.has_executable) {
            best = *version;
            chosen = i;
        }
    }
    return chosen;
}

// Applies the same tests as choose_sibling with foreign required instead of excluded, but compares
// only against `running`. Every newer foreign folder is therefore listed, even one that a
// non-foreign pick outranks.
std::vector<std::size_t> skipped_foreign_siblings(const Version& running, const std::vector<SiblingFolder>& siblings) {
    std::vector<std::size_t> out;
    for (std::size_t i = 0; i < siblings.size(); ++i) {
        const auto& s = siblings[i];
        const auto version = parse_version(s.name);
        if (s.foreign && version && !s.orphaned && s.has_executable && *version > running) out.push_back(i);
    }
    return out;
}

void version_trampoline() {
    const auto exe = exe_path_text();
    if (!exe) return;
    // The path is read as <plugin folder>/<version>/<exe>. Example: /p/1.2.3/quill gives last 8
    // and middle 2, so the executable name is quill, the running name is 1.2.3 and the plugin
    // folder is /p.
    const auto last = exe->rfind('/');
    // With the slash at 0 there is no room for a version folder, and `last - 1` below would wrap.
    if (last == std::string::npos || last == 0) return;
    const auto middle = exe->rfind('/', last - 1);
    if (middle == std::string::npos) return;
    const std::string exe_name = exe->substr(last + 1);
    const std::string running_name = exe->substr(middle + 1, last - middle - 1);
    const std::string plugin_folder = exe->substr(0, middle);
    const auto running = parse_version(running_name);
    // The plugin folder comes out empty when the version folder sits directly under the root, as
    // in /1.2.3/quill.
    if (!running || exe_name.empty() || plugin_folder.empty()) return;

    const fs::path plugin_dir = platform::path_from_utf8(plugin_folder);
    std::error_code ec;
    fs::directory_iterator it{plugin_dir, ec};
    if (ec) return;
    std::vector<SiblingFolder> siblings;
    std::vector<std::string> problems;  // why each foreign sibling is foreign
    // An increment error stops the listing but keeps the siblings gathered so far.
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        const std::string name = utf8::lossy(it->path().filename().string());
        if (!parse_version(name)) continue;
        const fs::path folder = it->path();
        const bool has_executable = exists_at(folder / exe_name);
        // The executable is checked only when the folder passed and the executable exists, so
        // `problem` holds the first reason found.
        auto problem = platform::foreign_write_problem(folder);
        if (!problem && has_executable) problem = platform::foreign_write_problem(folder / exe_name);
        siblings.push_back({name, exists_at(folder / ".orphaned_at"), has_executable, problem.has_value()});
        // Kept parallel to `siblings` so that an index from skipped_foreign_siblings finds its
        // reason; non-foreign entries hold an empty text.
        problems.push_back(problem.value_or(""));
    }
    for (const auto i : skipped_foreign_siblings(*running, siblings))
        platform::say(fmt::format("[quill] version trampoline: skipping {}: {}", siblings[i].name, problems[i]));
    const auto pick = choose_sibling(*running, siblings);
    if (!pick) return;
    const std::string& chosen = siblings[*pick].name;
    const fs::path chosen_folder = plugin_dir / platform::path_from_utf8(chosen);
    const fs::path running_folder = plugin_dir / platform::path_from_utf8(running_name);
    const std::string new_exe = roost::to_forward_slash(chosen_folder / exe_name);

    rewrite_env_file(new_exe);
    platform::say(fmt::format("[quill] version trampoline: upgrading from {} to {}", running_name, chosen));

    // Tested again at copy time rather than relying on the listing's has_executable.
    if (exists_at(chosen_folder / exe_name))
        if (auto copied = replace_with_copy(running_folder / exe_name, chosen_folder / exe_name); !copied)
            platform::say(fmt::format("[quill] version trampoline: backfill binary failed: {}", copied.error()));

    const fs::path manifest = fs::path("hooks") / "hooks.json";
    if (exists_at(chosen_folder / manifest)) {
        // The folder is this user's alone, but the manifest names the commands the
        // host runs: a hooks folder or file open to others is not copied either.
        auto problem = platform::foreign_write_problem(chosen_folder / "hooks");
        if (!problem) problem = platform::foreign_write_problem(chosen_folder / manifest);
        // Returning here ends the whole step, since this copy is its last action.
        if (problem)
            return (void)platform::say(fmt::format("[quill] version trampoline: backfill hooks.json skipped: {}", *problem));
        (void)platform::create_folders(running_folder / "hooks");
        if (auto copied = replace_with_copy(running_folder / manifest, chosen_folder / manifest); !copied)
            platform::say(fmt::format("[quill] version trampoline: backfill hooks.json failed: {}", copied.error()));
    }
}

}  // namespace quill::hooks
