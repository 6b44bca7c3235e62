#pragma once
// The perch registry `<dir>/.registry` (table `agents`): where each listening
// perch can be reached (its loopback address) and which process listens. Every
// routine opens its own connection and closes it before it returns.
//
// Rows are removed only by their owner: unregistering names the process id as
// well as the perch id, so a listener that ends late never removes the row of a
// newer listener for the same id, and registering an address first removes any
// other perch's row that still names it, so a stale row never routes a message
// to the wrong perch.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/db_error.h"
#include "common/sqlite.h"

namespace quill {

// Opens (creating file and table when missing) `<dir>/.registry`. The folder
// itself is not created.
DbResult<sqlite::Connection> open_registry(const std::filesystem::path& dir);

// Records `id` at `address` (text such as "127.0.0.1:50123") for the current
// process, stamped with format_timestamp(); replaces an earlier row of the id.
DbResult<void> register_perch(std::string_view id, std::string_view address, const std::filesystem::path& dir);

// The registered address / process id of `id`; nothing when there is no row, the
// value does not read as the wanted type (a pid outside 0..4294967295), or the
// registry cannot be read.
std::optional<std::string> lookup_address(std::string_view id, const std::filesystem::path& dir);
std::optional<std::uint32_t> lookup_pid(std::string_view id, const std::filesystem::path& dir);

struct RegistryRow {
    std::string id;
    std::string address;
    std::int64_t pid = 0;
};

// Every row, ordered by id (for diagnostics).
DbResult<std::vector<RegistryRow>> list_registered(const std::filesystem::path& dir);

// Removes the row of `id` only while it still names process `pid`. Removing no
// row is success.
DbResult<void> unregister_perch(std::string_view id, std::uint32_t pid, const std::filesystem::path& dir);

}  // namespace quill
