// Placeholders until the live-state modules land; each returns "nothing" so callers
// can be built and tested against the contracts in payload.h, versioning.h, signoff.h.
#include <algorithm>
#include <cctype>

#include "live/payload.h"
#include "live/signoff.h"
#include "live/versioning.h"

namespace quill::live {

std::optional<std::string> download_payload(const std::string&) { return std::nullopt; }
std::optional<std::string> download_payload_for_injection(const std::string&) { return std::nullopt; }
// The path is relative, "status/<id>.json", with no state directory in front of it.
std::filesystem::path psyche_status_path(const std::string& id) { return std::filesystem::path("status") / (id + ".json"); }
std::optional<PsycheStatus> read_psyche_status(const std::string&) { return std::nullopt; }
std::expected<void, std::string> write_psyche_status(const std::string&, const PsycheStatus&) {
    return std::unexpected(std::string("not available yet"));
}
void save_psyche_context_git(const std::filesystem::path&, const std::string&) {}
// With timestamp "T" and final commune "bye", the result is `<EVENT type="init_signoff"
// timestamp="T">Signoff initiated by Self<br><br>FINAL COMMUNE:<br>bye</EVENT>`. Both values are
// inserted as given.
std::string compose_init_signoff_payload(const std::string& timestamp, const std::optional<std::string>& final_commune) {
    std::string out = "<EVENT type=\"init_signoff\" timestamp=\"" + timestamp + "\">Signoff initiated by Self";
    if (final_commune) out += "<br><br>FINAL COMMUNE:<br>" + *final_commune;
    return out + "</EVENT>";
}
// The match ignores case, so "INIT_SIGNOFF" also matches. The cast to unsigned char keeps
// std::tolower defined for bytes above 127.
bool mentions_init_signoff(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower.find("init_signoff") != std::string::npos;
}
std::expected<SignoffOutcome, std::string> signoff_result(const std::string&, bool, const std::optional<std::string>&) {
    return std::unexpected(std::string("not available yet"));
}

}  // namespace quill::live
