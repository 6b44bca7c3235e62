#pragma once
// Signoff: the init_signoff event and the core of `live signoff`.
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quill::live {

// <EVENT type="init_signoff" timestamp="...">Signoff initiated by Self[<br><br>FINAL COMMUNE:<br>...]</EVENT>,
// nothing escaped.
std::string compose_init_signoff_payload(const std::string& timestamp, const std::optional<std::string>& final_commune);

// The readers' rule: the ASCII-lower-cased text contains "init_signoff".
bool mentions_init_signoff(std::string_view text);

struct SignoffOutcome {
    bool stopped = true;
    bool has_psyche = false;
};

std::expected<SignoffOutcome, std::string> signoff_result(const std::string& self_id, bool has_psyche,
                                                          const std::optional<std::string>& message);

}  // namespace quill::live
