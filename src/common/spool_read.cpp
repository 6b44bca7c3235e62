// Counting, looking at, draining and marking spooled messages.
#include <cstdio>
#include <utility>

#include "common/protocol.h"
#include "common/spool.h"
#include "common/spool_sql.h"
#include "common/time.h"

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

// A frame's payload without the line feed the frame adds after the body.
std::string drained_text(std::string_view from_id, std::string_view body) {
    std::string text = format_wire_payload(from_id, body);
    text.pop_back();
    return text;
}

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
            std::fprintf(stderr, "quill: message %lld in the spool of %s is not text; set aside\n",
                         static_cast<long long>(row_id), id_.c_str());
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

// One drain: under the write lock, delete expired rows, select, claim each
// selected row and keep the texts of those claimed. Nothing is claimed unless
// the whole transaction commits, so a failure loses no message.
DbResult<std::vector<Spool::Taken>> Spool::drain_rows(Waiting which, bool one) {
    if (auto r = sync(Sync::Normal); !r) return std::unexpected(r.error());
    auto tx = sqlite::Transaction::begin_immediate(db_);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = purge(); !r) return std::unexpected(r.error());

    std::vector<std::int64_t> unreadable;
    // A one-row drain stops at the first row it can hand out.
    auto rows = read_rows(select_sql(which), one, unreadable);
    if (!rows) return std::unexpected(rows.error());
    if (auto r = set_aside(unreadable); !r) return std::unexpected(r.error());
    std::vector<Taken> taken;
    taken.reserve(rows->size());
    for (const auto& row : *rows) {
        auto claimed = claim(row.id);
        if (!claimed) return std::unexpected(claimed.error());
        if (*claimed) taken.push_back(Taken{row.id, drained_text(row.from_id, row.body)});
    }
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return taken;
}

DbResult<std::vector<std::string>> Spool::drain(Waiting which) {
    auto taken = drain_rows(which, /*one=*/false);
    if (!taken) return std::unexpected(taken.error());
    std::vector<std::string> texts;
    texts.reserve(taken->size());
    for (auto& t : *taken) texts.push_back(std::move(t.text));
    return texts;
}

// The one-row drains read past unreadable rows, so they use the unlimited select.
DbResult<std::optional<Spool::Taken>> Spool::take_one(Waiting which) {
    auto taken = drain_rows(which, /*one=*/true);
    if (!taken) return std::unexpected(taken.error());
    if (taken->empty()) return std::optional<Taken>{};
    return std::optional<Taken>{std::move(taken->front())};
}

DbResult<std::optional<std::string>> Spool::drain_one(Waiting which) {
    auto taken = take_one(which);
    if (!taken) return std::unexpected(taken.error());
    if (!*taken) return std::optional<std::string>{};
    return std::optional<std::string>{std::move((*taken)->text)};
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
    auto rows = read_rows(spool_sql::PEEK, /*one=*/false, unreadable);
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
auto with_spool(std::string_view id, const fs::path& base_dir, F&& f) -> decltype(f(std::declval<Spool&>())) {
    auto spool = Spool::open(id, base_dir);
    if (!spool) return std::unexpected(spool.error());
    return f(*spool);
}

}  // namespace

DbResult<std::int64_t> pending_count(std::string_view id, const fs::path& base_dir) {
    return with_spool(id, base_dir, [](Spool& s) { return s.pending_count(Waiting::All); });
}

DbResult<std::vector<SpoolRow>> peek_all(std::string_view id, const fs::path& base_dir) {
    return with_spool(id, base_dir, [](Spool& s) { return s.peek_all(); });
}

DbResult<std::vector<std::int64_t>> mark_delivered(std::string_view id, const std::vector<std::int64_t>& ids,
                                                   const fs::path& base_dir) {
    if (ids.empty()) return std::vector<std::int64_t>{};
    return with_spool(id, base_dir, [&](Spool& s) { return s.mark_delivered(ids); });
}

}  // namespace quill
