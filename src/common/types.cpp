/*
 * Turns perch records to and from their JSON text and reads and writes them through a Disk.
 * info_to_json sets keys in a fixed order in an insertion-ordered object and dumps it compactly,
 * so the text keeps the form the header's contract names. info_from_json checks UTF-8, refuses
 * repeated record keys while parsing, then fills each field with a strict type check and gives
 * nothing at the first mismatch. Every reader ends in info_from_json and every writer in
 * disk.replace of info_to_json's text. State names live in a table indexed by the enum's value.
 */
#include "common/types.h"

#include <array>
#include <set>

#include <nlohmann/json.hpp>

#include "common/roost.h"
#include "common/state_dir.h"
#include "common/time.h"
#include "platform/disk.h"
#include "platform/utf8.h"

namespace quill {
namespace {

using Json = nlohmann::ordered_json;

// Indexed by PerchState's underlying value, so the order must match the enum's declaration order;
// reordering it would rename every state on disk.
constexpr std::array<std::string_view, 7> kStateNames = {"listener", "capsule", "live",   "psyche",
                                                         "spine",    "touch",   "working"};
// Only these top-level keys are watched for repeats; any other key is ignored by the reader and
// may appear, even twice.
constexpr std::array<std::string_view, 10> kKeys = {"quill_id", "started",   "mode",     "pid",      "session_id",
                                                    "state",    "parent_pid", "parent_id", "agent_id", "cwd"};

bool is_known_key(std::string_view key) {
    for (auto k : kKeys)
        if (k == key) return true;
    return false;
}

// Only numbers the parser stored as unsigned pass, so -1 and 5.0 are refused; 4294967296 is
// refused as one past the 32-bit range.
std::optional<std::uint32_t> as_u32(const Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > 0xFFFFFFFFull) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// Reads an optional text key: absent or null is absent, a string is present,
// anything else makes the record unreadable.
bool read_optional_text(const Json& obj, const char* key, std::optional<std::string>& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

// A missing key and a non-string value are treated alike: the record is unreadable.
bool read_required_text(const Json& obj, const char* key, std::string& out) {
    const auto it = obj.find(key);
    if (it == obj.end() || !it->is_string()) return false;
    out = it->get<std::string>();
    return true;
}

}  // namespace

// No range check: the cast value must be one of the seven enumerators.
std::string_view perch_state_name(PerchState s) { return kStateNames[static_cast<std::size_t>(s)]; }

std::optional<PerchState> parse_perch_state(std::string_view name) {
    for (std::size_t i = 0; i < kStateNames.size(); ++i)
        if (kStateNames[i] == name) return static_cast<PerchState>(i);
    return std::nullopt;
}

InfoJson InfoJson::make(std::string quill_id, std::string mode, std::uint32_t pid, std::string session_id,
                        PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd) {
    InfoJson info;
    info.quill_id = std::move(quill_id);
    info.started = format_timestamp();
    info.mode = std::move(mode);
    info.pid = pid;
    info.session_id = std::move(session_id);
    info.state = state;
    info.parent_pid = parent_pid;
    info.cwd = std::move(cwd);
    return info;
}

// Keys are set in declaration order into an insertion-ordered object, and absent optionals leave
// their key out rather than writing null.
std::string info_to_json(const InfoJson& info) {
    Json j;
    j["quill_id"] = info.quill_id;
    j["started"] = info.started;
    j["mode"] = info.mode;
    if (const auto* n = std::get_if<std::uint32_t>(&info.pid)) j["pid"] = *n;
    else j["pid"] = std::get<std::string>(info.pid);
    j["session_id"] = info.session_id;
    j["state"] = std::string(perch_state_name(info.state));
    if (info.parent_pid) j["parent_pid"] = *info.parent_pid;
    if (info.parent_id) j["parent_id"] = *info.parent_id;
    if (info.agent_id) j["agent_id"] = *info.agent_id;
    if (info.cwd) j["cwd"] = *info.cwd;
    // Compact (no indent, no blanks after ':' or ','), non-ASCII written as is, and invalid UTF-8
    // replaced with U+FFFD instead of throwing.
    return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::optional<InfoJson> info_from_json(std::string_view text) {
    if (!utf8::is_valid(text)) return std::nullopt;
    // One of the record's own keys given twice makes the text unreadable; the
    // parser would silently keep the last one, so watch the top-level keys.
    std::set<std::string> seen;
    bool duplicate = false;
    Json j;
    try {
        // Depth 1 key events are the keys of the top-level object, so nested objects may repeat
        // keys freely; returning true keeps every value.
        j = Json::parse(text, [&](int depth, Json::parse_event_t event, Json& parsed) {
            if (event == Json::parse_event_t::key && depth == 1) {
                const auto& key = parsed.get_ref<const std::string&>();
                if (is_known_key(key) && !seen.insert(key).second) duplicate = true;
            }
            return true;
        });
    } catch (const Json::exception&) {
        return std::nullopt;
    }
    // Valid JSON that is an array, number or string is refused here, before any field is read.
    if (duplicate || !j.is_object()) return std::nullopt;

    InfoJson info;
    if (!read_required_text(j, "quill_id", info.quill_id) || !read_required_text(j, "started", info.started) ||
        !read_required_text(j, "mode", info.mode) || !read_required_text(j, "session_id", info.session_id))
        return std::nullopt;

    // A number beyond 32 bits is not a string either, so it ends the read.
    const auto pid = j.find("pid");
    if (pid == j.end()) return std::nullopt;
    if (auto n = as_u32(*pid)) info.pid = *n;
    else if (pid->is_string()) info.pid = pid->get<std::string>();
    else return std::nullopt;

    const auto state = j.find("state");
    if (state == j.end() || !state->is_string()) return std::nullopt;
    const auto parsed_state = parse_perch_state(state->get_ref<const std::string&>());
    if (!parsed_state) return std::nullopt;
    info.state = *parsed_state;

    // Unlike pid, parent_pid may be absent or null; when present it must fit in 32 bits.
    if (const auto pp = j.find("parent_pid"); pp != j.end() && !pp->is_null()) {
        const auto n = as_u32(*pp);
        if (!n) return std::nullopt;
        info.parent_pid = *n;
    }
    if (!read_optional_text(j, "parent_id", info.parent_id) || !read_optional_text(j, "agent_id", info.agent_id) ||
        !read_optional_text(j, "cwd", info.cwd))
        return std::nullopt;
    return info;
}

std::optional<InfoJson> read_info_file(platform::Disk& disk, const std::filesystem::path& path) {
    // Never through a link at the name: the record decides which process is killed.
    const auto text = disk.read(path);
    if (!text) return std::nullopt;
    return info_from_json(*text);
}

platform::FsResult<void> write_info_file(platform::Disk& disk, const std::filesystem::path& path,
                                         const InfoJson& info) {
    return disk.replace(path, info_to_json(info));
}

std::optional<InfoJson> read_perch_record(const StateDir& state, std::string_view id) {
    return read_info_file(state.disk(), state.info_file(id));
}

platform::FsResult<void> write_perch_record(const StateDir& state, std::string_view id, const InfoJson& record) {
    return write_info_file(state.disk(), state.info_file(id), record);
}

// A text pid such as "BUSY" gives nothing, the same as a missing or malformed record.
std::optional<std::uint32_t> get_pid_from_info(platform::Disk& disk, const std::filesystem::path& perch_folder) {
    const auto info = read_info_file(disk, StateDir::in_perch(perch_folder, StateDir::PerchFile::Info));
    if (!info) return std::nullopt;
    if (const auto* n = std::get_if<std::uint32_t>(&info->pid)) return *n;
    return std::nullopt;
}

}  // namespace quill
