#pragma once
// FIRE_ECHO_COMMUNE_NOW: the control message with which Self's session start asks
// the psyche to summarise a session that was just cleared or compacted.
//
// Wire text: "FIRE_ECHO_COMMUNE_NOW prior_session=<uuid> forward_to_self=<true|false>
// source=<clear|compact>", bare or inside a msg event line. Only Self may ask: a
// request from any other sender (or with none) is refused and dropped.
#include <optional>
#include <string>
#include <string_view>

namespace quill::wrapper {

inline constexpr std::string_view FIRE_ECHO_COMMUNE_NOW_PREFIX = "FIRE_ECHO_COMMUNE_NOW prior_session=";

struct FireRequest {
    std::string prior_uuid;
    bool forward_to_self = false;
    std::string source;
    bool operator==(const FireRequest&) const = default;
};

// 36 bytes, '-' at offsets 8, 13, 18, 23, ASCII hex digits elsewhere.
bool is_uuid_shape(std::string_view text);

// The request in a message, or nothing for any malformed one.
std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view text);

class FireDispatcher {
public:
    virtual ~FireDispatcher() = default;
    virtual void dispatch_force(const std::string& prior_uuid, bool forward_to_self, const std::string& source) = 0;
    virtual void log_line(const std::string& msg) = 0;
    // The one sender whose requests are obeyed.
    virtual const std::string& owner_id() const = 0;
};

// True when the text was this control message and is finished with (dispatched,
// or refused for its sender); false when the caller handles it as ordinary text.
bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view text);

}  // namespace quill::wrapper
