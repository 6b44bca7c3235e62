#include "live/commune_cursor.h"

#include <string>

#include <fmt/format.h>

#include "common/roost.h"
#include "platform/diagnostic.h"

namespace quill::live {
namespace fs = std::filesystem;

fs::path last_commune_epoch_path(const StateDir& state, std::string_view id) {
    return state.perch_file(id, StateDir::PerchFile::CommuneCursor);
}

fs::path echo_input_path(const StateDir& state, std::uint64_t epoch) {
    return state.echo_input_file(epoch);
}

void write_last_commune_epoch(const StateDir& state, std::string_view id, std::uint64_t epoch) {
    // A perch folder that is gone (the agent signed off and was cleaned up) keeps
    // no cursor, and no echo commune reads one for it.
    if (auto r = state.disk().replace(last_commune_epoch_path(state, id), std::to_string(epoch)); !r && !r.error().not_found())
        platform::say(fmt::format("quill: the commune cursor of {} stays where it was: cannot write {}", id,
                                  r.error().text()));
}

void bump_last_commune_epoch_now(const StateDir& state, std::string_view id) {
    write_last_commune_epoch(state, id, now_epoch_or_zero());
}

}  // namespace quill::live
