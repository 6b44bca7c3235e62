// Floor and process start: spawn to reaped exit, the two programs alternating so
// that both see the same machine state.
#include <stdexcept>

#include "measure.h"
#include "proc.h"

namespace bench {

std::vector<Row> measure_start(Context& ctx) {
    const int n = ctx.count(1000);
    SpawnSpec floor_spec{{"/bin/true"}, std::nullopt, false, {}};
    SpawnSpec quill_spec{{ctx.quill.string(), "--version"}, std::nullopt, false, ctx.logs / "version.err"};

    // A few untimed runs first, so page cache and CPU frequency are warm for both.
    std::chrono::nanoseconds t{};
    for (int i = 0; i < 20; ++i) {
        run_timed(floor_spec, t);
        run_timed(quill_spec, t);
    }

    std::vector<double> floor_ms, quill_ms;
    int failures = 0;
    for (int i = 0; i < n; ++i) {
        if (run_timed(floor_spec, t) != 0) throw std::runtime_error("/bin/true failed");
        floor_ms.push_back(to_ms(t));
        if (run_timed(quill_spec, t) != 0) ++failures;
        quill_ms.push_back(to_ms(t));
    }
    ctx.floor = summarize(floor_ms);
    const Summary s = summarize(quill_ms);

    std::vector<Row> rows;
    rows.push_back({"0", "floor: spawn `/bin/true` to its exit, " + std::to_string(n) + " runs",
                    format_ms(ctx.floor.median), format_ms(ctx.floor.p99), "1×", "1×", "", ""});
    std::string what = "process start: `quill --version`, spawn to exit, " + std::to_string(n) + " runs";
    if (failures) what += " (" + std::to_string(failures) + " exited non-zero)";
    rows.push_back({"1", what, format_ms(s.median), format_ms(s.p99), format_ratio(s.median, ctx.floor.median),
                    format_ratio(s.p99, ctx.floor.p99), "median ≤ 1.2× floor",
                    verdict_text(failures == 0 && s.median <= 1.2 * ctx.floor.median)});
    return rows;
}

}  // namespace bench
