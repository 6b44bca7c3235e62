#pragma once
// One-line reads of a spool for tests: each opens the spool for its one
// operation, as a test that checks a spool from outside wants. A drained row is
// shown as one text, "__REPLY_TO__:<from>\n<body>" (the body alone for no
// sender), so a test compares sender, body and order in one expectation.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/spool.h"

namespace quill {

// The bare connection of a perch's spool, opened as Spool::open opens it: for a
// test that writes to it as an older quill or another program would.
inline DbResult<sqlite::Connection> open_spool(const StateDir& state, std::string_view id) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    return std::move(spool->connection());
}

inline std::string row_text(const SpoolRow& row) {
    return row.from_id.empty() ? row.body : "__REPLY_TO__:" + row.from_id + "\n" + row.body;
}

// Takes the waiting rows of `which` one at a time, as poll does, until none is left.
inline DbResult<std::vector<SpoolRow>> take_all(Spool& spool, Waiting which) {
    std::vector<SpoolRow> rows;
    for (;;) {
        auto row = spool.take_one(which);
        if (!row) return std::unexpected(row.error());
        if (!*row) return rows;
        rows.push_back(std::move(**row));
    }
}

inline std::vector<std::string> row_texts(const std::vector<SpoolRow>& rows) {
    std::vector<std::string> texts;
    for (const auto& row : rows) texts.push_back(row_text(row));
    return texts;
}

inline DbResult<std::int64_t> pending_count_non_deferred(const StateDir& state, std::string_view id) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    return spool->pending_count(Waiting::NotDeferred);
}

inline DbResult<std::vector<std::string>> drain_all(const StateDir& state, std::string_view id) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    auto rows = take_all(*spool, Waiting::All);
    if (!rows) return std::unexpected(rows.error());
    return row_texts(*rows);
}

inline DbResult<std::vector<std::string>> drain_non_deferred(const StateDir& state, std::string_view id) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    auto rows = take_all(*spool, Waiting::NotDeferred);
    if (!rows) return std::unexpected(rows.error());
    return row_texts(*rows);
}

inline DbResult<std::optional<std::string>> drain_one(const StateDir& state, std::string_view id) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    auto row = spool->take_one(Waiting::All);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{row_text(**row)};
}

inline DbResult<std::optional<std::string>> drain_one_non_deferred(const StateDir& state,
                                                                   std::string_view id) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    auto row = spool->take_one(Waiting::NotDeferred);
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<std::string>{};
    return std::optional<std::string>{row_text(**row)};
}

}  // namespace quill
