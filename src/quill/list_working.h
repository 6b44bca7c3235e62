#pragma once
// `list-working [SELF_ID]`: the perches whose record state is `working`, or with
// SELF_ID only that agent's workers `<SELF_ID>-w<N>`.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/types.h"

namespace quill::working {

// True when `id` is "<self_id>-w" followed by one or more ASCII digits.
bool is_worker_of(std::string_view id, std::string_view self_id);

// The working perches among `perches` (folder name, record), filtered by
// is_worker_of when `self_id` is given, ordered by id with worker numbers compared
// as numbers (w2 before w10).
std::vector<std::pair<std::string, InfoJson>> select_working(std::vector<std::pair<std::string, InfoJson>> perches,
                                                              const std::optional<std::string>& self_id);

// "<id>\t<online|offline>\tpid=<pid>".
std::string format_line(std::string_view id, bool online, const PidValue& pid);

}  // namespace quill::working
