// Killing the listening poll must not lose or double messages. Senders stream
// numbered messages at one perch while its poll is killed with SIGKILL at random
// moments and started again. At the end every message whose `send` exited 0 has
// been printed or still waits in the spool, and none has been printed twice. The
// one loss a kill may cause is a message the poll had taken (a spooled row marked
// delivered, or a frame read from its socket) and not yet printed: at most one per
// kill is allowed.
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
#include <vector>

#include "common/roost.h"
#include "support/run_process.h"
#include "support/spawn.h"
#include "support/temp_home.h"

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int kSenders = 4;
constexpr const char* kFrom = "tester";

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

// Runs the senders against perch `id` while polls (`poll_args`) are killed and
// restarted; then lets a last poll catch up and checks what arrived.
void run_kill_scenario(const std::string& id, const std::vector<std::string>& poll_args, int per_sender,
                       unsigned seed) {
    SCOPED_TRACE("perch " + id + ", seed " + std::to_string(seed));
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
    int kills = 0, started = 0, ended_alone = 0;
    const int max_polls = 4 * kSenders * per_sender;
    const auto keep_poll_running = [&] {
        if (poll && !poll->output_closed()) return;
        if (poll) ++ended_alone;
        poll = std::make_unique<PollInstance>(poll_args, printed);
        ++started;
    };

    // Kill the running poll each time the senders have completed a random number
    // of further sends (sometimes none, catching a poll still starting up).
    // Generous: a loaded machine (parallel builds, the whole suite at once) slows
    // every process start several times over; the bound only catches a hang.
    const auto hard_stop = Clock::now() + 240s;
    // A one-shot poll lives for about one message, so its kills come sooner.
    std::uniform_int_distribution<int> gap(0, one_shot ? 4 : 30);
    while (senders_left.load() > 0 && Clock::now() < hard_stop && started < max_polls) {
        keep_poll_running();
        const int target = completed.load() + gap(rng);
        PollInstance* current = poll.get();
        printed.wait_until(Clock::now() + 20s, [&](const auto&) {
            return completed.load() >= target || senders_left.load() == 0 || current->output_closed();
        });
        if (completed.load() >= target && senders_left.load() > 0) {
            if (poll->kill()) ++kills;
            poll.reset();
        }
    }
    for (auto& t : senders) t.join();
    ASSERT_LT(Clock::now(), hard_stop) << "the senders did not finish in time";
    ASSERT_LT(started, max_polls) << "polls kept ending on their own";

    // No more kills. A poll prints messages one at a time, so once a sentinel
    // sent after the spool was seen empty has been printed, every message the
    // poll had already taken has been printed too: what is still missing then is
    // lost for good.
    const auto catch_up = Clock::now() + 60s;
    int sentinels = 0;
    const auto print_sentinel = [&] {
        const std::string body = "sentinel-" + std::to_string(++sentinels);
        std::string err;
        if (send_one(id, body, err) != 0) {
            ADD_FAILURE() << "sending " << body << " failed: " << err;
            return false;
        }
        while (Clock::now() < catch_up && started < max_polls) {
            keep_poll_running();
            PollInstance* current = poll.get();
            if (printed.wait_until(catch_up, [&](const auto& times) {
                    return times.count(body) > 0 || current->output_closed();
                }) &&
                printed.times().count(body))
                return true;
        }
        ADD_FAILURE() << body << " was not printed";
        return false;
    };
    const auto all_printed = [&] {
        const auto times = printed.times();
        for (const auto& body : sent_ok)
            if (!times.count(body)) return false;
        return true;
    };
    if (print_sentinel()) {
        while (!all_printed() && Clock::now() < catch_up) {
            if (pending_in_spool(id).empty()) {
                print_sentinel();
                break;
            }
            // Spooled messages wait for the poll's next read of its spool.
            keep_poll_running();
            const auto before = printed.times().size();
            PollInstance* current = poll.get();
            printed.wait_until(std::min(catch_up, Clock::now() + 1s), [&](const auto& times) {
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
    report << "sends exited 0: " << sent_ok.size() << ", failed: " << send_errors.size()
           << ", polls started: " << started << ", ended on their own: " << ended_alone << ", kills: " << kills
           << ", printed distinct: " << times.size() << ", pending in spool: " << pending.size()
           << ", missing: " << missing.size() << ", doubled: " << doubled.size()
           << ", odd lines: " << printed.odd().size();
    for (const auto& m : missing) report << "\n  missing " << m;
    for (const auto& d : doubled) report << "\n  doubled " << d;
    for (const auto& e : send_errors) report << "\n  send " << e;
    for (const auto& o : printed.odd()) report << "\n  odd line: " << o;

    std::fprintf(stderr, "kill test %s: %s\n", id.c_str(), report.str().c_str());
    EXPECT_TRUE(send_errors.empty()) << report.str();
    EXPECT_GT(kills, 0) << report.str();
    EXPECT_TRUE(doubled.empty()) << report.str();
    EXPECT_LE(static_cast<int>(missing.size()), kills) << report.str();
    for (const auto& line : printed.odd()) EXPECT_TRUE(line.starts_with("(torn) ")) << report.str();
    if (!one_shot) {
        EXPECT_EQ(ended_alone, 0) << "a stream poll ended by itself; " << report.str();
    }
}

unsigned fresh_seed() { return std::random_device{}(); }

TEST(KillTest, StreamPollKilledAndRestartedLosesNothingAndDoublesNothing) {
    run_kill_scenario("kill-stream", {"poll", "kill-stream", "listen"}, 150, fresh_seed());
}

TEST(KillTest, OneShotPollsKilledAndRestartedLoseNothingAndDoubleNothing) {
    // Each one-shot poll prints one message and starts afresh, so fewer messages
    // keep this variant as short as the stream one.
    run_kill_scenario("kill-once", {"poll", "kill-once", "listen", "--once"}, 100, fresh_seed());
}

}  // namespace
