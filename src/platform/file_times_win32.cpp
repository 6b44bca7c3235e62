/*
 * Turns the creation FILETIME from GetFileAttributesExW into seconds since 1970. The two halves
 * join into one 64-bit count of 100-nanosecond ticks, which is divided down to seconds and shifted
 * to the 1970 base; a zero count gives nothing.
 */
#include <windows.h>

#include "platform/file_times.h"

namespace quill::platform {

std::optional<std::int64_t> file_creation_epoch(const std::filesystem::path& path) {
    WIN32_FILE_ATTRIBUTE_DATA data{};
    if (!::GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
    const std::uint64_t ticks =
        (static_cast<std::uint64_t>(data.ftCreationTime.dwHighDateTime) << 32) | data.ftCreationTime.dwLowDateTime;
    if (ticks == 0) return std::nullopt;
    // 100-nanosecond ticks since 1601-01-01; 1970 is 11644473600 seconds later.
    return static_cast<std::int64_t>(ticks / 10'000'000u) - 11'644'473'600;
}

}  // namespace quill::platform
