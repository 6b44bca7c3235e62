// Idle poll: processor time a listening stream poll uses over 10 s in which no
// message arrives, read from /proc before and after (start-up excluded).
#include <stdexcept>

#include "measure.h"
#include "quill_ops.h"

namespace bench {

std::vector<Row> measure_idle(const Context& ctx) {
    const auto window = ctx.quick ? std::chrono::seconds(2) : std::chrono::seconds(10);
    StreamPoll poll(ctx, "bench-idle");
    poll.start();
    const pid_t pid = poll.child().pid();
    const auto cpu0 = cpu_time_of(pid);
    const auto t0 = Clock::now();
    // The window itself is what is measured: wait it out on the poll's output,
    // which should stay silent.
    int unexpected_lines = 0;
    while (Clock::now() < t0 + window) {
        if (poll.lines().next(t0 + window)) ++unexpected_lines;
        if (poll.lines().at_eof()) throw std::runtime_error("the idle poll ended");
    }
    const auto cpu1 = cpu_time_of(pid);
    const double wall_ms = to_ms(Clock::now() - t0);
    poll.child().kill_and_reap();
    if (!cpu0 || !cpu1) throw std::runtime_error("cannot read the poll's processor time");

    const double cpu_ms = to_ms(*cpu1 - *cpu0);
    const double percent = 100.0 * cpu_ms / wall_ms;
    std::string what = "idle stream poll for " + format_ms(wall_ms) + ": processor time (user + system)";
    if (unexpected_lines) what += " (" + std::to_string(unexpected_lines) + " unexpected lines)";
    return {{"6", what, format_ms(cpu_ms) + " = " + format_number(percent, 3) + " % of a core", "", "", "",
             "< 1 % of one core", verdict_text(percent < 1.0)}};
}

}  // namespace bench
