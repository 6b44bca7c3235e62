#include "live/commune_cursor.h"

#include <string>

#include <fmt/format.h>

#include "common/roost.h"

namespace quill::live {
namespace fs = std::filesystem;

fs::path last_commune_epoch_path(const StateDir& state, std::string_view id) {
    return state.perch_file(id, StateDir::PerchFile::CommuneCursor);
}

fs::path echo_input_path(const StateDir& state, std::uint64_t epoch) {
    return state.echo_input_file(epoch);
}

void write_last_commune_epoch(const StateDir& state, std::string_view id, std::uint64_t epoch) {
    (void)state.disk().replace(last_commune_epoch_path(state, id), std::to_string(epoch));
}

void bump_last_commune_epoch_now(const StateDir& state, std::string_view id) {
    write_last_commune_epoch(state, id, now_epoch_or_zero());
}

}  // namespace quill::live
