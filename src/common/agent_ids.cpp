/*
 * Reads, updates and writes the JSON list of agent ids with their last-active times. load
 * classifies what lies at the path and always returns a list, empty unless the file parsed. bump
 * chains load, apply_bump and write_to, and skips the write only when the file exists but could
 * not be read. parse accepts both element shapes and any well-formed JSON, while render always
 * writes the version 2 shape.
 */
#include "common/agent_ids.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/roost.h"
#include "common/time.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/clock.h"
#include "platform/diagnostic.h"
#include "platform/utf8.h"

namespace quill::agent_ids {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

AgentIdsFile empty_list() { return AgentIdsFile{2, {}, {}}; }

// What lies at the list's path, told apart so that `bump` can leave an unreadable
// file alone while still replacing a malformed one.
enum class Found { Missing, Unreadable, Malformed, Read };

// `list` is the empty list in every case but Read.
struct Loaded {
    Found found;
    AgentIdsFile list;
};

Loaded load(const fs::path& path) {
    const bool present = platform::system_disk().exists(path);
    if (!present) return {Found::Missing, empty_list()};
    // The project's own file, read as the user's other files are: a link there
    // (a shared or managed .claude folder) is followed. A write replaces the name.
    const auto text = read_utf8_file(path);
    if (!text) return {Found::Unreadable, empty_list()};
    // The file's modification time becomes the last-active time of entries that record none.
    auto parsed = parse(*text, mtime_iso_utc(path));
    if (!parsed) {
        platform::say(fmt::format("[agent_ids] malformed JSON at {}: {} — treating as empty", path.string(),
                                  parsed.error()));
        return {Found::Malformed, empty_list()};
    }
    return {Found::Read, std::move(*parsed)};
}

}  // namespace

// Only a JSON syntax error fails. Any other well-formed JSON yields a list, for example a
// top-level array reads as version 1 with no ids.
std::expected<AgentIdsFile, std::string> parse(std::string_view text, std::string_view fallback_time) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    AgentIdsFile out;
    // Defaults to 1 because version 1 files carry no "version" key.
    out.version = 1;
    if (!doc.is_object()) return out;
    if (auto v = doc.find("version"); v != doc.end() && v->is_number_integer()) {
        // Signed storage holds negatives (and "-0"); unsigned storage holds the rest.
        const bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= UINT32_MAX
                                                  : v->get<std::int64_t>() == 0;
        // A signed value fits only when it is zero, so reading it as unsigned gives 0. For
        // example, 3 is kept, while 5000000000, -1 and 2.5 leave the version at 1.
        if (fits) out.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
    if (auto lu = doc.find("last_used"); lu != doc.end() && lu->is_string()) out.last_used = lu->get<std::string>();
    const auto ids = doc.find("ids");
    if (ids == doc.end() || !ids->is_array()) return out;
    // Plain strings are kept even when empty. Objects need a non-empty string "id", and an empty
    // or missing "last_active" takes the fallback time. Other element kinds are skipped, and
    // duplicate ids are kept as they are.
    for (const auto& el : *ids) {
        if (el.is_string()) {
            out.ids.push_back({el.get<std::string>(), std::string(fallback_time)});
        } else if (el.is_object()) {
            const auto id = el.find("id");
            if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
            const auto la = el.find("last_active");
            const bool has_time = la != el.end() && la->is_string() && !la->get_ref<const std::string&>().empty();
            out.ids.push_back({id->get<std::string>(), has_time ? la->get<std::string>() : std::string(fallback_time)});
        }
    }
    return out;
}

std::string render(const AgentIdsFile& list) {
    // ordered_json keeps the keys in insertion order: version, ids, last_used.
    ordered_json doc = ordered_json::object();
    doc["version"] = 2;
    ordered_json ids = ordered_json::array();
    for (const auto& e : list.ids) {
        ordered_json entry = ordered_json::object();
        entry["id"] = e.id;
        entry["last_active"] = e.last_active;
        ids.push_back(std::move(entry));
    }
    doc["ids"] = std::move(ids);
    doc["last_used"] = list.last_used;
    // Replace rather than throw on ill-formed UTF-8 in a caller's id: the file stays JSON.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

// Only the first entry with this id is refreshed, and later duplicates keep their times. ReAttach,
// Commune and EchoCommune only refresh the time.
void apply_bump(AgentIdsFile& list, std::string_view id, BumpKind kind, std::string_view now) {
    bool found = false;
    for (auto& e : list.ids) {
        if (e.id == id) {
            e.last_active = std::string(now);
            found = true;
            break;
        }
    }
    if (!found) list.ids.push_back({std::string(id), std::string(now)});
    if (kind == BumpKind::Start || kind == BumpKind::Revive) list.last_used = std::string(id);
    list.version = 2;
}

// The Found classification is dropped, so missing, unreadable and malformed files all read as the
// empty list.
AgentIdsFile read_from(const fs::path& path) { return load(path).list; }

std::expected<void, std::string> write_to(const fs::path& path, const AgentIdsFile& list) {
    // A bare file name has an empty parent, so no folder is created for it.
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        if (const auto ec = platform::create_folders(parent)) return std::unexpected(ec.message());
    }
    return atomic_write_string(path, render(list));
}

void bump(const fs::path& path, std::string_view id, BumpKind kind) {
    auto loaded = load(path);
    // Missing and malformed files go on to be written, so malformed JSON is replaced by a list
    // holding only this id.
    if (loaded.found == Found::Unreadable) return;
    apply_bump(loaded.list, id, kind, current_iso_utc());
    // A failed write is reported through platform::say and otherwise ignored.
    if (auto r = write_to(path, loaded.list); !r)
        platform::say(fmt::format("[agent_ids] cannot write {}: {}", path.string(), r.error()));
}

fs::path project_agent_ids_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

void bump_in_project(std::string_view id, BumpKind kind) { bump(project_agent_ids_path(), id, kind); }

AgentIdsFile read_in_project() { return read_from(project_agent_ids_path()); }

std::string current_iso_utc() {
    return format_utc_iso(platform::wall_epoch_seconds());
}

std::string mtime_iso_utc(const fs::path& path) {
    std::error_code ec;
    // On error, `secs` stays 0 and the result is the epoch itself.
    const auto ftime = fs::last_write_time(path, ec);
    std::int64_t secs = 0;
    if (!ec) {
        const auto sys = std::chrono::file_clock::to_sys(ftime);
        // Flooring rounds toward negative infinity, so half a second before 1970 gives -1, which
        // is then clamped to 0.
        secs = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
        if (secs < 0) secs = 0;
    }
    return format_utc_iso(secs);
}

// Any text that parse_rfc3339 rejects maps to 0.
std::int64_t iso_to_epoch(std::string_view text) { return quill::parse_rfc3339(text).value_or(0); }

}  // namespace quill::agent_ids
