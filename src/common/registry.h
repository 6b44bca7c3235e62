#pragma once
// The perch registry `<dir>/.registry` (table `agents`): where each listening
// perch can be reached (its loopback address) and which process listens. A
// `Registry` is one open connection for a process's every use of it (a listener
// keeps one for its life, which also spares every other process that opens the
// file the rebuilding of its log index); each free function opens the registry
// for its one operation.
//
// Rows are removed only by their owner: unregistering names the process id as
// well as the perch id, so a listener that ends late never removes the row of a
// newer listener for the same id, and registering an address first removes any
// other perch's row that still names it, so a stale row never routes a message
// to the wrong perch.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/db_error.h"
#include "common/sqlite.h"
#include "common/state_dir.h"

namespace quill {

// Opens (creating file and table when missing) `<roost>/.registry` of `state`.
// A roost folder removed after `state` made it is not made again: the open fails.
DbResult<sqlite::Connection> open_registry(const StateDir& state);

struct RegistryRow {
    std::string id;
    std::string address;
    std::int64_t pid = 0;
};

class Registry {
public:
    // The registry of `state`'s roost, as open_registry.
    static DbResult<Registry> open(const StateDir& state);

    // As the free functions of the same names below.
    DbResult<void> register_perch(std::string_view id, std::string_view address);
    std::optional<std::string> lookup_address(std::string_view id);
    std::optional<std::uint32_t> lookup_pid(std::string_view id);
    DbResult<std::vector<RegistryRow>> list_registered();
    DbResult<void> unregister_perch(std::string_view id, std::uint32_t pid);

private:
    explicit Registry(sqlite::Connection db) : db_(std::move(db)) {}
    sqlite::Connection db_;
};

// Records `id` at `address` (text such as "127.0.0.1:50123") for the current
// process, stamped with format_timestamp(); replaces an earlier row of the id.
DbResult<void> register_perch(const StateDir& state, std::string_view id, std::string_view address);

// The registered address / process id of `id`; nothing when there is no row, the
// value does not read as the wanted type (a pid outside 0..4294967295), or the
// registry cannot be read.
std::optional<std::string> lookup_address(const StateDir& state, std::string_view id);
std::optional<std::uint32_t> lookup_pid(const StateDir& state, std::string_view id);

// Every row, ordered by id (for diagnostics).
DbResult<std::vector<RegistryRow>> list_registered(const StateDir& state);

// Removes the row of `id` only while it still names process `pid`. Removing no
// row is success.
DbResult<void> unregister_perch(const StateDir& state, std::string_view id, std::uint32_t pid);

}  // namespace quill
