// Spool: messages sent to a perch that does not listen go to its spool; then one
// stream poll is started and timed from its spawn to the last of them printed.
// The first round spools through `quill send` processes (timing each), the later
// rounds through the library, which stores the same rows faster.
#include <set>
#include <stdexcept>

#include "common/roost.h"
#include "common/spool.h"
#include "measure.h"
#include "quill_ops.h"

namespace bench {
namespace {

// Each round uses its own perch, so row 4b has at most five drain samples, and its median and p99
// come from those few values.
constexpr int kRounds = 5;

// Spawn of a stream poll to the moment it has printed every one of `bodies`.
std::optional<double> time_poll_prints_all(const Context& ctx, const std::string& id, std::set<std::string> bodies) {
    // The set arrives by copy, so erasing printed bodies leaves the caller's set untouched. The
    // result is the time until the set is empty, or nullopt when next yields no line before the
    // deadline.
    SpawnSpec s;
    s.argv = {ctx.quill.string(), "poll", id, "listen"};
    s.capture_stdout = true;
    s.stderr_file = ctx.logs / ("poll-" + id + ".err");
    Child poll = spawn(s);
    LineReader lines(poll.stdout_fd());
    // The 60 s limit counts from the poll's spawn; row 4b's text names the same limit for a failed
    // round.
    const auto deadline = poll.spawned_at() + std::chrono::seconds(60);
    while (!bodies.empty()) {
        const auto line = lines.next(deadline);
        if (!line) return std::nullopt;
        // Erasing a body that is not in the set does nothing, so repeated or unrelated lines never
        // shorten the wait.
        if (const auto body = body_of_line(*line)) bodies.erase(*body);
    }
    // The time is read before kill_and_reap, so the poll's teardown is excluded.
    const double ms = to_ms(Clock::now() - poll.spawned_at());
    poll.kill_and_reap();
    return ms;
}

}  // namespace

// Produces rows 4a, 4b and 4c: 4a from round 0's timed sends, 4b from each round's drain and 4c
// from the one-shot polls.
std::vector<Row> measure_spool(const Context& ctx) {
    const int n = ctx.count(1000);
    std::vector<double> send_ms, drain_ms;
    int send_failed = 0, rounds_failed = 0;

    for (int round = 0; round < kRounds; ++round) {
        // The id includes the round, so each poll drains only its own round's n messages and never
        // an earlier round's leftovers.
        const std::string id = "bench-spool-" + std::to_string(round);
        setup_perch(ctx, id);
        std::set<std::string> bodies;
        for (int i = 0; i < n; ++i) {
            const std::string body = "spool-" + std::to_string(round) + "-" + std::to_string(i);
            bodies.insert(body);
            // Only round 0 times sends, so 4a has n samples, not kRounds × n.
            if (round == 0) {
                std::chrono::nanoseconds t{};
                // A failed send's time still enters the samples; the failure shows only in the
                // count and the verdict.
                if (run_timed(send_spec(ctx, id, "bench", body), t) != 0) ++send_failed;
                send_ms.push_back(to_ms(t));
            } else if (!quill::spool_message(quill::StateDir::from_environment(), id, "bench", body)) {
                throw std::runtime_error("spooling through the library failed");
            }
        }
        // A round that times out adds no sample, so drain is summarized over fewer than kRounds
        // values.
        if (const auto ms = time_poll_prints_all(ctx, id, bodies)) drain_ms.push_back(*ms);
        else ++rounds_failed;
    }

    // A one-shot poll, as a session's fallback runs it: one message waits in the
    // spool, the poll starts, prints it and exits.
    const int once_runs = ctx.count(200);
    // Each run spools exactly one message and then runs one --once poll. That poll is expected to
    // take the message, so every run starts from a spool holding one.
    std::vector<double> once_ms;
    int once_failed = 0;
    {
        const std::string id = "bench-once";
        setup_perch(ctx, id);
        std::chrono::nanoseconds t{};
        // No standard input is given and standard output is not captured, so run_timed measures
        // spawn to exit only.
        SpawnSpec once{{ctx.quill.string(), "poll", id, "listen", "--once"}, std::nullopt, false,
                       ctx.logs / "poll-once.err"};
        for (int i = 0; i < once_runs; ++i) {
            if (!quill::spool_message(quill::StateDir::from_environment(), id, "bench", "once-" + std::to_string(i)))
                throw std::runtime_error("spooling through the library failed");
            // As in 4a, a run that exits non-zero is still timed and counted toward once_failed.
            if (run_timed(once, t) != 0) ++once_failed;
            once_ms.push_back(to_ms(t));
        }
    }

    const Summary send = summarize(send_ms);
    const Summary drain = summarize(drain_ms);
    std::vector<Row> rows;
    // Gives the part of a median beyond quill's bare start. For example, 2.4 ms − 1.1 ms from row
    // 1 is 1.3 ms.
    const auto beyond_start = [&](double median) { return format_ms(median - ctx.start.median); };
    rows.push_back({"4a", "spool: `quill send` to a perch with no listener, spawn to exit, " + std::to_string(n) + " runs" +
                              (send_failed ? " (" + std::to_string(send_failed) + " exited non-zero)" : ""),
                    format_ms(send.median), format_ms(send.p99), format_ratio(send.median, ctx.floor.median),
                    format_ratio(send.p99, ctx.floor.p99), "median ≤ 2.5× floor",
                    verdict_text(send_failed == 0 && send.median <= 2.5 * ctx.floor.median)});
    // The note keys on time alone, not on failures. The room left is 2.5 × floor − start; for
    // example, 2.5 × 1.0 − 1.1 = 1.4 ms.
    if (send.median > 2.5 * ctx.floor.median)
        rows.back().note = "a spooled send is quill's start (row 1: " + format_ms(ctx.start.median) +
                           ") plus a commit that is on the disk before the send exits: SQLite syncs the log and, "
                           "at the first commit of each opening, the log's folder; one sync costs " +
                           format_ms(ctx.sync.median) + " on this disk (row 0b). Of the " +
                           beyond_start(send.median) + " the send takes beyond its start (the goal leaves " +
                           format_ms(2.5 * ctx.floor.median - ctx.start.median) + "), the two syncs take about " +
                           format_ms(2 * ctx.sync.median) +
                           ", and they are the promise that a send which exited 0 survives a power cut (the folder's "
                           "sync keeps the log's own name on the disk, and nothing records safely that an earlier "
                           "opening did it); the rest, "
                           "by callgrind 1.1 million instructions and 222 system calls against `--version`'s 0.15 "
                           "million and 19, is opening two databases, the registry (asked whether a listener is "
                           "there: the only source of that answer) and the spool (each rebuilds its shared index "
                           "from its log when no other process has it open, and reads its schema), the write "
                           "transaction and the command-line grammar";
    // Row 4b is judged against a fixed 100 ms, not a floor ratio, since one poll prints n
    // messages.
    rows.push_back({"4b", "spool: one stream poll prints " + std::to_string(n) + " spooled messages, spawn to last line, " +
                              std::to_string(kRounds) + " rounds" +
                              (rounds_failed ? " (" + std::to_string(rounds_failed) + " rounds did not finish in 60 s)" : ""),
                    format_ms(drain.median), format_ms(drain.p99), format_ratio(drain.median, ctx.floor.median),
                    format_ratio(drain.p99, ctx.floor.p99), "median ≤ 100 ms",
                    verdict_text(rounds_failed == 0 && drain.median <= 100.0)});
    // Row 4c uses the same spawn-to-exit timing as 4a, but against 3× the floor.
    const Summary one = summarize(once_ms);
    rows.push_back({"4c", "spool: `quill poll --once` with one message spooled, spawn to exit, " + std::to_string(once_runs) +
                              " runs" + (once_failed ? " (" + std::to_string(once_failed) + " exited non-zero)" : ""),
                    format_ms(one.median), format_ms(one.p99), format_ratio(one.median, ctx.floor.median),
                    format_ratio(one.p99, ctx.floor.p99), "median ≤ 3× floor",
                    verdict_text(once_failed == 0 && one.median <= 3.0 * ctx.floor.median)});
    // The note keys only on the time condition of 4c's verdict.
    if (one.median > 3.0 * ctx.floor.median)
        rows.back().note = "a claim is not synced (it need only survive the process); the " +
                           beyond_start(one.median) +
                           " beyond quill's start are, by callgrind, 1.7 million instructions and about 380 system "
                           "calls (`--version`: 0.15 million and 19): listening as every poll does, so that a send "
                           "racing the poll reaches it (bind, the registry opened with two commits, a quarter of the "
                           "instructions), the perch's record written twice, the walk up the process ancestry in "
                           "/proc to name the session's host process (a tenth), opening the spool and the claim (a "
                           "third), and the print; a one-shot poll that skipped listening or the record would break "
                           "what other commands read from them";
    return rows;
}

}  // namespace bench
