// Floor and process start: spawn to reaped exit, the two programs alternating so
// that both see the same machine state.
#include <fcntl.h>
#include <unistd.h>

#include <stdexcept>
#include <string>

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
    ctx.start = s;

    // What a durable commit pays at least: one appended page and its sync (the
    // file grows, as a log does), in the folder the spools live in.
    std::filesystem::create_directories(ctx.home);
    const std::string probe = (ctx.home / "sync-probe").string();
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw std::runtime_error("cannot create " + probe);
    const std::string page(4096, 'x');
    std::vector<double> sync_ms;
    for (int i = 0; i < ctx.count(200); ++i) {
        const auto t0 = Clock::now();
        const auto at = static_cast<off_t>(sync_ms.size() * page.size());
        if (::pwrite(fd, page.data(), page.size(), at) != static_cast<ssize_t>(page.size()) || ::fdatasync(fd) != 0)
            throw std::runtime_error("writing " + probe + " failed");
        sync_ms.push_back(to_ms(Clock::now() - t0));
    }
    ::close(fd);
    std::filesystem::remove(probe);
    ctx.sync = summarize(sync_ms);

    std::vector<Row> rows;
    rows.push_back({"0", "floor: spawn `/bin/true` to its exit, " + std::to_string(n) + " runs",
                    format_ms(ctx.floor.median), format_ms(ctx.floor.p99), "1×", "1×", "", ""});
    std::string what = "process start: `quill --version`, spawn to exit, " + std::to_string(n) + " runs";
    if (failures) what += " (" + std::to_string(failures) + " exited non-zero)";
    rows.push_back({"1", what, format_ms(s.median), format_ms(s.p99), format_ratio(s.median, ctx.floor.median),
                    format_ratio(s.p99, ctx.floor.p99), "median ≤ 1.2× floor",
                    verdict_text(failures == 0 && s.median <= 1.2 * ctx.floor.median)});
    rows.insert(rows.begin() + 1, Row{"0b", "disk: append 4 KiB to a file in the state directory and `fdatasync` it, " +
                              std::to_string(sync_ms.size()) + " runs",
                    format_ms(ctx.sync.median), format_ms(ctx.sync.p99), format_ratio(ctx.sync.median, ctx.floor.median),
                    format_ratio(ctx.sync.p99, ctx.floor.p99), "", ""});
    return rows;
}

}  // namespace bench
