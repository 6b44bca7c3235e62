/*
 * Finds a FIRE_ECHO_COMMUNE_NOW request in a message text, reads its key=value fields, and passes
 * it to a FireDispatcher only when the event's sender is the dispatcher's owner.
 * handle_fire_echo_commune_arm checks for the prefix, has parse_fire_echo_commune_now read the
 * fields (with split_ws cutting the payload into tokens), checks the sender, and only then calls
 * dispatch_force.
 */
#include "live/wrapper/fire_arm.h"

#include <fmt/format.h>

#include <vector>

#include "common/event_line.h"
#include "live/wrapper/text.h"

namespace quill::wrapper {

namespace {

// Splits at runs of white space (ASCII and the common Unicode spaces in UTF-8).
std::vector<std::string_view> split_ws(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t i = 0;
    // Gives the byte length of the space at `at`, or 0 when none starts there. Multibyte spaces
    // are measured whole, so a token never ends inside a UTF-8 sequence. Besides is_space, four
    // further control bytes count as one-byte spaces.
    auto space_len = [&](std::size_t at) -> std::size_t {
        const unsigned char c = static_cast<unsigned char>(text[at]);
        if (is_space(text[at]) || c == 0x1c || c == 0x1d || c == 0x1e || c == 0x1f) return 1;
        const std::string_view rest = text.substr(at);
        if (rest.starts_with("\xC2\x85") || rest.starts_with("\xC2\xA0")) return 2;
        if (rest.starts_with("\xE1\x9A\x80") || rest.starts_with("\xE3\x80\x80")) return 3;
        // One lead pair covers a block of three-byte sequences, chosen by the third byte.
        if (rest.size() >= 3 && c == 0xE2 && static_cast<unsigned char>(rest[1]) == 0x80) {
            const unsigned char d = static_cast<unsigned char>(rest[2]);
            if (d <= 0x8A || d == 0xA8 || d == 0xA9 || d == 0xAF) return 3;
        }
        if (rest.starts_with("\xE2\x81\x9F")) return 3;
        return 0;
    };
    // Alternates between skipping a run of spaces and taking the longest run without one, so "a  b
    // " gives ["a", "b"] and never an empty token. The views point into `text`, which must outlive
    // them.
    while (i < text.size()) {
        if (const auto n = space_len(i)) {
            i += n;
            continue;
        }
        const std::size_t start = i;
        while (i < text.size() && space_len(i) == 0) ++i;
        out.push_back(text.substr(start, i - start));
    }
    return out;
}

}  // namespace

std::optional<FireRequest> parse_fire_echo_commune_now(std::string_view text) {
    constexpr std::string_view token = "fire_echo_commune_now";
    // The offset found in the lowercased copy indexes the original text. The token matches in any
    // case, and the values keep their own.
    const std::size_t at = ascii_lower(text).find(token);
    if (at == std::string::npos) return std::nullopt;
    std::string_view payload = text.substr(at + token.size());
    // Cutting at the first '<' keeps a closing tag such as "</EVENT>" from being read as a token.
    if (const auto lt = payload.find('<'); lt != std::string_view::npos) payload = payload.substr(0, lt);
    std::optional<std::string> uuid, source;
    std::optional<bool> forward;
    // Tokens without '=' and unknown keys are skipped. A repeated key keeps its last valid value,
    // but one bad value rejects the whole request.
    for (const std::string_view tok : split_ws(payload)) {
        const auto eq = tok.find('=');
        if (eq == std::string_view::npos) continue;
        const std::string_view key = tok.substr(0, eq), value = tok.substr(eq + 1);
        if (key == "prior_session") {
            if (!is_uuid_shape(value)) return std::nullopt;
            uuid = std::string(value);
        } else if (key == "forward_to_self") {
            if (value == "true") forward = true;
            else if (value == "false") forward = false;
            else return std::nullopt;
        } else if (key == "source") {
            if (value != "clear" && value != "compact") return std::nullopt;
            source = std::string(value);
        }
    }
    // All three fields are required: a payload with no source= gives nothing.
    if (!uuid || !forward || !source) return std::nullopt;
    return FireRequest{*uuid, *forward, *source};
}

bool handle_fire_echo_commune_arm(FireDispatcher& dispatcher, std::string_view text) {
    // The prefix includes "prior_session=", so a text that only mentions the bare name is left to
    // the caller.
    if (ascii_lower(text).find(ascii_lower(FIRE_ECHO_COMMUNE_NOW_PREFIX)) == std::string::npos) return false;
    dispatcher.log_line("[FIRE-EC] received FIRE_ECHO_COMMUNE_NOW control message");
    const auto request = parse_fire_echo_commune_now(text);
    if (!request) {
        dispatcher.log_line(
            fmt::format("[FIRE-EC] payload parse failed (body_len={}); falling through to MSG dispatch", text.size()));
        return false;
    }
    // Anyone can reach the psyche perch; only Self may make it start runs.
    const auto sender = parse_event_from_attr(text);
    // A missing sender never equals owner_id(), so it is refused too. Returning true consumes the
    // text, so a refused request is not delivered as an ordinary message.
    if (sender != dispatcher.owner_id()) {
        dispatcher.log_line(fmt::format("[FIRE-EC] refused: sender {} is not {}; dropped",
                                        sender ? *sender : std::string("(none)"), dispatcher.owner_id()));
        return true;
    }
    dispatcher.log_line(fmt::format("[FIRE-EC] dispatching: prior_session={} forward_to_self={} source={}",
                                    request->prior_uuid, request->forward_to_self, request->source));
    dispatcher.dispatch_force(request->prior_uuid, request->forward_to_self, request->source);
    return true;
}

}  // namespace quill::wrapper
