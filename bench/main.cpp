// quill_bench: measures whole-process costs of the quill binary given with
// --quill, in the state directory named by VEY_HOME, and prints one Markdown
// table. bench/run builds both and sets up a throw-away state directory.
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>
#include <functional>
#include <iostream>
#include <set>
#include <string>

#include "measure.h"
#include "proc.h"

namespace {

// Prints the command line to standard error. It is called both for an unknown or incomplete
// argument and when --quill or VEY_HOME is missing.
void usage() {
    std::fputs("usage: quill_bench --quill PATH [--quick] [--only 1,2,...]\n"
               "VEY_HOME must name an empty scratch state directory.\n",
               stderr);
}

// Formats the current time as UTC to the minute for the report heading. The result always fits the
// 64-byte buffer.
std::string utc_now() {
    char buf[64];
    const std::time_t t = std::time(nullptr);
    std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M UTC", std::gmtime(&t));
    return buf;
}

}  // namespace

int main(int argc, char** argv) {
    // Runs before any child is spawned, so that every later spawn falls under the cleanup it
    // installs.
    bench::install_child_cleanup();
    bench::Context ctx;
    std::set<int> only;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        // A flag that needs a value but comes last, such as a lone "--quill", fails the i + 1 <
        // argc test. It then falls through to usage and exit code 1.
        if (a == "--quill" && i + 1 < argc) ctx.quill = argv[++i];
        else if (a == "--quick") ctx.quick = true;
        else if (a == "--only" && i + 1 < argc) {
            std::string list = argv[++i];
            // Parses a comma list into item numbers. Each atoi reads from the current position and
            // stops at the next comma. For example, "2,5" inserts 2 and then 5. An empty piece
            // such as the middle of "2,,5" inserts 0, which matches no step.
            for (std::size_t p = 0; p < list.size();) {
                only.insert(std::atoi(list.c_str() + p));
                const auto comma = list.find(',', p);
                p = comma == std::string::npos ? list.size() : comma + 1;
            }
        } else {
            usage();
            return 1;
        }
    }
    // An unset or empty VEY_HOME is refused, like a missing --quill. Every measurement works in
    // that state directory.
    const char* home = std::getenv("VEY_HOME");
    if (ctx.quill.empty() || !home || !*home) {
        usage();
        return 1;
    }
    ctx.home = home;
    // Child logs go next to the state directory, not inside it. For example, VEY_HOME=/tmp/b/state
    // gives /tmp/b/logs.
    ctx.logs = ctx.home.parent_path() / "logs";
    std::filesystem::create_directories(ctx.logs);

    using Measure = std::function<std::vector<bench::Row>()>;
    // Each number here is the table item and the value --only selects. Item 1 is absent because
    // measure_start runs unconditionally and provides it.
    const std::vector<std::pair<int, Measure>> steps = {
        {2, [&] { return bench::measure_latency(ctx); }},
        {3, [&] { return bench::measure_throughput(ctx); }},
        {4, [&] { return bench::measure_spool(ctx); }},
        {5, [&] { return bench::measure_read(ctx); }},
        {6, [&] { return bench::measure_idle(ctx); }},
        {7, [&] { return bench::measure_hook(ctx); }},
    };
    std::vector<bench::Row> rows;
    try {
        // The floor is always measured: every ratio needs it.
        std::cerr << "measuring floor and process start...\n";
        // measure_start must run first: it sets ctx.floor, ctx.start and ctx.sync, which every
        // later step reads for its ratios and notes. It returns rows in the order 0, 0b, 1.
        auto start = bench::measure_start(ctx);
        // When --only leaves out item 1, only front(), which is row 0 (the floor), is kept. Rows
        // 0b and 1 are dropped, so the ratios still have their reference row.
        if (only.empty() || only.count(1)) rows.insert(rows.end(), start.begin(), start.end());
        else rows.push_back(start.front());
        for (const auto& [item, run] : steps) {
            if (!only.empty() && !only.count(item)) continue;
            std::cerr << "measuring item " << item << "...\n";
            auto r = run();
            rows.insert(rows.end(), r.begin(), r.end());
        }
    } catch (const std::exception& e) {
        std::cerr << "quill_bench: " << e.what() << "\n";
        // On any exception, spawned children are killed before exit, and no table is printed.
        bench::kill_all_children();
        return 1;
    }

    // The whole report is written only after every selected step has finished. __VERSION__ is the
    // compiler's own version string.
    std::cout << "# quill benchmark\n\n"
              << "Measured " << utc_now() << " by `bench/run`" << (ctx.quick ? " (quick smoke run, reduced counts)" : "")
              << ", on a static release build, all figures from one run on this machine:\n\n"
              << bench::machine_description(ctx.home) << "- Compiler: g++ " << __VERSION__ << "\n\n"
              << bench::render_table(rows) << "\n"
              << "Times are wall time from just before the spawn. Ratios compare with the floor (row 0) "
                 "median to median and p99 to p99, unless the row says otherwise; p99 is the nearest-rank "
                 "99th percentile.\n";
    return 0;
}
