#include "common/registry.h"

#include <chrono>
#include <cstdio>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "common/roost.h"

#include "common/time.h"
#include "platform/process.h"
#include "platform/diagnostic.h"
#include "platform/path_text.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

constexpr auto kBusyTimeout = std::chrono::milliseconds(5000);

// The registry's schema version (its user_version): a file at this version runs
// no schema statement when it is opened.
constexpr std::int64_t kSchemaVersion = 1;

const std::string kCreateTable =
    "CREATE TABLE IF NOT EXISTS agents (id TEXT PRIMARY KEY, address TEXT NOT NULL, pid INTEGER NOT NULL, "
    "started TEXT NOT NULL)";

// Runs a one-parameter SELECT of `id` and hands back its first row's column 0.
template <class T, class Read>
std::optional<T> lookup(sqlite::Connection& connection, std::string_view id, const char* sql, Read read) {
    auto stmt = connection.prepare(sql);
    if (!stmt) return std::nullopt;
    stmt->bind(1, id);
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return read(*stmt);
}

// The file's identity, to tell the corrupt file from one another process has
// already put in its place.
std::optional<platform::Entry> identity(platform::Disk& disk, const fs::path& file) {
    const auto entry = disk.stat(file);
    if (!entry || entry->kind == platform::EntryKind::Missing) return std::nullopt;
    return *entry;
}

// What sits at the registry's path when it is something no connection can ever
// open (a folder, a link, a device), described for the message; nothing for a
// plain file or an empty path.
std::optional<std::string> not_a_file(platform::Disk& disk, const fs::path& file) {
    const auto entry = disk.stat(file);
    if (!entry) return std::nullopt;
    switch (entry->kind) {
        case platform::EntryKind::File:
        case platform::EntryKind::Missing: return std::nullopt;
        case platform::EntryKind::Folder: return "a folder stands in its place";
        case platform::EntryKind::Link: return "a link stands in its place";
        default: return "something other than a file stands in its place";
    }
}

// Moves an unusable registry (and its journal files) aside under a stamped name:
// kept for whoever wants to look at it, out of the way of a fresh one.
void set_aside(platform::Disk& disk, const fs::path& file, const std::string& why) {
    const std::string stamp = unique_stamp();
    const fs::path kept = platform::with_suffix(file, ".corrupt-" + stamp);
    if (!disk.rename(file, kept)) return;  // gone already: another process set it aside
    for (const char* suffix : {"-wal", "-shm"})
        (void)disk.rename(platform::with_suffix(file, suffix), platform::with_suffix(kept, suffix));
    platform::say(fmt::format("quill: the perch registry {} could not be read ({}); moved aside to {} and started afresh",
                              file.string(), why, kept.string()));
}

DbResult<void> migrate(sqlite::Connection& db) { return db.exec(kCreateTable); }

DbResult<sqlite::Connection> open_registry_once(const fs::path& file) {
    auto connection = sqlite::open_versioned(file, kSchemaVersion, &migrate, kBusyTimeout);
    if (!connection) return connection;
    // A row only describes a process that is listening now, and none survives a
    // power cut: a commit need not wait for the disk.
    if (auto r = connection->set_sync(sqlite::Connection::Sync::Normal); !r) return std::unexpected(r.error());
    return connection;
}

// The registry only describes live listeners and each rebuilds its own row, so
// an unreadable file, or a folder or link in its place, is replaced rather than
// left to fail every poll (which would strand the messages in their spools).
DbResult<sqlite::Connection> open_registry_at(platform::Disk& disk, const fs::path& file) {
    const auto before = identity(disk, file);
    auto connection = open_registry_once(file);
    if (connection) return connection;
    if (sqlite::is_corrupt(connection.error())) {
        // Only the file that failed: another process may have put a fresh one there.
        if (before && identity(disk, file) == before) set_aside(disk, file, connection.error().message);
    } else if (const auto what = not_a_file(disk, file)) {
        // Whoever set it aside first leaves a plain file or nothing, never this.
        set_aside(disk, file, connection.error().message + "; " + *what);
    } else {
        return connection;
    }
    return open_registry_once(file);
}

}  // namespace

DbResult<sqlite::Connection> open_registry(const StateDir& state) {
    return open_registry_at(state.disk(), state.registry_file());
}

DbResult<Registry> Registry::open(const StateDir& state) {
    auto connection = open_registry(state);
    if (!connection) return std::unexpected(connection.error());
    return Registry(std::move(*connection));
}

DbResult<void> Registry::register_perch(std::string_view id, std::string_view address) {
    const std::int64_t pid = platform::current_pid();
    const std::string started = format_timestamp();
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    // A port the system hands out again may still be named by a dead listener's row.
    if (auto r = sqlite::execute(db_, "DELETE FROM agents WHERE address = ?1 AND id <> ?2", address, id); !r)
        return std::unexpected(r.error());
    if (auto r = sqlite::execute(db_, "INSERT OR REPLACE INTO agents (id, address, pid, started) VALUES (?1, ?2, ?3, ?4)",
                                 id, address, pid, started);
        !r)
        return std::unexpected(r.error());
    return tx->commit();
}

std::optional<std::string> Registry::lookup_address(std::string_view id) {
    return lookup<std::string>(db_, id, "SELECT address FROM agents WHERE id = ?1",
                               [](const sqlite::Statement& s) -> std::optional<std::string> {
                                   auto v = s.text_at(0);
                                   if (!v) return std::nullopt;
                                   return std::move(*v);
                               });
}

std::optional<std::uint32_t> Registry::lookup_pid(std::string_view id) {
    return lookup<std::uint32_t>(db_, id, "SELECT pid FROM agents WHERE id = ?1",
                                 [](const sqlite::Statement& s) -> std::optional<std::uint32_t> {
                                     auto v = s.int64_at(0);
                                     if (!v || *v < 0 || *v > 0xFFFFFFFFLL) return std::nullopt;
                                     return static_cast<std::uint32_t>(*v);
                                 });
}

DbResult<std::vector<RegistryRow>> Registry::list_registered() {
    auto stmt = db_.prepare("SELECT id, address, pid FROM agents ORDER BY id");
    if (!stmt) return std::unexpected(stmt.error());
    std::vector<RegistryRow> rows;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        auto id = stmt->text_at(0);
        auto address = stmt->text_at(1);
        auto pid = stmt->int64_at(2);
        if (!id || !address || !pid) continue;  // a row of the wrong types routes nothing
        rows.push_back({std::move(*id), std::move(*address), *pid});
    }
}

DbResult<void> Registry::unregister_perch(std::string_view id, std::uint32_t pid) {
    if (auto r = sqlite::execute(db_, "DELETE FROM agents WHERE id = ?1 AND pid = ?2", id, static_cast<std::int64_t>(pid));
        !r)
        return std::unexpected(r.error());
    return {};
}

DbResult<void> register_perch(const StateDir& state, std::string_view id, std::string_view address) {
    auto registry = Registry::open(state);
    if (!registry) return std::unexpected(registry.error());
    return registry->register_perch(id, address);
}

std::optional<std::string> lookup_address(const StateDir& state, std::string_view id) {
    auto registry = Registry::open(state);
    if (!registry) return std::nullopt;
    return registry->lookup_address(id);
}

std::optional<std::uint32_t> lookup_pid(const StateDir& state, std::string_view id) {
    auto registry = Registry::open(state);
    if (!registry) return std::nullopt;
    return registry->lookup_pid(id);
}

DbResult<std::vector<RegistryRow>> list_registered(const StateDir& state) {
    auto registry = Registry::open(state);
    if (!registry) return std::unexpected(registry.error());
    return registry->list_registered();
}

DbResult<void> unregister_perch(const StateDir& state, std::string_view id, std::uint32_t pid) {
    auto registry = Registry::open(state);
    if (!registry) return std::unexpected(registry.error());
    return registry->unregister_perch(id, pid);
}

}  // namespace quill
