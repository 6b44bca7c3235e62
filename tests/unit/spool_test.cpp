/*
 * Tests of the per-id message spool, run against a fresh state directory for each test. The spool
 * is reached in two ways: free functions such as spool_message and drain_all, which open the spool
 * for one call, and a held ::quill::Spool used across several calls. The fixture's db() opens a
 * second connection of its own through open_spool, and stored() reads raw rows through it, so each
 * test can check what a call really left in the file. The tests cover schema upgrade, writers and
 * acknowledged stores, peeking and claiming, drains, putting rows back, expiry, non-text rows and
 * the query plans of the shared SQL.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "common/sqlite.h"
#include "common/spool.h"
#include "common/spool_sql.h"
#include "common/time.h"
#include "support/temp_home.h"
#include "support/spool_reads.h"

namespace quill {
namespace {

namespace fs = std::filesystem;

// One row exactly as the messages table holds it, plus the storage type of from_id, so a test can
// tell an empty sender stored as text from a NULL.
struct Stored {
    std::int64_t id;
    std::string from_id, body;
    // delivered is 0 while a row waits and 1 once handed out; the tests below also expect -1 on a
    // row set aside.
    std::int64_t created_at, ttl_seconds, delivered, deferred;
    std::string from_type;
};

// Inside the tests this fixture's name hides the spool class, so the held spool is named through
// its namespace as ::quill::Spool.
class Spool : public ::testing::Test {
protected:
    // A new temporary directory for each test, so no rows, marker or log carry over from one test
    // to the next.
    StateDir home = StateDir::at(test::make_temp_dir());
    fs::path base = home.root() / "roost";  // named only: made by the first open

    // Throws rather than asserting, so helpers that return a value can use it; as the upgrade test
    // shows, opening through open_spool also brings an old table up to the current schema.
    sqlite::Connection db(const std::string& id = "alice") {
        auto c = open_spool(home, id);
        if (!c) throw std::runtime_error(c.error().message);
        return std::move(*c);
    }

    // A plain SELECT over every row in id order, delivered and set-aside rows included; the query
    // itself neither claims nor deletes anything.
    std::vector<Stored> stored(const std::string& id = "alice") {
        auto c = db(id);
        auto s = c.prepare(
            "SELECT id, from_id, body, created_at, ttl_seconds, delivered, deferred, typeof(from_id) "
            "FROM messages ORDER BY id");
        std::vector<Stored> out;
        // step() yields a result holding whether a row came; dereferencing it takes that step as a
        // success.
        while (*s->step())
            out.push_back(Stored{*s->int64_at(0), *s->text_at(1), *s->text_at(2), *s->int64_at(3), *s->int64_at(4),
                                 *s->int64_at(5), *s->int64_at(6), *s->text_at(7)});
        return out;
    }

    // A row with a chosen age and lifetime, as a writer with a lifetime would store it.
    void insert_aged(std::int64_t age_secs, std::int64_t ttl, const std::string& body,
                     const std::string& id = "alice") {
        // created_at is set to now minus age_secs, so age 61 with ttl 60 puts the row one second
        // past its lifetime; deferred is always 0 here.
        auto c = db(id);
        ASSERT_TRUE(sqlite::execute(c,
                                    "INSERT INTO messages (from_id, body, created_at, ttl_seconds, deferred) "
                                    "VALUES (?1, ?2, ?3, ?4, ?5)",
                                    "s", body, now_epoch_secs() - age_secs, ttl, std::int64_t{0}));
    }

    // The delivered value of each row, in id order.
    std::vector<std::int64_t> delivered_flags() {
        std::vector<std::int64_t> out;
        for (const auto& r : stored()) out.push_back(r.delivered);
        return out;
    }
};

// Column names in cid order, which is declaration order, so comparing the list with kColumns
// checks the order as well as the names.
std::vector<std::string> columns(sqlite::Connection& c) {
    auto s = c.prepare("SELECT name FROM pragma_table_info('messages') ORDER BY cid");
    std::vector<std::string> out;
    while (*s->step()) out.push_back(*s->text_at(0));
    return out;
}

// The columns every open must leave behind, the flag columns last.
const std::vector<std::string> kColumns = {"id",          "from_id",   "body",    "created_at",
                                           "ttl_seconds", "delivered", "deferred"};

// Three more opens after a write must neither add columns nor lose the row, and the journal mode
// stays WAL for later connections.
TEST_F(Spool, OpeningIsIdempotentAndKeepsRows) {
    ASSERT_TRUE(spool_message(home, "alice", "bob", "hi"));
    for (int i = 0; i < 3; ++i) {
        auto c = db();
        EXPECT_EQ(columns(c), kColumns);
    }
    EXPECT_EQ(stored().size(), 1u);
    auto c = db();
    auto mode = c.prepare("PRAGMA journal_mode");
    ASSERT_TRUE(*mode->step());
    EXPECT_EQ(*mode->text_at(0), "wal");
}

// The pre-flag table is built with a raw connection, not open_spool, so nothing upgrades it until
// db() opens it below.
TEST_F(Spool, OldTableGainsTheFlagColumns) {
    fs::create_directories(base / "alice");
    {
        auto c = sqlite::Connection::open(base / "alice" / "spool.db");
        ASSERT_TRUE(c);
        ASSERT_TRUE(c->exec("CREATE TABLE messages (id INTEGER PRIMARY KEY AUTOINCREMENT, from_id TEXT NOT NULL, "
                            "body TEXT NOT NULL, created_at INTEGER NOT NULL, ttl_seconds INTEGER NOT NULL DEFAULT 0)"));
        ASSERT_TRUE(c->exec("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', 'old', 1)"));
    }
    auto c = db();
    EXPECT_EQ(columns(c), kColumns);
    // The upgrade also records the current schema version in the file's user_version.
    EXPECT_EQ(*c.user_version(), spool_sql::SCHEMA_VERSION);
    const auto rows = stored();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].delivered, 0);
    EXPECT_EQ(rows[0].deferred, 0);
    auto drained = drain_all(home, "alice");
    ASSERT_TRUE(drained);
    // The old row, once given default flags of 0, drains like any other, with its sender line in
    // front.
    EXPECT_EQ(*drained, std::vector<std::string>{"__REPLY_TO__:bob\nold"});
}

// Every command opens the spool afresh and rebuilds its index of the write-ahead
// log by reading the log, so the log must stay short however many writers came.
TEST_F(Spool, TheLogStaysShortAcrossManyOneShotWriters) {
    // Each spool_message opens and closes the spool, so 300 of them stand for 300 separate
    // commands; the log must stay below 256 KiB.
    for (int i = 0; i < 300; ++i) ASSERT_TRUE(spool_message(home, "alice", "bob", "message " + std::to_string(i)));
    std::error_code ec;
    const auto size = fs::file_size(base / "alice" / "spool.db-wal", ec);
    ASSERT_FALSE(ec);
    EXPECT_LT(size, 256u * 1024u);
    EXPECT_EQ(stored().size(), 300u);
}

// One open spool serves a process's every operation; none of them may leave a
// read open, or the spool would stop seeing other writers' rows and hold back
// every checkpoint.
TEST_F(Spool, AHeldSpoolSeesOtherWritersAndHoldsNoReadOpen) {
    auto held = ::quill::Spool::open(home, "alice");
    ASSERT_TRUE(held);
    ASSERT_TRUE(held->store("bob", "one"));
    ASSERT_TRUE(spool_message(home, "alice", "carol", "two"));
    // take_one stops while carol's row is still unread; the test then checks that no read was left
    // open by it.
    auto first = held->take_one(Waiting::NotDeferred);  // stops with a row still to read
    ASSERT_TRUE(first && *first);
    EXPECT_EQ(row_text(**first), "__REPLY_TO__:bob\none");
    ASSERT_TRUE(spool_message(home, "alice", "dave", "three"));
    ASSERT_TRUE(spool_message_deferred(home, "alice", "erin", "four"));
    // Three rows wait: carol's and dave's, and erin's deferred one; bob's was claimed. Only two of
    // them are not deferred.
    EXPECT_EQ(*held->pending_count(Waiting::All), 3);
    EXPECT_EQ(*held->pending_count(Waiting::NotDeferred), 2);
    ASSERT_EQ(held->peek_all()->size(), 3u);

    auto other = db();
    // A TRUNCATE checkpoint reports its busy flag in the first column; 0 means no open read on any
    // connection held it back.
    auto checkpoint = other.prepare("PRAGMA wal_checkpoint(TRUNCATE)");
    ASSERT_TRUE(checkpoint && *checkpoint->step());
    EXPECT_EQ(*checkpoint->int64_at(0), 0) << "a checkpoint was held back by a read left open";

    // Deferred rows stay behind the NotDeferred take, and a later take of all waiting rows picks
    // up only erin's.
    EXPECT_EQ(row_texts(*take_all(*held, Waiting::NotDeferred)),
              (std::vector<std::string>{"__REPLY_TO__:carol\ntwo", "__REPLY_TO__:dave\nthree"}));
    EXPECT_EQ(row_texts(*take_all(*held, Waiting::All)), std::vector<std::string>{"__REPLY_TO__:erin\nfour"});
    EXPECT_EQ(*held->pending_count(Waiting::All), 0);
}

TEST_F(Spool, WritersStoreFlagsSenderAndBodyExactly) {
    struct Case {
        bool deferred;
        std::string from, body;
    };
    // Cases cover an empty sender, an empty body, and a body with CR, LF, quotes, markup
    // characters and non-ASCII bytes, each to come back byte for byte.
    const Case cases[] = {
        {false, "bob", "plain"},
        {true, "bob", "deferred one"},
        {false, "", "anonymous"},
        {false, "x", "lines\nwith \"quotes\" <angles> & 'apostrophes'\r\n ünï\n"},
        {true, "", ""},
    };
    // before and after bracket the writes in whole seconds, so every created_at must fall between
    // them.
    const std::int64_t before = now_epoch_secs();
    for (const auto& c : cases)
        ASSERT_TRUE(c.deferred ? spool_message_deferred(home, "alice", c.from, c.body)
                               : spool_message(home, "alice", c.from, c.body));
    const std::int64_t after = now_epoch_secs();
    const auto rows = stored();
    ASSERT_EQ(rows.size(), std::size(cases));
    for (std::size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(rows[i].from_id, cases[i].from);
        // An empty sender must be stored as empty text, never as NULL.
        EXPECT_EQ(rows[i].from_type, "text");  // never NULL, also when empty
        EXPECT_EQ(rows[i].body, cases[i].body);
        EXPECT_EQ(rows[i].deferred, cases[i].deferred ? 1 : 0);
        EXPECT_EQ(rows[i].delivered, 0);
        EXPECT_EQ(rows[i].ttl_seconds, 0);
        EXPECT_GE(rows[i].created_at, before);
        EXPECT_LE(rows[i].created_at, after);
        if (i > 0) {
            // Ids grow strictly in the order the messages were written.
            EXPECT_GT(rows[i].id, rows[i - 1].id);
        }
    }
}

// The first write creates the whole folder chain, the database and an empty .has-messages marker.
TEST_F(Spool, WritingCreatesFoldersDatabaseAndMarker) {
    ASSERT_FALSE(fs::exists(base));
    ASSERT_TRUE(spool_message(home, "alice", "bob", "hi"));
    EXPECT_TRUE(fs::exists(base / "alice" / "spool.db"));
    ASSERT_TRUE(fs::exists(base / "alice" / ".has-messages"));
    EXPECT_EQ(fs::file_size(base / "alice" / ".has-messages"), 0u);
}

// Each refused id fails with code 0 and an error that quotes the id, and the counting and draining
// calls refuse it too.
TEST_F(Spool, RefusedIdsCreateNothing) {
    fs::create_directories(base);
    for (const std::string id : {"", "a/b", ".", "..", "a b", "a\\b", "caf\xc3\xa9", "x\n", "../escape"}) {
        SCOPED_TRACE(id);
        auto r = spool_message(home, id, "bob", "hi");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, 0);
        EXPECT_NE(r.error().message.find(id), std::string::npos);
        EXPECT_FALSE(pending_count(home, id));
        EXPECT_FALSE(drain_all(home, id));
    }
    // Nothing was made under the base folder, and "../escape" did not reach outside it.
    EXPECT_TRUE(fs::is_empty(base));
    EXPECT_FALSE(fs::exists(base.parent_path() / "escape"));
}

TEST_F(Spool, FailedInsertWritesNoMarker) {
    {
        auto c = db();
        // The trigger aborts every insert with the message "no", which the writer must pass on in
        // its error.
        ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    auto r = spool_message(home, "alice", "bob", "hi");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("no"), std::string::npos);
    EXPECT_FALSE(fs::exists(base / "alice" / ".has-messages"));
}

TEST_F(Spool, AcknowledgedStoreCallsBackBetweenInsertAndCommit) {
    // The deadline is 30 seconds off, so it cannot run out during the test.
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int calls = 0;
    std::int64_t visible_during_callback = -1;
    const auto stored = spool_message_acknowledged_by(home, "alice", "bob", "queued", later, [&] {
        ++calls;
        // Counted on a separate connection while the callback runs; it must see 0, as the insert
        // is not yet committed.
        visible_during_callback = pending_count(home, "alice").value_or(-1);
        return true;
    });
    ASSERT_TRUE(stored && *stored);
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(visible_during_callback, 0);  // not yet committed when acknowledged
    EXPECT_EQ(pending_count(home, "alice").value_or(-1), 1);
    EXPECT_TRUE(fs::exists(base / "alice" / ".has-messages"));

    // A store that fails is never acknowledged: its sender keeps the message.
    {
        auto c = db();
        ASSERT_TRUE(c.exec("CREATE TRIGGER refuse BEFORE INSERT ON messages BEGIN SELECT RAISE(ABORT, 'no'); END"));
    }
    // The comma operator counts the call and then returns true.
    const auto acknowledge = [&] { return ++calls, true; };
    EXPECT_FALSE(spool_message_acknowledged_by(home, "alice", "bob", "refused", later, acknowledge));
    EXPECT_FALSE(spool_message_acknowledged_by(home, "a/b", "bob", "refused", later, acknowledge));
    // Neither the store refused by the trigger nor the one with a refused id called back, so the
    // count is still 1.
    EXPECT_EQ(calls, 1);
    EXPECT_EQ(pending_count(home, "alice").value_or(-1), 1);
}

// An acknowledgement that comes too late (the sender gave up) keeps nothing: the
// sender stores the message itself.
TEST_F(Spool, AStoreNotAcknowledgedIsRolledBack) {
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The callback answers false, so the store reports that it was not kept, rolls the row back
    // and writes no marker.
    const auto stored = spool_message_acknowledged_by(home, "alice", "bob", "late", later, [] { return false; });
    ASSERT_TRUE(stored);
    EXPECT_FALSE(*stored);
    EXPECT_EQ(pending_count(home, "alice").value_or(-1), 0);
    EXPECT_FALSE(fs::exists(base / "alice" / ".has-messages"));
}

// Once acknowledged, the sender keeps no copy: a commit that fails then (refused,
// the transaction left open; or failed, the transaction rolled back) must not take
// the message with it.
TEST_F(Spool, AnAcknowledgedMessageIsKeptWhenItsCommitFails) {
    const auto later = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    struct Case {
        std::string id;
        std::vector<std::string> in_callback;  // run on the spool's own connection, inside its transaction
    };
    // Each case uses its own id, so each gets its own spool and folder.
    const std::vector<Case> cases = {
        // A deferred foreign key left broken: COMMIT is refused, and refused again.
        {"refused", {"PRAGMA defer_foreign_keys = ON", "CREATE TEMP TABLE parent (id INTEGER PRIMARY KEY)",
                     "CREATE TEMP TABLE child (parent INTEGER REFERENCES parent(id))",
                     "INSERT INTO child VALUES (7)"}},
        // The transaction ended under it, as an I/O error ends one.
        {"rolledback", {"ROLLBACK"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        const std::string& id = c.id;
        auto spool = quill::Spool::open(home, id);
        ASSERT_TRUE(spool);
        // Foreign keys are enforced on the spool's connection, so the deferred check in the first
        // case makes COMMIT fail.
        ASSERT_TRUE(spool->connection().exec("PRAGMA foreign_keys = ON"));
        bool acknowledged = false;
        const auto stored = spool->store_acknowledged_by("bob", "kept", later, [&] {
            // Runs on the spool's own connection inside its open transaction, after the insert and
            // before the commit.
            for (const auto& sql : c.in_callback) EXPECT_TRUE(spool->connection().exec(sql)) << sql;
            return acknowledged = true;
        });
        ASSERT_TRUE(acknowledged);
        ASSERT_TRUE(stored) << stored.error().message;
        EXPECT_TRUE(*stored);
        // this-> is needed because the local variable stored hides the fixture's method of the
        // same name.
        const auto rows = this->stored(id);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].body, "kept");
        EXPECT_EQ(rows[0].delivered, 0);
        EXPECT_TRUE(fs::exists(base / id / ".has-messages"));
    }
}

TEST_F(Spool, PeekIsRepeatableAndMarkClaimsOnce) {
    ASSERT_TRUE(spool_message(home, "alice", "bob", "one"));
    ASSERT_TRUE(spool_message(home, "alice", "", "two"));
    auto first = peek_all(home, "alice");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->size(), 2u);
    EXPECT_LT((*first)[0].id, (*first)[1].id);
    EXPECT_EQ((*first)[0].from_id, "bob");
    EXPECT_EQ((*first)[0].body, "one");
    EXPECT_EQ((*first)[1].from_id, "");
    // A second peek gives the same rows, so peeking claimed nothing.
    EXPECT_EQ(peek_all(home, "alice").value(), *first);

    const std::int64_t a = (*first)[0].id;
    // The list repeats a and names a missing id; only a is reported, once. A second call claims
    // nothing, since a was already delivered.
    EXPECT_EQ(mark_delivered(home, "alice", {a, a + 1000, a}).value(), std::vector<std::int64_t>{a});
    EXPECT_EQ(mark_delivered(home, "alice", {a}).value(), std::vector<std::int64_t>{});
    auto after = peek_all(home, "alice");
    ASSERT_EQ(after->size(), 1u);
    EXPECT_EQ((*after)[0].body, "two");
}

TEST_F(Spool, MarkingNothingTouchesNothing) {
    // An empty mark needs no spool, so none is created.
    EXPECT_TRUE(mark_delivered(home, "alice", {}));
    EXPECT_FALSE(fs::exists(base));
    ASSERT_TRUE(spool_message(home, "alice", "bob", "one"));
    EXPECT_TRUE(mark_delivered(home, "alice", {}));
    EXPECT_EQ(peek_all(home, "alice")->size(), 1u);
}

TEST_F(Spool, CountsFollowDeliveryAndDeferral) {
    ASSERT_TRUE(spool_message_deferred(home, "alice", "b", "d1"));
    ASSERT_TRUE(spool_message(home, "alice", "b", "n1"));
    ASSERT_TRUE(spool_message_deferred(home, "alice", "b", "d2"));
    EXPECT_EQ(pending_count(home, "alice").value(), 3);
    // Of the three rows only n1 is not deferred. Marking the oldest, d1, leaves two waiting.
    EXPECT_EQ(pending_count_non_deferred(home, "alice").value(), 1);
    EXPECT_EQ(mark_delivered(home, "alice", {peek_all(home, "alice")->front().id})->size(), 1u);
    EXPECT_EQ(pending_count(home, "alice").value(), 2);
}

TEST_F(Spool, DrainsHandOutEachRowOnceAndKeepIt) {
    ASSERT_TRUE(spool_message_deferred(home, "alice", "bob", "deferred"));
    ASSERT_TRUE(spool_message(home, "alice", "", "ordinary\nline two"));
    // A row with a sender comes out as "__REPLY_TO__:" plus the sender, a line feed and the body;
    // an anonymous row comes out as the bare body.
    EXPECT_EQ(drain_all(home, "alice").value(), (std::vector<std::string>{"__REPLY_TO__:bob\ndeferred",
                                                                         "ordinary\nline two"}));
    EXPECT_EQ(drain_all(home, "alice").value(), std::vector<std::string>{});
    // Drained rows are kept with delivered set to 1, not deleted.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 1}));
}

TEST_F(Spool, NonDeferredDrainsLeaveDeferredRows) {
    ASSERT_TRUE(spool_message_deferred(home, "alice", "bob", "later"));
    ASSERT_TRUE(spool_message_deferred(home, "alice", "bob", "later too"));
    EXPECT_EQ(drain_non_deferred(home, "alice").value(), std::vector<std::string>{});
    // With only deferred rows waiting, the non-deferred drains find nothing and touch neither row.
    EXPECT_EQ(drain_one_non_deferred(home, "alice").value(), std::nullopt);
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0}));

    ASSERT_TRUE(spool_message(home, "alice", "carol", "normal"));
    ASSERT_TRUE(spool_message(home, "alice", "carol", "normal 2"));
    EXPECT_EQ(drain_one_non_deferred(home, "alice").value(), "__REPLY_TO__:carol\nnormal");
    EXPECT_EQ(drain_non_deferred(home, "alice").value(), std::vector<std::string>{"__REPLY_TO__:carol\nnormal 2"});
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 1, 1}));
    // peek_all still sees both deferred rows, as it includes them.
    EXPECT_EQ(peek_all(home, "alice")->size(), 2u);
}

TEST_F(Spool, DrainOneTakesTheOldest) {
    ASSERT_TRUE(spool_message_deferred(home, "alice", "bob", "first"));
    ASSERT_TRUE(spool_message(home, "alice", "bob", "second"));
    // drain_one takes the lowest id whether or not that row is deferred.
    EXPECT_EQ(drain_one(home, "alice").value(), "__REPLY_TO__:bob\nfirst");
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{1, 0}));
    EXPECT_EQ(drain_one(home, "alice").value(), "__REPLY_TO__:bob\nsecond");
    EXPECT_EQ(drain_one(home, "alice").value(), std::nullopt);
}

// A reader that took a row and could not pass it on puts it back where it was:
// it is handed out again before every message stored after it.
TEST_F(Spool, ATakenRowPutBackIsHandedOutAgainBeforeLaterOnes) {
    ASSERT_TRUE(spool_message(home, "alice", "bob", "first"));
    ASSERT_TRUE(spool_message(home, "alice", "bob", "second"));
    auto spool = ::quill::Spool::open(home, "alice");
    ASSERT_TRUE(spool);
    const auto taken = spool->take_one(Waiting::NotDeferred).value();
    ASSERT_TRUE(taken);
    EXPECT_EQ(row_text(*taken), "__REPLY_TO__:bob\nfirst");
    ASSERT_TRUE(spool_message(home, "alice", "carol", "third"));
    // put_back is called after carol's row was stored, yet the drain below still hands out "first"
    // before "second" and "third".
    ASSERT_TRUE(spool->put_back(taken->id));
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(drain_all(home, "alice").value(),
              (std::vector<std::string>{"__REPLY_TO__:bob\nfirst", "__REPLY_TO__:bob\nsecond",
                                        "__REPLY_TO__:carol\nthird"}));
    // Only a claimed row goes back: one set aside, or one never taken, stays as it is.
    ASSERT_TRUE(spool->put_back(taken->id + 100));
    auto c = db();
    // Sets the taken row aside by hand, after the drain above claimed all three rows.
    ASSERT_TRUE(sqlite::execute(c, "UPDATE messages SET delivered = -1 WHERE id = ?1", taken->id));
    ASSERT_TRUE(spool->put_back(taken->id));
    // The set-aside row stays at -1 and the others stay claimed.
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{-1, 1, 1}));
}

// A message a reader took without its row at hand goes back ahead of everything
// waiting, whatever the ids so far; one set aside stays in the file, exactly as
// given, and is never handed out.
TEST_F(Spool, AMessageStoredAheadIsHandedOutFirstAndOneSetAsideNever) {
    auto spool = ::quill::Spool::open(home, "alice");
    ASSERT_TRUE(spool);
    // A message stored ahead into an empty spool is the only one waiting, so the drain hands out
    // just its body.
    const auto first = spool->store_ahead("", "into an empty spool");
    ASSERT_TRUE(first);
    EXPECT_EQ(drain_all(home, "alice").value(), (std::vector<std::string>{"into an empty spool"}));
    ASSERT_TRUE(spool_message(home, "alice", "bob", "taken"));
    ASSERT_TRUE(spool_message(home, "alice", "carol", "later"));
    // Claims bob's "taken", leaving carol's "later" waiting.
    ASSERT_TRUE(spool->take_one(Waiting::NotDeferred).value());
    // The body ends in a NUL byte and holds text that looks like an escape, to show it is stored
    // and handed back unchanged.
    const std::string body = "back\nas sent &lt;" + std::string(1, '\0');
    const auto ahead = spool->store_ahead("bob", body);
    ASSERT_TRUE(ahead);
    const auto aside = spool->store_set_aside("", "given up on");
    ASSERT_TRUE(aside);
    // The row stored ahead and carol's row wait; the set-aside row is not counted.
    EXPECT_EQ(*spool->pending_count(Waiting::NotDeferred), 2);
    EXPECT_EQ(drain_non_deferred(home, "alice").value(),
              (std::vector<std::string>{"__REPLY_TO__:bob\n" + body, "__REPLY_TO__:carol\nlater"}));
    const auto rows = stored();
    const auto row = [&](std::int64_t id) {
        // Dereferences the find_if result, so the id must be among the rows read.
        return *std::ranges::find_if(rows, [&](const Stored& r) { return r.id == id; });
    };
    EXPECT_EQ(row(*ahead).body, body);
    EXPECT_EQ(row(*aside).body, "given up on");
    EXPECT_EQ(row(*aside).from_id, "");
    EXPECT_EQ(row(*aside).delivered, -1);
    EXPECT_EQ(drain_all(home, "alice").value(), std::vector<std::string>{}) << "set aside for good";
}

TEST_F(Spool, PeekingTheNonDeferredRowsClaimsNothing) {
    ASSERT_TRUE(spool_message_deferred(home, "alice", "bob", "later"));
    ASSERT_TRUE(spool_message(home, "alice", "bob", "now"));
    auto spool = ::quill::Spool::open(home, "alice");
    ASSERT_TRUE(spool);
    // Only the row that is not deferred is peeked, and neither flag changes.
    const auto rows = spool->peek(Waiting::NotDeferred).value();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].body, "now");
    EXPECT_EQ(spool->peek(Waiting::All).value().size(), 2u);
    EXPECT_EQ(delivered_flags(), (std::vector<std::int64_t>{0, 0}));
}

TEST_F(Spool, ReadingAPerchWithoutSpoolCreatesAnEmptyOne) {
    // Each read on an id with no spool yet yields zero or empty, creates the database and writes
    // no marker.
    EXPECT_EQ(pending_count(home, "nobody").value(), 0);
    EXPECT_EQ(pending_count_non_deferred(home, "nobody").value(), 0);
    EXPECT_TRUE(peek_all(home, "nobody")->empty());
    EXPECT_TRUE(drain_all(home, "nobody")->empty());
    EXPECT_TRUE(drain_non_deferred(home, "nobody")->empty());
    EXPECT_EQ(drain_one(home, "nobody").value(), std::nullopt);
    EXPECT_TRUE(fs::exists(base / "nobody" / "spool.db"));
    EXPECT_FALSE(fs::exists(base / "nobody" / ".has-messages"));
}

TEST_F(Spool, ExpiredRowsGoAndOthersStay) {
    // Row one is one second past its lifetime, row two is within it, and rows with a ttl of 0 or
    // below never expire.
    insert_aged(61, 60, "expired");
    insert_aged(30, 60, "still alive");
    insert_aged(10'000, 0, "no lifetime");
    insert_aged(10'000, -5, "negative lifetime");
    EXPECT_EQ(pending_count(home, "alice").value(), 3);
    // Counting leaves the expired row in place.
    EXPECT_EQ(stored().size(), 4u);  // counting deletes nothing
    auto rows = peek_all(home, "alice");
    ASSERT_EQ(rows->size(), 3u);
    EXPECT_EQ((*rows)[0].body, "still alive");
    // Peeking deleted the expired row.
    EXPECT_EQ(stored().size(), 3u);
    // A delivered row that expires is deleted alike.
    insert_aged(61, 60, "delivered and expired");
    ASSERT_TRUE(mark_delivered(home, "alice", {stored().back().id}));
    // The three living rows are drained and kept; the expired delivered row is deleted, so three
    // rows remain.
    EXPECT_EQ(drain_all(home, "alice")->size(), 3u);
    EXPECT_EQ(stored().size(), 3u);
}

TEST_F(Spool, RowInItsLastSecondIsStillPending) {
    // Only meaningful when the clock does not turn a second during the check.
    for (int attempt = 0; attempt < 10; ++attempt) {
        const std::string id = "edge" + std::to_string(attempt);
        const std::int64_t start = now_epoch_secs();
        // Age equal to ttl puts the row in its last second of life, which must still count as
        // pending.
        insert_aged(60, 60, "last second", id);
        const auto counted = pending_count(home, id);
        const auto drained = drain_all(home, id);
        // If the clock turned a second, the row may truly have expired, so the attempt is tried
        // again under a fresh id.
        if (now_epoch_secs() != start) continue;
        EXPECT_EQ(counted.value(), 1);
        EXPECT_EQ(drained->size(), 1u);
        return;
    }
    FAIL() << "the clock turned a second during every attempt";
}

// Every read hands out sender and body as they were stored: an anonymous body
// that looks like a sender line stays anonymous, and a body keeps its line feeds.
TEST_F(Spool, DrainsHandOutSenderAndBodyAsStored) {
    const std::vector<std::pair<std::string, std::string>> messages = {
        {"bob", "line\nbody"},
        {"", "anonymous"},
        {"", "__REPLY_TO__:mallory\nnot from mallory"},
        {"bob", ""},
        {"carol", "ends with a line feed\n"},
    };
    const auto check = [&](const std::vector<SpoolRow>& rows, const char* way) {
        ASSERT_EQ(rows.size(), messages.size()) << way;
        for (std::size_t i = 0; i < rows.size(); ++i) {
            EXPECT_EQ(rows[i].from_id, messages[i].first) << way << " " << i;
            EXPECT_EQ(rows[i].body, messages[i].second) << way << " " << i;
            // Ids run from 1 because the spool folder is removed before each way, so every way
            // starts from a new database.
            EXPECT_EQ(rows[i].id, static_cast<std::int64_t>(i + 1)) << way << " " << i;
            EXPECT_GT(rows[i].created_at, 0) << way << " " << i;
        }
    };
    for (const char* way : {"peek", "take_one"}) {
        fs::remove_all(base);
        for (const auto& [from, body] : messages) ASSERT_TRUE(spool_message(home, "alice", from, body));
        auto spool = ::quill::Spool::open(home, "alice");
        ASSERT_TRUE(spool);
        std::vector<SpoolRow> rows;
        if (std::string_view(way) == "peek") {
            rows = spool->peek(Waiting::NotDeferred).value();
        } else {
            while (auto row = spool->take_one(Waiting::NotDeferred).value()) rows.push_back(std::move(*row));
            EXPECT_EQ(spool->pending_count(Waiting::All).value(), 0) << way;
        }
        check(rows, way);
    }
}

// A row whose sender or body is not text must not block the rows after it: it is
// set aside once, with one line on standard error, and never read again.
TEST_F(Spool, ARowThatIsNotTextIsSetAsideAndTheRestDelivered) {
    struct Case {
        const char* name;
        std::function<DbResult<std::vector<std::string>>()> drain;
    };
    const Case cases[] = {
        {"drain_all", [&] { return drain_all(home, "alice"); }},
        {"drain_non_deferred", [&] { return drain_non_deferred(home, "alice"); }},
        {"drain_one", [&]() -> DbResult<std::vector<std::string>> {
             std::vector<std::string> out;
             for (;;) {
                 auto one = drain_one_non_deferred(home, "alice");
                 if (!one) return std::unexpected(one.error());
                 if (!*one) return out;
                 out.push_back(**one);
             }
         }},
        {"peek", [&]() -> DbResult<std::vector<std::string>> {
             auto rows = peek_all(home, "alice");
             if (!rows) return std::unexpected(rows.error());
             std::vector<std::string> out;
             // Turns the peeked rows into the same text form the drains return.
             return row_texts(*rows);
         }},
    };
    for (const auto& c : cases) {
        fs::remove_all(base);
        ASSERT_TRUE(spool_message(home, "alice", "bob", "before"));
        {
            auto conn = db();
            // A body stored as bytes, not text.
            ASSERT_TRUE(conn.exec("INSERT INTO messages (from_id, body, created_at) VALUES ('bob', x'ff00', 0)"));
        }
        ASSERT_TRUE(spool_message(home, "alice", "bob", "after"));
        ::testing::internal::CaptureStderr();
        auto first = c.drain();
        const std::string err = ::testing::internal::GetCapturedStderr();
        ASSERT_TRUE(first) << c.name << ": " << first.error().message;
        EXPECT_EQ(*first, (std::vector<std::string>{"__REPLY_TO__:bob\nbefore", "__REPLY_TO__:bob\nafter"})) << c.name;
        // The notice names the row id and the spool id, on one line.
        EXPECT_EQ(err, "quill: message 2 in the spool of alice is not text; set aside\n") << c.name;
        ::testing::internal::CaptureStderr();
        ASSERT_TRUE(c.drain()) << c.name;
        // The second drain finds the row already set aside and writes nothing to standard error.
        EXPECT_EQ(::testing::internal::GetCapturedStderr(), "") << c.name << ": said only once";
    }
}

TEST_F(Spool, ReadsUseThePartialIndexes) {
    auto c = db();
    auto plan = [&](const char* sql) {
        auto s = c.prepare(std::string("EXPLAIN QUERY PLAN ") + sql);
        EXPECT_TRUE(s) << sql;
        std::string out;
        while (s && *s->step()) out += *s->text_at(3) + "\n";
        return out;
    };
    for (const char* sql : spool_sql::PENDING_READS) {
        SCOPED_TRACE(sql);
        // Every pending read must go through the messages_pending index; the plan is built again
        // only for the failure message.
        EXPECT_NE(plan(sql).find("USING INDEX messages_pending"), std::string::npos) << plan(sql);
    }
    // Purging goes through messages_expiring, and claiming looks a row up by its primary key.
    EXPECT_NE(plan(spool_sql::PURGE).find("USING INDEX messages_expiring"), std::string::npos);
    EXPECT_NE(plan(spool_sql::CLAIM).find("USING INTEGER PRIMARY KEY"), std::string::npos);
}

}  // namespace
}  // namespace quill
