#pragma once
// The measurements of the benchmark. Each runs against the quill binary under
// test in the benchmark's own state directory and returns its table rows.
#include <filesystem>
#include <vector>

#include "stats.h"
#include "table.h"

namespace bench {

struct Context {
    std::filesystem::path quill;  // the binary under test
    std::filesystem::path home;   // VEY_HOME of this run
    std::filesystem::path logs;   // standard error of every child goes here
    bool quick = false;           // smaller counts, for a smoke run
    Summary floor;                // spawning /bin/true, in ms (set by measure_start)
    Summary start;                // `quill --version`, in ms (set by measure_start)
    Summary sync;                 // one 4 KiB write and its fdatasync, in ms (set by measure_start)

    int count(int full) const { return quick ? (full >= 100 ? full / 10 : full) : full; }
};

// 0 and 1: the floor (spawn /bin/true to its exit) and `quill --version`,
// interleaved so that both see the same machine; 0b: what one disk sync costs in
// the state directory. Sets ctx.floor, ctx.start and ctx.sync.
std::vector<Row> measure_start(Context& ctx);
// 2: one `quill send` after another to a stream poll, spawn to printed line.
std::vector<Row> measure_latency(const Context& ctx);
// 3: 8 concurrent senders of 250 messages each to one stream poll.
std::vector<Row> measure_throughput(const Context& ctx);
// 4: messages spooled with no listener, then one poll prints them all.
std::vector<Row> measure_spool(const Context& ctx);
// 5: the pending-message read with a million delivered rows against an empty spool.
std::vector<Row> measure_read(const Context& ctx);
// 6: processor time of an idle stream poll over 10 s.
std::vector<Row> measure_idle(const Context& ctx);
// 7: `hook-check` for a session whose perch has nothing waiting.
std::vector<Row> measure_hook(const Context& ctx);

}  // namespace bench
