#pragma once
// The perch record `roost/<id>/info.json`: its type, its exact JSON text and the
// two small readers. The text is compact with keys in declaration order; session
// cleanup searches the raw text for "\"session_id\":\"<id>\"", so the form is a contract.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "platform/disk.h"

namespace quill {

class StateDir;

enum class PerchState { Listener, Capsule, Live, Psyche, Spine, Touch, Working };

std::string_view perch_state_name(PerchState s);            // "listener", ...
std::optional<PerchState> parse_perch_state(std::string_view name);

// A number, or a text (the system writes only "BUSY", left by a listener that ended).
using PidValue = std::variant<std::uint32_t, std::string>;

struct InfoJson {
    std::string quill_id;
    std::string started;
    std::string mode;
    PidValue pid;
    std::string session_id;
    PerchState state = PerchState::Listener;
    std::optional<std::uint32_t> parent_pid;
    std::optional<std::string> parent_id;
    std::optional<std::string> agent_id;
    std::optional<std::string> cwd;

    // `started` is format_timestamp() now; parent_id and agent_id absent.
    static InfoJson make(std::string quill_id, std::string mode, std::uint32_t pid, std::string session_id,
                         PerchState state, std::optional<std::uint32_t> parent_pid, std::optional<std::string> cwd);

    bool operator==(const InfoJson&) const = default;
};

// Compact JSON text, no final newline.
std::string info_to_json(const InfoJson& info);
// Strict reader: nothing for any malformed text (see the record rules).
std::optional<InfoJson> info_from_json(std::string_view text);

// The record of perch `id` (an id that passed `validate_agent_id`), read and
// written through the state directory's disk: the one reader and the one writer
// of roost/<id>/info.json. Reading gives nothing when the file is missing, a
// link, unreadable, not UTF-8 or malformed; writing replaces it whole by rename
// (no reader sees half a record) and creates no folder; its error says why a
// write failed, for the caller to report.
std::optional<InfoJson> read_perch_record(const StateDir& state, std::string_view id);
platform::FsResult<void> write_perch_record(const StateDir& state, std::string_view id, const InfoJson& record);

// The same at a path of the caller's, through the given Disk (the program's
// StateDir's): for a perch folder met while listing the roost, where the
// folder's name is not yet known to be an id.
// Whole-file read; nothing when missing, a link, unreadable, not UTF-8 or malformed.
std::optional<InfoJson> read_info_file(platform::Disk& disk, const std::filesystem::path& path);
// Writes the compact text by replace-by-rename (no reader sees half a record).
platform::FsResult<void> write_info_file(platform::Disk& disk, const std::filesystem::path& path, const InfoJson& info);

// `pid` of <perch_folder>/info.json when it is a number.
std::optional<std::uint32_t> get_pid_from_info(platform::Disk& disk, const std::filesystem::path& perch_folder);

}  // namespace quill
