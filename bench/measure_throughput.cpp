// Throughput: 8 threads each run 250 `quill send` processes one after another,
// all to one stream poll, while a reader thread takes the poll's lines. Every
// body is unique, so the reader can count lost and doubled messages.
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "measure.h"
#include "quill_ops.h"

namespace bench {
namespace {

// The floor rate and the real sends use the same thread count, so the ratio compares equal
// parallelism.
constexpr int kSenders = 8;

// Spawns per second that 8 threads reach with /bin/true: the floor of the rate.
double floor_rate(int per_sender) {
    // Measures wall time for kSenders × per_sender spawns of /bin/true. For example, 2000 spawns
    // in 2.5 s gives 800/s.
    const auto t0 = Clock::now();
    std::vector<std::thread> threads;
    for (int s = 0; s < kSenders; ++s)
        threads.emplace_back([per_sender] {
            SpawnSpec spec{{"/bin/true"}, std::nullopt, false, {}};
            std::chrono::nanoseconds t{};
            for (int i = 0; i < per_sender; ++i) run_timed(spec, t);
        });
    for (auto& t : threads) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    return kSenders * per_sender / secs;
}

// Arrivals is written only by the reading loop, under mu. times_printed counts copies per body,
// for lost and doubled. first_print gives each latency, and last_print ends the rate window.
struct Arrivals {
    std::mutex mu;
    std::map<std::string, int> times_printed;
    std::map<std::string, Clock::time_point> first_print;
    Clock::time_point last_print{};
};

}  // namespace

// Produces row 3a (rate against the floor rate), row 3b (lost and doubled) and row 3c (latency
// under load). All three come from one run of the senders and one reader loop.
std::vector<Row> measure_throughput(const Context& ctx) {
    const int per_sender = ctx.count(250);
    // The floor rate is measured before the poll starts, so no listener competes with the
    // /bin/true spawns.
    const double floor_per_s = floor_rate(per_sender);

    StreamPoll poll(ctx, "bench-throughput");
    poll.start();

    Arrivals arr;
    // Only sends that exited 0 enter spawned, so lost and latency cover only them.
    std::map<std::string, Clock::time_point> spawned;  // body -> spawn time, of sends that exited 0
    std::mutex spawned_mu;
    int failed = 0;

    const auto t0 = Clock::now();
    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int i = 0; i < per_sender; ++i) {
                const std::string body = "thr-" + std::to_string(s) + "-" + std::to_string(i);
                Child c = spawn(send_spec(ctx, poll.id(), "bench", body));
                const auto at = c.spawned_at();
                // The lock is taken only after the child's exit, so senders wait on each other
                // just for the map update, not for their children.
                const auto code = c.wait_until(Clock::now() + std::chrono::seconds(20));
                std::lock_guard lock(spawned_mu);
                if (code == 0) spawned[body] = at;
                else ++failed;
            }
        });

    // Read on this thread until the senders are done and every message that was
    // sent has been printed, or 15 s have passed since the last sender ended.
    std::thread joiner([&] {
        // The joins run on a separate thread, so this thread keeps reading the poll's lines while
        // senders are still spawning.
        for (auto& t : senders) t.join();
    });
    const int total = kSenders * per_sender;
    // A 120 s hard limit, shortened to 15 s after the last send once all sends are accounted for.
    auto give_up = Clock::now() + std::chrono::seconds(120);
    bool senders_done = false;
    for (;;) {
        // Waiting at most 200 ms per line means completion and give_up are checked even when
        // nothing is printed.
        const auto line = poll.lines().next(std::min(give_up, Clock::now() + std::chrono::milliseconds(200)));
        const auto now = Clock::now();
        if (line) {
            // Lines without a "thr-" body are skipped, so they affect neither the counts nor
            // last_print.
            if (const auto body = body_of_line(*line); body && body->starts_with("thr-")) {
                std::lock_guard lock(arr.mu);
                // The post-increment is 0 only on the first copy, so first_print keeps the
                // earliest arrival and later copies just count as doubles.
                if (arr.times_printed[*body]++ == 0) arr.first_print[*body] = now;
                arr.last_print = now;
            }
        }
        if (!senders_done) {
            std::lock_guard lock(spawned_mu);
            // Senders are done when successes plus failures reach total. For example, 8 × 250 =
            // 2000.
            if (static_cast<int>(spawned.size()) + failed == total) {
                senders_done = true;
                give_up = std::min(give_up, now + std::chrono::seconds(15));
            }
        }
        if (senders_done) {
            std::lock_guard lock(arr.mu);
            bool all = true;
            // The loop ends early once every successful send has been printed at least once.
            for (const auto& [body, at] : spawned)
                if (!arr.times_printed.count(body)) {
                    all = false;
                    break;
                }
            if (all) break;
        }
        // An ended output stream also stops reading; the sends not yet seen then count as lost.
        if (now >= give_up || poll.lines().at_eof()) break;
    }
    joiner.join();
    poll.child().kill_and_reap();

    int lost = 0, doubled = 0;
    std::vector<double> latency;
    for (const auto& [body, at] : spawned) {
        const auto it = arr.times_printed.find(body);
        if (it == arr.times_printed.end()) {
            ++lost;
            continue;
        }
        if (it->second > 1) ++doubled;
        latency.push_back(to_ms(arr.first_print[body] - at));
    }
    // The window runs from before the first spawn to the last print. For example, 2000 distinct
    // bodies over 4 s is 500 msg/s.
    const double secs = std::chrono::duration<double>(arr.last_print - t0).count();
    // With no print, last_print stays at the clock's epoch and secs is not positive, so the rate
    // is 0.
    const double rate = secs > 0 ? static_cast<double>(arr.first_print.size()) / secs : 0;
    const Summary s = summarize(latency);

    const std::string shape = std::to_string(kSenders) + " senders × " + std::to_string(per_sender);
    std::vector<Row> rows;
    // The ratio is floor over rate, so a value above 1× means quill is slower than bare spawning.
    // The goal needs rate ≥ 0.8 × floor; for example, a 800/s floor needs 640 msg/s.
    rows.push_back({"3a", "throughput: " + shape + " messages to one stream poll (ratio: floor rate of 8 threads spawning `/bin/true`, " +
                              format_number(floor_per_s, 0) + "/s, over this rate)",
                    format_number(rate, 0) + " msg/s", "", format_ratio(floor_per_s, rate), "",
                    "≥ 80 % of the floor rate", verdict_text(rate >= 0.8 * floor_per_s),
                    rate >= 0.8 * floor_per_s ? ""
                                  : "this machine itself starts only " + format_number(floor_per_s, 0) +
                                        " processes a second from 8 threads (`/bin/true`); quill reaches " +
                                        format_number(100.0 * rate / floor_per_s, 0) +
                                        " % of that, each message costing one process start plus its own work: a send "
                                        "to a listener runs 0.48 million instructions and 96 system calls against "
                                        "`--version`'s 0.15 million and 19 (by callgrind; see row 2), half of the "
                                        "difference opening the registry, and all senders take turns at the one "
                                        "poll's accept and print"});
    // The verdict also fails on any send that exited non-zero, even with 0 lost and 0 doubled.
    rows.push_back({"3b", "throughput: lost / doubled of " + std::to_string(spawned.size()) + " sends that exited 0" +
                              (failed ? " (" + std::to_string(failed) + " sends exited non-zero)" : ""),
                    std::to_string(lost) + " / " + std::to_string(doubled), "", "", "", "0 / 0",
                    verdict_text(lost == 0 && doubled == 0 && failed == 0)});
    // Row 3c has no goal: it only reports latency, from the first print of each successful send.
    rows.push_back({"3c", "throughput: send-to-print latency under that load", format_ms(s.median), format_ms(s.p99),
                    format_ratio(s.median, ctx.floor.median), format_ratio(s.p99, ctx.floor.p99), "", ""});
    return rows;
}

}  // namespace bench
