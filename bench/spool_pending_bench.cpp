// How much a spool read costs as delivered rows pile up (they stay in the file
// for good). Builds with -DQUILL_BENCH=ON; run: build/spool_pending_bench [folder]
// (a tmpfs folder such as /dev/shm shows the read cost without the disk's fsync).
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/spool.h"
#include "common/sqlite.h"
#include "common/state_dir.h"

namespace {

using namespace quill;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Milliseconds since t, with fractions.
double ms_since(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

void fill_delivered(const StateDir& state, long rows) {
    auto spool = Spool::open(state, "bench");
    auto& c = spool->connection();
    // One immediate transaction around all the inserts makes a million-row fill a single commit.
    auto tx = sqlite::Transaction::begin_immediate(c);
    for (long i = 0; i < rows; ++i)
        (void)sqlite::execute(c,
                              "INSERT INTO messages (from_id, body, created_at, delivered) "
                              "VALUES ('x', 'a delivered message body', 1, 1)");
    (void)tx->commit();
}

}  // namespace

int main(int argc, char** argv) {
    const fs::path root = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path();
    const fs::path base = root / "quill-spool-bench";
    constexpr int kReps = 20;
    for (const long rows : {0L, 100'000L, 1'000'000L}) {
        // Each size starts from an emptied folder, so rows never carry over from the previous
        // size.
        fs::remove_all(base);
        const StateDir state = StateDir::at(base);
        fill_delivered(state, rows);
        double drain = 0, count = 0;
        for (int r = 0; r < kReps; ++r) {
            (void)spool_message(state, "bench", "s", "pending");
            // The message spooled just before gives the timed take a pending row to find.
            auto t = Clock::now();
            auto spool = Spool::open(state, "bench");
            // An open failure is wrapped in the same result type as a failed take, so the one
            // check below covers both.
            const auto d = spool ? spool->take_one(Waiting::NotDeferred)
                                 : DbResult<std::optional<SpoolRow>>(std::unexpected(spool.error()));
            // The drain time includes opening the spool, not only taking the row.
            drain += ms_since(t);
            if (!d || !*d) {
                std::fprintf(stderr, "drain failed\n");
                return 1;
            }
            t = Clock::now();
            (void)pending_count(state, "bench");
            count += ms_since(t);
        }
        // Both figures are averages over kReps repetitions.
        std::printf("%8ld delivered rows: open and drain %.2f ms, pending_count %.2f ms\n", rows, drain / kReps,
                    count / kReps);
    }
    fs::remove_all(base);
}
