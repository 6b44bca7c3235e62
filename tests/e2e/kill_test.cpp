// Ending the listening poll must not lose or double messages. Senders stream
// numbered messages at one perch while its poll is ended at random moments and
// started again: killed with SIGKILL from outside, or stopped by this program's
// own `stop`. At the end every message whose `send` exited 0 has been printed or
// still waits in the spool, and none has been printed twice.
//
// The one loss allowed is the documented window: a poll killed outright after it
// took a message (a spooled row marked delivered, or a frame whose sender it
// confirmed) and before it printed it loses that message, at most one per such
// kill. A stop asks the poll to end first, and the poll prints or puts back what
// it holds: a stop loses nothing.
//
// A run prints its seed; QUILL_KILL_SEED replays it (the same kills at the same
// counts of sends, though not the same timing).
#include <gtest/gtest.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/roost.h"
#include "common/types.h"
#include "support/fork_child.h"
#include "support/run_process.h"
#include "support/spawn.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr const char* kFrom = "tester";
// The longest time a run may go without any sign of progress (a send completing,
// a message printed, the spool's waiting count falling) before it counts as hung.
// Waits are bounded by progress, not by a fixed total: a loaded machine slows
// every process start several times over, and hundreds of them are needed.
constexpr auto kStall = 60s;

// How the running poll is ended each time.
enum class Ending {
    KillFromOutside,  // SIGKILL, as a host ending a command does
    Stop,             // `quill stop <id>`
};

// A deadline that moves on while something progresses: it passes only once
// `measure()` has returned the same value for kStall.
template <class T>
class StallWatch {
public:
    explicit StallWatch(std::function<T()> measure)
        : measure_(std::move(measure)), last_(measure_()), deadline_(Clock::now() + kStall) {}
    bool stalled() {
        if (auto now_value = measure_(); now_value != last_) {
            last_ = std::move(now_value);
            deadline_ = Clock::now() + kStall;
        }
        return Clock::now() >= deadline_;
    }
    // When to look again: at the latest in a second, never past the deadline.
    Clock::time_point next_look() const { return std::min(deadline_, Clock::now() + 1s); }

private:
    std::function<T()> measure_;
    T last_;
    Clock::time_point deadline_;
};

// Everything the poll instances printed, and a condition to wait on.
class Printed {
public:
    void add_line(const std::string& line) {
        std::lock_guard lock(mu_);
        const std::string head = std::string("<EVENT type=\"msg\" from=\"") + kFrom + "\">";
        const std::string tail = "</EVENT>";
        if (line.starts_with(head) && line.ends_with(tail) && line.size() >= head.size() + tail.size())
            ++times_[line.substr(head.size(), line.size() - head.size() - tail.size())];
        else
            odd_.push_back(line);
        cv_.notify_all();
    }
    void add_torn(const std::string& fragment) {
        std::lock_guard lock(mu_);
        odd_.push_back("(torn) " + fragment);
        cv_.notify_all();
    }
    // Taking the lock orders the change a waiter's predicate reads before its wake-up.
    void notify() {
        { std::lock_guard lock(mu_); }
        cv_.notify_all();
    }

    std::map<std::string, int> times() {
        std::lock_guard lock(mu_);
        return times_;
    }
    std::vector<std::string> odd() {
        std::lock_guard lock(mu_);
        return odd_;
    }
    // Waits (bounded) until `pred` holds; `pred` runs under the lock with the
    // print counts.
    template <class Pred>
    bool wait_until(Clock::time_point deadline, Pred pred) {
        std::unique_lock lock(mu_);
        return cv_.wait_until(lock, deadline, [&] { return pred(times_); });
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::map<std::string, int> times_;
    std::vector<std::string> odd_;
};

// One `quill poll` process; a thread of its own reads its standard output
// through one pipe until the pipe closes.
class PollInstance {
public:
    PollInstance(const std::vector<std::string>& args, Printed& printed) : printed_(printed) {
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
        std::vector<std::string> argv{QUILL_BIN};
        argv.insert(argv.end(), args.begin(), args.end());
        try {
            pid_ = quill::test::spawn_child(argv, {}, {quill::test::kDevNullFd, fds[1], quill::test::kInheritFd});
        } catch (...) {
            ::close(fds[0]);
            ::close(fds[1]);
            throw;
        }
        ::close(fds[1]);
        reader_ = std::thread([this, fd = fds[0]] { read_all(fd); });
    }
    ~PollInstance() {
        kill();
        if (reader_.joinable()) reader_.join();
    }
    PollInstance(const PollInstance&) = delete;
    PollInstance& operator=(const PollInstance&) = delete;

    bool output_closed() const { return closed_.load(); }

    // SIGKILL; true when the process was still running (a kill that counts).
    bool kill() {
        if (pid_ <= 0) return false;
        int status = 0;
        const bool running = ::waitpid(pid_, &status, WNOHANG) == 0;
        if (running) {
            ::kill(pid_, SIGKILL);
            while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
            }
        }
        pid_ = -1;
        return running;
    }

    // `quill stop <id>` once the perch's record names this poll (a stop before
    // that would end the poll before it), then the poll's end. True when it ended
    // by SIGKILL: the stop's grace ran out.
    bool stop(const std::string& id) {
        if (pid_ <= 0) return false;
        const auto named = [&] {
            const auto record = quill::read_perch_record(quill::test::scratch_state(), id);
            const auto* pid = record ? std::get_if<std::uint32_t>(&record->pid) : nullptr;
            return pid != nullptr && *pid == static_cast<std::uint32_t>(pid_);
        };
        if (!quill::test::eventually([&] { return named() || output_closed(); }, 30s))
            ADD_FAILURE() << "the poll never recorded itself";
        const auto stopped = quill::test::run({QUILL_BIN, "stop", id});
        if (stopped.exit_code != 0) ADD_FAILURE() << "stop " << id << ": " << stopped.err;
        const auto code = quill::test::wait_child(pid_, 30s);
        pid_ = -1;
        if (!code) ADD_FAILURE() << "the stopped poll did not end";
        return code == 128 + SIGKILL;
    }

private:
    void read_all(int fd) {
        std::string buf;
        char chunk[4096];
        for (;;) {
            const ssize_t n = ::read(fd, chunk, sizeof chunk);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            buf.append(chunk, static_cast<std::size_t>(n));
            for (auto nl = buf.find('\n'); nl != std::string::npos; nl = buf.find('\n')) {
                printed_.add_line(buf.substr(0, nl));
                buf.erase(0, nl + 1);
            }
        }
        ::close(fd);
        if (!buf.empty()) printed_.add_torn(buf);
        closed_.store(true);
        printed_.notify();
    }

    Printed& printed_;
    pid_t pid_ = -1;
    std::atomic<bool> closed_{false};
    std::thread reader_;
};

// Bodies of the perch's spooled rows, read straight from the file: those still
// waiting, or (all_rows) every row, delivered ones included.
std::multiset<std::string> spooled_bodies(const std::string& id, bool all_rows) {
    std::multiset<std::string> out;
    const auto path = quill::test::scratch_state().roost() / id / "spool.db";
    if (!std::filesystem::exists(path)) return out;
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        sqlite3_close(db);
        ADD_FAILURE() << "cannot open " << path;
        return out;
    }
    sqlite3_busy_timeout(db, 5000);
    sqlite3_stmt* st = nullptr;
    const char* sql = all_rows ? "SELECT body FROM messages" : "SELECT body FROM messages WHERE delivered = 0 AND deferred = 0";
    if (sqlite3_prepare_v2(db, sql, -1, &st, nullptr) == SQLITE_OK) {
        while (sqlite3_step(st) == SQLITE_ROW)
            out.insert(reinterpret_cast<const char*>(sqlite3_column_text(st, 0)));
    } else {
        ADD_FAILURE() << "cannot read " << path << ": " << sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return out;
}

std::multiset<std::string> pending_in_spool(const std::string& id) { return spooled_bodies(id, false); }

// Sends one message with `quill send`; its exit code, and its standard error in `err`.
int send_one(const std::string& id, const std::string& body, std::string& err) {
    const auto r = quill::test::run({QUILL_BIN, "send", id, kFrom}, body + "\n", {}, 30s);
    err = r.err;
    return r.timed_out ? -1 : r.exit_code;
}

// Runs the senders against perch `id` while polls (`poll_args`) are ended (as
// `ending` says) and restarted; then lets a last poll catch up and checks what arrived.
void run_kill_scenario(const std::string& id, const std::vector<std::string>& poll_args, int per_sender,
                       Ending ending, unsigned seed) {
    SCOPED_TRACE("perch " + id + ", seed " + std::to_string(seed) + " (replay: QUILL_KILL_SEED=" +
                 std::to_string(seed) + ")");
    std::mt19937 rng(seed);
    Printed printed;
    const bool one_shot = std::find(poll_args.begin(), poll_args.end(), "--once") != poll_args.end();
    ASSERT_EQ(quill::test::run({QUILL_BIN, "setup", id}).exit_code, 0);

    std::mutex sent_mu;
    std::set<std::string> sent_ok;
    std::vector<std::string> send_errors;
    std::atomic<int> completed{0};
    std::atomic<int> senders_left{kSenders};

    std::vector<std::thread> senders;
    for (int s = 0; s < kSenders; ++s)
        senders.emplace_back([&, s] {
            for (int n = 0; n < per_sender; ++n) {
                const std::string body = "m-" + std::to_string(s) + "-" + std::to_string(n);
                std::string err;
                const int code = send_one(id, body, err);
                {
                    std::lock_guard lock(sent_mu);
                    if (code == 0) sent_ok.insert(body);
                    else send_errors.push_back(body + " exit " + std::to_string(code) + ": " + err);
                }
                ++completed;
                printed.notify();
            }
            --senders_left;
            printed.notify();
        });

    std::unique_ptr<PollInstance> poll;
    // `killed`: polls ended outright, by a SIGKILL from outside or by a stop whose
    // grace ran out (reported); `stops`: stops run while a poll ran.
    int killed = 0, stops = 0, started = 0, ended_alone = 0;
    const int max_polls = 4 * kSenders * per_sender;
    const auto keep_poll_running = [&] {
        if (poll && !poll->output_closed()) return;
        if (poll) ++ended_alone;
        poll = std::make_unique<PollInstance>(poll_args, printed);
        ++started;
    };
    const auto end_poll = [&] {
        if (ending == Ending::KillFromOutside) {
            if (poll->kill()) ++killed;
        } else {
            const bool running = !poll->output_closed();
            if (poll->stop(id)) ++killed;
            stops += running;
        }
        poll.reset();
    };

    // End the running poll each time the senders have completed a random number
    // of further sends (sometimes none, catching a poll still starting up).
    StallWatch<int> sending([&] { return completed.load(); });
    bool stalled = false;
    // A one-shot poll lives for about one message, so its ends come sooner.
    std::uniform_int_distribution<int> gap(0, one_shot ? 4 : 30);
    while (senders_left.load() > 0 && started < max_polls) {
        if ((stalled = sending.stalled())) break;
        keep_poll_running();
        const int target = completed.load() + gap(rng);
        PollInstance* current = poll.get();
        printed.wait_until(sending.next_look(), [&](const auto&) {
            return completed.load() >= target || senders_left.load() == 0 || current->output_closed();
        });
        if (completed.load() >= target && senders_left.load() > 0) end_poll();
    }
    // Each send gives up within its own limit: the senders end.
    for (auto& t : senders) t.join();
    ASSERT_FALSE(stalled) << "no send completed for " << kSenders << " senders in " << kStall.count() << " s";
    ASSERT_LT(started, max_polls) << "polls kept ending on their own";

    // No more ends. A poll prints messages one at a time, so once a sentinel
    // sent after the spool was seen empty has been printed, every message the
    // poll had already taken has been printed too: what is still missing then is
    // lost for good. The catch-up goes on while messages are printed or leave the
    // spool; it gives up only after kStall without either.
    StallWatch<std::pair<std::size_t, std::size_t>> catching_up(
        [&] { return std::make_pair(printed.times().size(), pending_in_spool(id).size()); });
    int sentinels = 0;
    const auto print_sentinel = [&] {
        const std::string body = "sentinel-" + std::to_string(++sentinels);
        std::string err;
        if (send_one(id, body, err) != 0) {
            ADD_FAILURE() << "sending " << body << " failed: " << err;
            return false;
        }
        while (!catching_up.stalled() && started < max_polls) {
            keep_poll_running();
            PollInstance* current = poll.get();
            if (printed.wait_until(catching_up.next_look(), [&](const auto& times) {
                    return times.count(body) > 0 || current->output_closed();
                }) &&
                printed.times().count(body))
                return true;
        }
        ADD_FAILURE() << body << " was not printed, and nothing else was for " << kStall.count() << " s";
        return false;
    };
    const auto all_printed = [&] {
        const auto times = printed.times();
        for (const auto& body : sent_ok)
            if (!times.count(body)) return false;
        return true;
    };
    if (print_sentinel()) {
        while (!all_printed()) {
            if (pending_in_spool(id).empty()) {
                print_sentinel();
                break;
            }
            if (catching_up.stalled()) {
                ADD_FAILURE() << "the spool still holds messages and none was printed for " << kStall.count() << " s";
                break;
            }
            // Spooled messages wait for the poll's next read of its spool.
            keep_poll_running();
            const auto before = printed.times().size();
            PollInstance* current = poll.get();
            printed.wait_until(catching_up.next_look(), [&](const auto& times) {
                return times.size() != before || current->output_closed();
            });
        }
    }
    poll.reset();

    const auto times = printed.times();
    const auto pending = pending_in_spool(id);
    const auto stored = spooled_bodies(id, true);
    std::vector<std::string> missing, doubled;
    for (const auto& body : sent_ok)
        if (!times.count(body) && !pending.count(body))
            missing.push_back(body + " (spooled " + std::to_string(stored.count(body)) + "x)");
    for (const auto& [body, count] : times)
        if (count > 1 || pending.count(body))
            doubled.push_back(body + " printed " + std::to_string(count) + "x, pending " +
                              std::to_string(pending.count(body)) + "x, spooled " + std::to_string(stored.count(body)) +
                              "x");
    for (const auto& body : pending)
        if (pending.count(body) > 1 && !times.count(body)) doubled.push_back(body + " pending " + std::to_string(pending.count(body)) + "x");

    std::ostringstream report;
    report << "seed " << seed << ", sends exited 0: " << sent_ok.size() << ", failed: " << send_errors.size()
           << ", polls started: " << started << ", ended on their own: " << ended_alone << ", stops: " << stops
           << ", killed outright: " << killed << ", printed distinct: " << times.size()
           << ", pending in spool: " << pending.size() << ", missing: " << missing.size()
           << ", doubled: " << doubled.size() << ", odd lines: " << printed.odd().size();
    for (const auto& m : missing) report << "\n  missing " << m;
    for (const auto& d : doubled) report << "\n  doubled " << d;
    for (const auto& e : send_errors) report << "\n  send " << e;
    for (const auto& o : printed.odd()) report << "\n  odd line: " << o;

    std::fprintf(stderr, "kill test %s: %s\n", id.c_str(), report.str().c_str());
    EXPECT_TRUE(send_errors.empty()) << report.str();
    if (ending == Ending::KillFromOutside) EXPECT_GT(killed, 0) << report.str();
    else EXPECT_GT(stops, 0) << report.str();
    EXPECT_TRUE(doubled.empty()) << report.str();
    // Only a poll killed from outside may lose a message, and at most the one it
    // held; a stop loses none, even when it had to kill a poll that did not end
    // within its grace.
    if (ending == Ending::KillFromOutside) EXPECT_LE(static_cast<int>(missing.size()), killed) << report.str();
    else EXPECT_TRUE(missing.empty()) << report.str();
    for (const auto& line : printed.odd()) EXPECT_TRUE(line.starts_with("(torn) ")) << report.str();
    if (!one_shot) {
        EXPECT_EQ(ended_alone, 0) << "a stream poll ended by itself; " << report.str();
    }
}

// The seed of a run: QUILL_KILL_SEED when set (to replay one), else a fresh one;
// said on standard error either way.
unsigned run_seed(const char* test) {
    unsigned seed = std::random_device{}();
    if (const char* given = std::getenv("QUILL_KILL_SEED"); given != nullptr && *given != '\0')
        seed = static_cast<unsigned>(std::strtoul(given, nullptr, 10));
    std::fprintf(stderr, "kill test %s: seed %u (replay with QUILL_KILL_SEED=%u)\n", test, seed, seed);
    return seed;
}

TEST(KillTest, StreamPollKilledAndRestartedLosesNothingAndDoublesNothing) {
    run_kill_scenario("kill-stream", {"poll", "kill-stream", "listen"}, 150, Ending::KillFromOutside,
                      run_seed("kill-stream"));
}

TEST(KillTest, OneShotPollsKilledAndRestartedLoseNothingAndDoubleNothing) {
    // Each one-shot poll prints one message and starts afresh, so fewer messages
    // keep this variant as short as the stream one.
    run_kill_scenario("kill-once", {"poll", "kill-once", "listen", "--once"}, 100, Ending::KillFromOutside,
                      run_seed("kill-once"));
}

// Stopped by this program's own stop: nothing is lost at all.
TEST(KillTest, StreamPollStoppedAndRestartedLosesNothingAndDoublesNothing) {
    run_kill_scenario("stop-stream", {"poll", "stop-stream", "listen"}, 60, Ending::Stop, run_seed("stop-stream"));
}

TEST(KillTest, OneShotPollsStoppedAndRestartedLoseNothingAndDoubleNothing) {
    run_kill_scenario("stop-once", {"poll", "stop-once", "listen", "--once"}, 30, Ending::Stop,
                      run_seed("stop-once"));
}

}  // namespace
