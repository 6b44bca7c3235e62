#pragma once
// Calendar breakdowns of an epoch second in the local zone and in UTC.
#include <cstdint>
#include <ctime>
#include <optional>

namespace quill::platform {

struct LocalTime {
    std::tm tm{};
    long utc_offset_seconds = 0;  // seconds east of UTC at that instant
};

// Nothing when the system cannot represent the instant.
std::optional<LocalTime> local_time(std::int64_t epoch);
std::optional<std::tm> utc_time(std::int64_t epoch);

}  // namespace quill::platform
