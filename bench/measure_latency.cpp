// Send-to-print latency: one `quill send` process after another to a listening
// stream poll; from just before the spawn to the moment its line is read.
#include "measure.h"
#include "quill_ops.h"

namespace bench {

// Sends one message at a time: each sender must be printed and reaped before the next is spawned.
// Each sample runs from the sender's spawn to the moment the poll's line with that body is read.
std::vector<Row> measure_latency(const Context& ctx) {
    const int n = ctx.count(1000);
    StreamPoll poll(ctx, "bench-latency");
    poll.start();

    std::vector<double> ms;
    int not_printed = 0, failed = 0;
    for (int i = 0; i < n; ++i) {
        // The body is unique per message, so wait_for_body matches only this send's line. For
        // example, i = 7 waits for "lat-7".
        const std::string body = "lat-" + std::to_string(i);
        Child sender = spawn(send_spec(ctx, poll.id(), "bench", body));
        const auto t0 = sender.spawned_at();
        const bool seen = poll.wait_for_body(body, t0 + std::chrono::seconds(10));
        // The time is taken before waiting for the sender's exit, so the sender's teardown is not
        // part of the latency.
        const auto t1 = Clock::now();
        // The exit is still awaited, with its own 10 s limit, so that a send that printed but
        // exited non-zero counts as failed.
        const auto code = sender.wait_until(Clock::now() + std::chrono::seconds(10));
        if (code != 0) ++failed;
        // A message never seen adds no sample; it only raises not_printed, which alone fails the
        // verdict.
        if (!seen) {
            ++not_printed;
            continue;
        }
        ms.push_back(to_ms(t1 - t0));
    }
    poll.child().kill_and_reap();

    const Summary s = summarize(ms);
    std::string what = "send-to-print: " + std::to_string(n) + " `quill send` one after another to a stream poll";
    if (failed || not_printed)
        what += " (" + std::to_string(failed) + " sends failed, " + std::to_string(not_printed) + " not printed)";
    // Both bounds must hold. For example, a floor median of 1.0 ms and p99 of 2.0 ms allow at most
    // 2.0 ms median and 10.0 ms p99.
    const bool met = failed == 0 && not_printed == 0 && s.median <= 2.0 * ctx.floor.median &&
                     s.p99 <= 5.0 * ctx.floor.p99;
    Row row{"2", what, format_ms(s.median), format_ms(s.p99), format_ratio(s.median, ctx.floor.median),
            format_ratio(s.p99, ctx.floor.p99), "median ≤ 2×, p99 ≤ 5× floor", verdict_text(met)};
    // The note appears only on a miss, and only when row 1 has a median. The room left is 2 ×
    // floor median − start median; for example, 2 × 1.0 − 1.1 = 0.9 ms.
    if (!met && ctx.start.median > 0)
        row.note = "each message is a whole `quill send` process: its bare start takes " + format_ms(ctx.start.median) +
                   " (row 1), which leaves " + format_ms(2.0 * ctx.floor.median - ctx.start.median) +
                   " of the goal for the registry lookup, the connection, the frame, the listener's acknowledgement "
                   "and the poll's print; they take " + format_ms(s.median - ctx.start.median) +
                   " here, no disk sync. By callgrind a send to a listener runs 0.48 million instructions and 96 "
                   "system calls (`--version`: 0.15 million and 19): half of the difference is opening the registry "
                   "(its shared index rebuilt from the log when no other process has it open, the schema read), "
                   "the only source of the listener's address (a remembered one could name a port reused since); "
                   "a fifth is building the command-line grammar; the rest the connection, the ask/offer/confirm "
                   "exchange that makes exactly one side keep the frame, and the poll's wake-up and print";
    return {row};
}

}  // namespace bench
