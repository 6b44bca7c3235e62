// Counting, looking at, draining and marking spooled messages.
#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "common/spool.h"
#include "common/spool_sql.h"
#include "common/time.h"
#include "platform/diagnostic.h"

namespace quill {
namespace {

namespace fs = std::filesystem;
using Sync = sqlite::Connection::Sync;

// A statement borrowed from the spool's cache, reset when the borrower is done so
// that it never keeps a read of the file open.
struct Borrowed {
    sqlite::Statement* stmt;
    ~Borrowed() { stmt->reset(); }
    sqlite::Statement* operator->() const { return stmt; }
};

const char* select_sql(Waiting which) {
    return which == Waiting::All ? spool_sql::SELECT_ALL : spool_sql::SELECT_NON_DEFERRED;
}

}  // namespace

DbResult<void> Spool::purge() {
    auto stmt = statement(spool_sql::PURGE);
    if (!stmt) return std::unexpected(stmt.error());
    Borrowed s{*stmt};
    s->bind(1, now_epoch_secs());
    if (auto r = s->run(); !r) return std::unexpected(r.error());
    return {};
}

// Sets aside the rows that did not read, saying so once for each.
DbResult<void> Spool::set_aside(const std::vector<std::int64_t>& rows) {
    for (const std::int64_t row_id : rows) {
        auto stmt = statement(spool_sql::SET_ASIDE);
        if (!stmt) return std::unexpected(stmt.error());
        Borrowed s{*stmt};
        s->bind(1, row_id);
        auto changed = s->run();
        if (!changed) return std::unexpected(changed.error());
        if (*changed == 1)
            platform::say(fmt::format("quill: message {} in the spool of {} is not text; set aside", row_id, id_));
    }
    return {};
}

DbResult<bool> Spool::claim(std::int64_t row_id) {
    auto stmt = statement(spool_sql::CLAIM);
    if (!stmt) return std::unexpected(stmt.error());
    Borrowed s{*stmt};
    s->bind(1, row_id);
    auto changed = s->run();
    if (!changed) return std::unexpected(changed.error());
    return *changed == 1;
}

DbResult<std::int64_t> Spool::pending_count(Waiting which) {
    auto stmt = statement(which == Waiting::All ? spool_sql::COUNT : spool_sql::COUNT_NON_DEFERRED);
    if (!stmt) return std::unexpected(stmt.error());
    Borrowed s{*stmt};
    s->bind(1, now_epoch_secs());
    auto row = s->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::int64_t{0};
    return s->int64_at(0);
}

// Reads waiting rows with `sql` (one of the row readers), oldest first: at most
// one when `one`. A row that does not read as text is listed in `unreadable`.
DbResult<std::vector<SpoolRow>> Spool::read_rows(const char* sql, bool one, std::vector<std::int64_t>& unreadable) {
    auto stmt = statement(sql);
    if (!stmt) return std::unexpected(stmt.error());
    Borrowed s{*stmt};
    std::vector<SpoolRow> rows;
    for (;;) {
        auto more = s->step();
        if (!more) return std::unexpected(more.error());
        if (!*more) break;
        auto row_id = s->int64_at(0);
        if (!row_id) return std::unexpected(row_id.error());
        auto from = s->text_at(1);
        auto body = s->text_at(2);
        auto created = s->int64_at(3);
        if (!from || !body || !created) {
            unreadable.push_back(*row_id);
            continue;
        }
        rows.push_back(SpoolRow{*row_id, std::move(*from), std::move(*body), *created});
        if (one) break;
    }
    return rows;
}

// Under the write lock: delete expired rows, select the oldest row that reads
// (setting aside those before it that do not, so it uses the unlimited select)
// and claim it. Nothing is claimed unless the whole transaction commits, so a
// failure loses no message.
DbResult<std::optional<SpoolRow>> Spool::take_one(Waiting which) {
    if (auto r = sync(Sync::Normal); !r) return std::unexpected(r.error());
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = purge(); !r) return std::unexpected(r.error());

    std::vector<std::int64_t> unreadable;
    auto rows = read_rows(select_sql(which), /*one=*/true, unreadable);
    if (!rows) return std::unexpected(rows.error());
    if (auto r = set_aside(unreadable); !r) return std::unexpected(r.error());
    std::optional<SpoolRow> taken;
    if (!rows->empty()) {
        auto claimed = claim(rows->front().id);
        if (!claimed) return std::unexpected(claimed.error());
        if (*claimed) taken = std::move(rows->front());
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return taken;
}

DbResult<void> Spool::put_back(std::int64_t row_id) {
    // Synced: the message is waiting again only once that is on disk.
    if (auto r = sync(Sync::Full); !r) return r;
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = withdraw_hint(); !r) return r;
    {
        auto stmt = statement(spool_sql::PUT_BACK);
        if (!stmt) return std::unexpected(stmt.error());
        Borrowed s{*stmt};
        s->bind(1, row_id);
        if (auto r = s->run(); !r) return std::unexpected(r.error());
    }
    if (auto r = tx->commit(); !r) return r;
    touch_marker();
    return {};
}

DbResult<std::vector<SpoolRow>> Spool::peek_all() {
    if (auto r = purge(); !r) return std::unexpected(r.error());
    std::vector<std::int64_t> unreadable;
    auto rows = read_rows(spool_sql::SELECT_ALL, /*one=*/false, unreadable);
    if (!rows) return std::unexpected(rows.error());
    if (!unreadable.empty()) {
        auto tx = sqlite::Transaction::begin_immediate(db_);
        if (!tx) return std::unexpected(tx.error());
        if (auto r = set_aside(unreadable); !r) return std::unexpected(r.error());
        if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    }
    return rows;
}

DbResult<std::vector<SpoolRow>> Spool::peek(Waiting which) {
    if (which == Waiting::All) return peek_all();
    if (auto r = purge(); !r) return std::unexpected(r.error());
    // A row that does not read is skipped here; the next drain sets it aside.
    std::vector<std::int64_t> unreadable;
    return read_rows(select_sql(which), /*one=*/false, unreadable);
}

DbResult<std::vector<std::int64_t>> Spool::mark_delivered(const std::vector<std::int64_t>& ids) {
    std::vector<std::int64_t> claimed_ids;
    if (ids.empty()) return claimed_ids;
    if (auto r = sync(Sync::Normal); !r) return std::unexpected(r.error());
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    for (const std::int64_t row_id : ids) {
        auto claimed = claim(row_id);
        if (!claimed) return std::unexpected(claimed.error());
        if (*claimed) claimed_ids.push_back(row_id);
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return claimed_ids;
}

// ---- one operation, one opening ------------------------------------------------

namespace {

template <class F>
auto with_spool(const StateDir& state, std::string_view id, F&& f) -> decltype(f(std::declval<Spool&>())) {
    auto spool = Spool::open(state, id);
    if (!spool) return std::unexpected(spool.error());
    return f(*spool);
}

}  // namespace

DbResult<std::int64_t> pending_count(const StateDir& state, std::string_view id) {
    return with_spool(state, id, [](Spool& s) { return s.pending_count(Waiting::All); });
}

DbResult<std::vector<SpoolRow>> peek_all(const StateDir& state, std::string_view id) {
    return with_spool(state, id, [](Spool& s) { return s.peek_all(); });
}

DbResult<std::vector<std::int64_t>> mark_delivered(const StateDir& state, std::string_view id,
                                                   const std::vector<std::int64_t>& ids) {
    if (ids.empty()) return std::vector<std::int64_t>{};
    return with_spool(state, id, [&](Spool& s) { return s.mark_delivered(ids); });
}

}  // namespace quill
