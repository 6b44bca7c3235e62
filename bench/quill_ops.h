#pragma once
// The two quill commands the benchmark drives: `send` (body on standard input)
// and a stream-mode `poll` whose printed lines are read back.
#include <optional>
#include <string>
#include <string_view>

#include "measure.h"
#include "proc.h"

namespace bench {

// `quill send <target> <from>` with `body` and a newline on standard input.
SpawnSpec send_spec(const Context& ctx, const std::string& target, const std::string& from,
                    const std::string& body);

// `quill setup <id>`: registers the perch (without a listener), since `send`
// delivers only to a known perch. Throws when it fails.
void setup_perch(const Context& ctx, const std::string& id);

// The body of a printed `msg` line: the text between the first '>' and the final
// "</EVENT>"; nothing for any other line.
std::optional<std::string> body_of_line(std::string_view line);

// `quill poll <id> listen` in stream mode. start() returns once a warm-up message
// sent to it has been printed, so the poll is listening; it throws when that
// does not happen within 15 s.
class StreamPoll {
public:
    StreamPoll(const Context& ctx, std::string id);
    const std::string& id() const { return id_; }
    Child& child() { return child_; }
    LineReader& lines() { return reader_; }
    void start();
    // Reads lines until one carries `body`; false at the deadline or end of output.
    bool wait_for_body(const std::string& body, Clock::time_point deadline);

private:
    const Context& ctx_;
    std::string id_;
    Child child_;
    LineReader reader_{-1};
};

}  // namespace bench
