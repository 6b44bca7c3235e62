#pragma once
// One-line reads of a spool for tests: each opens the spool for its one
// operation, as a test that checks a spool from outside wants.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.h"

namespace quill {

inline DbResult<std::int64_t> pending_count_non_deferred(std::string_view id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->pending_count(Waiting::NotDeferred);
}

inline DbResult<std::vector<std::string>> drain_all(std::string_view id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->drain(Waiting::All);
}

inline DbResult<std::vector<std::string>> drain_non_deferred(std::string_view id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->drain(Waiting::NotDeferred);
}

inline DbResult<std::optional<std::string>> drain_one(std::string_view id, const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->drain_one(Waiting::All);
}

inline DbResult<std::optional<std::string>> drain_one_non_deferred(std::string_view id,
                                                                   const std::filesystem::path& base) {
    auto spool = Spool::open(id, base);
    if (!spool) return std::unexpected(spool.error());
    return spool->drain_one(Waiting::NotDeferred);
}

}  // namespace quill
