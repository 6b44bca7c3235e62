#include "live/signoff.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <climits>

#include <fmt/format.h>

#include "cli/argv.h"
#include "common/perch_end.h"
#include "common/presence.h"
#include "common/roost.h"
#include "common/send.h"
#include "common/spool.h"
#include "common/stop.h"
#include "common/time.h"
#include "common/types.h"
#include "live/commune_cursor.h"
#include "live/start.h"
#include "live/text.h"
#include "live/wrapper/host_failure.h"
#include "platform/process.h"
#include "platform/run.h"

namespace quill::live {
namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view text) {
    std::string lower(text);
    std::ranges::transform(lower, lower.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return lower;
}

// A final commune worth keeping: the wrapper, too, keeps none that is blank.
bool has_words(const std::optional<std::string>& message) { return message && !trim(*message).empty(); }

// Why a psyche whose perch is not ready was not told the final commune, and what
// became of it: kept in its spool as a commune (never as an init_signoff, which
// would make the psyche's next start sign off at once), so the psyche's next
// session reads it. A psyche without a perch has no spool to keep it in.
std::string not_ready_outcome(const StateDir& state, const std::string& psyche_id,
                              const std::optional<std::string>& message) {
    const bool has_perch = info_file_exists(state, psyche_id);
    std::string why = has_perch ? "its perch is not ready (its wrapper is not running)" : "it has no perch";
    if (!has_perch) return why + "; the final commune is kept nowhere";
    DbResult<void> kept = [&]() -> DbResult<void> {
        try {
            return spool_message(state, psyche_id, "", wrapper::kept_final_commune(format_timestamp(), *message));
        } catch (const Stop& e) {
            return std::unexpected(DbError{0, e.what()});
        }
    }();
    if (!kept) return fmt::format("{}; the final commune could not be kept: {}", why, kept.error().message);
    return fmt::format("{}; the final commune ({} bytes) is kept in {} for its next start", why, message->size(),
                       state.perch_file(psyche_id, StateDir::PerchFile::Spool).string());
}

}  // namespace

std::string compose_init_signoff_payload(const std::string& timestamp, const std::optional<std::string>& final_commune) {
    std::string out = "<EVENT type=\"init_signoff\" timestamp=\"" + timestamp + "\">Signoff initiated by Self";
    if (final_commune) out += "<br><br>FINAL COMMUNE:<br>" + *final_commune;
    return out + "</EVENT>";
}

std::optional<bool> parse_has_psyche(std::string_view word) {
    static constexpr std::array<std::string_view, 4> kTrue = {"true", "yes", "1", "on"};
    static constexpr std::array<std::string_view, 4> kFalse = {"false", "no", "0", "off"};
    const std::string lower = ascii_lower(word);
    if (std::ranges::find(kTrue, lower) != kTrue.end()) return true;
    if (std::ranges::find(kFalse, lower) != kFalse.end()) return false;
    return std::nullopt;
}

bool may_signal_recorded_pid(std::uint32_t pid, std::uint32_t self_pid) {
    return pid > 1 && pid <= static_cast<std::uint32_t>(INT_MAX) && pid != self_pid;
}

std::expected<SignoffOutcome, std::string> signoff_result(const OpenStateDir& open_state, const std::string& self_id,
                                                          bool has_psyche, const std::optional<std::string>& message) {
    if (auto valid = check_agent_id(self_id); !valid) return std::unexpected(valid.error());
    const StateDir state = open_state();

    // The event goes out and the cursor moves before the own listener is ended:
    // the psyche must hear of the signoff even if what follows fails.
    std::optional<std::string> not_told;
    if (has_psyche) {
        const std::string psyche_id = self_id + "-psyche";
        if (state.disk().exists(state.ready_file(psyche_id))) {
            send::Delivery told;
            try {
                told = send::deliver_body_anonymous(state, psyche_id,
                                                    compose_init_signoff_payload(format_timestamp(), message));
            } catch (const Stop& e) {
                // Delivery failing must not keep Self's perch from stopping.
                told = {send::DeliveryOutcome::Failed, e.what()};
            }
            // The cursor marks what the psyche has heard of: not moved for a signoff it did not get.
            if (told.outcome == send::DeliveryOutcome::Sent || told.outcome == send::DeliveryOutcome::Spooled)
                bump_last_commune_epoch_now(state, self_id);
            else {
                // Neither sent nor stored: the spool that would keep its words failed already.
                not_told = told.error.empty() ? std::string("not delivered") : told.error;
                if (has_words(message)) *not_told += "; the final commune was not kept either";
            }
        } else if (has_words(message)) {
            // A psyche that is not ready is sent nothing, and a signoff without
            // words loses nothing by that; a final commune would be lost, so it is
            // kept where the psyche's next session reads it, and the signoff says
            // it did not reach the psyche.
            not_told = not_ready_outcome(state, psyche_id, message);
        }
    }

    // Only Self's own poll: a dead poll's pid may since be another program's, or
    // another perch's poll.
    if (const auto named = recorded_pid(state, self_id); named && may_signal_recorded_pid(named->pid, platform::current_pid()))
        (void)end_perch_process(state, self_id, *named, [&] { return cli::process_polls(named->pid, self_id); });
    stop_perch_presence(state, self_id, cli::polls_of(self_id));
    return SignoffOutcome{true, has_psyche, std::move(not_told)};
}

}  // namespace quill::live
