#include "live/wrapper/wrapper_state.h"

#include <array>
#include <system_error>

#include <nlohmann/json.hpp>

#include "common/state_dir.h"
#include "platform/disk.h"
#include "platform/utf8.h"

namespace quill::wrapper_state {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

constexpr std::array<std::string_view, 3> kKeys = {"session_uuid", "gen", "last_fresh_launch_epoch"};

// A non-negative JSON integer as an unsigned value; nothing for negatives,
// fractions, exponents and every other type.
std::optional<std::uint64_t> as_unsigned(const json& v) {
    if (v.is_number_unsigned()) return v.get<std::uint64_t>();
    if (v.is_number_integer() && v.get<std::int64_t>() == 0) return 0;  // "-0"
    return std::nullopt;
}

}  // namespace

std::filesystem::path state_path(const StateDir& dir, std::string_view psyche_id) {
    return dir.perch_file(psyche_id, StateDir::PerchFile::WrapperState);
}

std::string to_json(const WrapperHandoffState& state) {
    ordered_json doc = ordered_json::object();
    doc["session_uuid"] = state.session_uuid;
    doc["gen"] = state.gen;
    doc["last_fresh_launch_epoch"] = state.last_fresh_launch_epoch;
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

std::optional<WrapperHandoffState> from_json(std::string_view text) {
    // The DOM keeps only the last of duplicate keys, so count the top-level keys
    // while parsing: a known key given twice makes the text unreadable.
    std::array<int, kKeys.size()> seen{};
    const json::parser_callback_t count_keys = [&seen](int depth, json::parse_event_t event, json& parsed) {
        if (event == json::parse_event_t::key && depth == 1) {
            for (std::size_t i = 0; i < kKeys.size(); ++i)
                if (parsed.get_ref<const std::string&>() == kKeys[i]) ++seen[i];
        }
        return true;
    };
    json doc;
    try {
        doc = json::parse(text, count_keys);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!doc.is_object()) return std::nullopt;
    for (int n : seen)
        if (n != 1) return std::nullopt;

    const json& uuid = doc.at("session_uuid");
    const auto gen = as_unsigned(doc.at("gen"));
    const auto last = as_unsigned(doc.at("last_fresh_launch_epoch"));
    if (!uuid.is_string() || !gen || *gen > UINT32_MAX || !last) return std::nullopt;
    return WrapperHandoffState{uuid.get<std::string>(), static_cast<std::uint32_t>(*gen), *last};
}

std::expected<void, std::string> write_atomic(const StateDir& dir, std::string_view psyche_id,
                                              const WrapperHandoffState& state) {
    // The Disk's replace-by-rename write already names its temporary file
    // "<name>.tmp.<pid>.<n>" and removes it when a step fails.
    if (auto written = dir.disk().replace(state_path(dir, psyche_id), to_json(state)); !written)
        return std::unexpected(written.error().message);
    return {};
}

std::optional<WrapperHandoffState> load_and_delete(const StateDir& dir, std::string_view psyche_id) {
    const auto path = state_path(dir, psyche_id);
    const auto text = dir.disk().read(path);
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    auto state = from_json(*text);
    (void)dir.disk().remove(path);
    return state;
}

}  // namespace quill::wrapper_state
