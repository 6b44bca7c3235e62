/*
 * Builds the quill command lines the benchmark runs and reads a stream-mode poll's output back.
 * start registers the perch, spawns the listening poll with its output piped into a LineReader,
 * sends a warm-up message and waits until the poll prints it. wait_for_body then consumes lines
 * until one carries the wanted body, matched through body_of_line.
 */
#include "quill_ops.h"

#include <stdexcept>

namespace bench {

SpawnSpec send_spec(const Context& ctx, const std::string& target, const std::string& from,
                    const std::string& body) {
    SpawnSpec s;
    s.argv = {ctx.quill.string(), "send", target, from};
    s.stdin_text = body + "\n";
    s.stderr_file = ctx.logs / "send.err";
    return s;
}

void setup_perch(const Context& ctx, const std::string& id) {
    std::chrono::nanoseconds took{};
    // Uses run_timed's default limit; a setup that overruns it gets 124 and so also throws.
    if (run_timed({{ctx.quill.string(), "setup", id}, std::nullopt, false, ctx.logs / "setup.err"}, took) != 0)
        throw std::runtime_error("quill setup " + id + " failed (see " + (ctx.logs / "setup.err").string() + ")");
}

std::optional<std::string> body_of_line(std::string_view line) {
    constexpr std::string_view close = "</EVENT>";
    if (!line.starts_with("<EVENT type=\"msg\"") || !line.ends_with(close)) return std::nullopt;
    const auto gt = line.find('>');
    // Example: for <EVENT type="msg" from="a">hi</EVENT> the first '>' ends the opening tag and
    // "hi" is returned; the check rejects a line whose first '>' falls inside the closing tag.
    if (gt == std::string_view::npos || gt + 1 > line.size() - close.size()) return std::nullopt;
    return std::string(line.substr(gt + 1, line.size() - close.size() - gt - 1));
}

StreamPoll::StreamPoll(const Context& ctx, std::string id) : ctx_(ctx), id_(std::move(id)) {}

void StreamPoll::start() {
    // Registered first, so the warm-up `send` finds the perch however early it runs.
    setup_perch(ctx_, id_);

    SpawnSpec s;
    s.argv = {ctx_.quill.string(), "poll", id_, "listen"};
    s.capture_stdout = true;
    s.stderr_file = ctx_.logs / ("poll-" + id_ + ".err");
    child_ = spawn(s);
    // The reader borrows the descriptor that child_ owns, so child_ must outlive any read through
    // reader_.
    reader_ = LineReader(child_.stdout_fd());

    const std::string warm = "warm-up-" + id_;
    std::chrono::nanoseconds took{};
    // The send's exit code is not checked; a failed send shows up as the 15 s timeout below.
    run_timed(send_spec(ctx_, id_, "bench", warm), took);
    if (!wait_for_body(warm, Clock::now() + std::chrono::seconds(15)))
        throw std::runtime_error("poll " + id_ + " did not print a warm-up message within 15 s (see " +
                                 (ctx_.logs / ("poll-" + id_ + ".err")).string() + ")");
}

bool StreamPoll::wait_for_body(const std::string& body, Clock::time_point deadline) {
    for (;;) {
        const auto line = reader_.next(deadline);
        if (!line) return false;
        // Lines that are not msg events, or carry another body, are dropped and are not seen by
        // later calls.
        if (body_of_line(*line) == body) return true;
    }
}

}  // namespace bench
