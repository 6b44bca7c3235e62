#include "common/alarm_file.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <limits>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/roost.h"
#include "common/state_dir.h"
#include "common/stop.h"
#include "platform/disk.h"
#include "platform/file_sync.h"
#include "platform/path_text.h"
#include "platform/utf8.h"

namespace quill {
namespace {

// Nothing at the name, or a link there that leads nowhere: no alarm file yet. A
// write replaces the name itself, link or not, so such a link is no file to keep.
bool holds_nothing(const std::filesystem::path& path, const platform::Entry& entry) {
    if (entry.kind == platform::EntryKind::Missing) return true;
    if (entry.kind != platform::EntryKind::Link) return false;
    std::error_code ec;
    return !std::filesystem::exists(path, ec) && !ec;
}

using ordered_json = nlohmann::ordered_json;

std::optional<AlarmEntry> entry_from_json(const nlohmann::json& element) {
    if (!element.is_object()) return std::nullopt;
    const auto epoch = element.find("epoch");
    const auto message = element.find("message");
    if (epoch == element.end() || message == element.end() || !message->is_string()) return std::nullopt;
    std::int64_t value = 0;
    if (epoch->is_number_unsigned()) {
        const auto u = epoch->get<std::uint64_t>();
        if (u > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
        value = static_cast<std::int64_t>(u);
    } else if (epoch->is_number_integer()) {
        value = epoch->get<std::int64_t>();
    } else {
        return std::nullopt;  // fractions, strings, booleans, null
    }
    return AlarmEntry{value, message->get<std::string>()};
}

}  // namespace

std::filesystem::path pulse_file_path(const StateDir& state, std::string_view id) { return state.alarm_file(id); }

std::expected<platform::FileLock, std::string> lock_alarm_file(platform::Disk& disk,
                                                               const std::filesystem::path& path) {
    auto held = disk.lock(platform::with_suffix(path, ".lock"));
    if (!held) return std::unexpected(held.error().message);
    return std::move(*held);
}

std::string render_alarm_list(const std::vector<AlarmEntry>& entries) {
    if (entries.empty()) return "[]";
    ordered_json list = ordered_json::array();
    for (const auto& e : entries) {
        ordered_json obj = ordered_json::object();
        obj["epoch"] = e.epoch;
        obj["message"] = e.message;
        list.push_back(std::move(obj));
    }
    // Replacing bad bytes keeps one broken message from costing the whole list.
    return list.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::vector<AlarmEntry>> parse_alarm_list(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_array()) return std::nullopt;
    std::vector<AlarmEntry> out;
    for (const auto& element : doc)
        if (auto e = entry_from_json(element)) out.push_back(std::move(*e));
    return out;
}

AlarmFileRead read_alarm_file(platform::Disk& disk, const std::filesystem::path& path) {
    AlarmFileRead out;
    const auto entry = disk.stat(path);
    if (!entry) {
        // The system could not even tell whether something is there.
        out.state = AlarmFileRead::State::Unreadable;
        out.error = entry.error().message;
        return out;
    }
    if (holds_nothing(path, *entry)) return out;
    out.mtime = entry->modified;
    const auto text = disk.read(path);
    if (!text) {
        out.state = AlarmFileRead::State::Unreadable;
        out.error = text.error().message;
        return out;
    }
    if (text->find_first_not_of(" \t\r\n") == std::string::npos) {
        out.state = AlarmFileRead::State::Blank;
        return out;
    }
    auto parsed = parse_alarm_list(*text);
    if (!parsed) {
        out.state = AlarmFileRead::State::Malformed;
        return out;
    }
    out.state = AlarmFileRead::State::Read;
    out.entries = std::move(*parsed);
    return out;
}

std::optional<std::filesystem::file_time_type> alarm_file_mtime(platform::Disk& disk,
                                                                const std::filesystem::path& path) {
    const auto entry = disk.stat(path);
    if (!entry || holds_nothing(path, *entry)) return std::nullopt;
    return entry->modified;
}

bool alarm_file_unchanged(std::optional<std::filesystem::file_time_type> loaded,
                          std::optional<std::filesystem::file_time_type> current,
                          std::filesystem::file_time_type now) {
    // Far longer than any file system's clock tick; reading a small file again
    // for that long after each change costs little.
    constexpr auto kSettled = std::chrono::seconds(1);
    if (loaded != current) return false;
    return !loaded || *loaded + kSettled < now;
}

LoadedAlarms load_with_mtime(platform::Disk& disk, const std::filesystem::path& path) {
    AlarmFileRead r = read_alarm_file(disk, path);
    return {std::move(r.entries), r.mtime};
}

std::expected<void, std::string> write_back_checked(platform::Disk& disk, const std::filesystem::path& path,
                                                    const std::vector<AlarmEntry>& entries) {
    // A path without a file name can only be a folder: renaming over it fails,
    // so do not leave a temporary file behind trying.
    if (path.filename().empty()) return std::unexpected(std::string("alarm file path has no file name"));
    if (auto r = disk.replace(path, render_alarm_list(entries)); !r) return std::unexpected(r.error().message);
    (void)platform::sync_file(path);
    return {};
}

void write_back(platform::Disk& disk, const std::filesystem::path& path, const std::vector<AlarmEntry>& entries) {
    (void)write_back_checked(disk, path, entries);
}

}  // namespace quill
