#pragma once
// The argument lists that the program builds for its own processes (without the
// executable itself). Each must parse back, under this program's grammar, into
// the command its maker means.
//
// An agent id may begin with '-' ("-a" passes the id rule), and such a word would
// be read as an option. So whenever a positional begins with '-', the builders put
// the options first and "--" before the positionals; for every other input the
// lists are exactly the documented forms.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/commands.h"

namespace quill::cli {

// The psyche wrapper's inner poll:
// "poll", <psyche_id>, "listen", "--psyche", "--pulse-interval", <p>, "--once".
std::vector<std::string> build_inner_poll_argv(std::string_view psyche_id, std::uint64_t pulse_interval);

// An echo-commune run: "_echo-commune", ["--force"], ["--forward-to-self"],
// <session_uuid>, <self_id>, <psyche_id>.
std::vector<std::string> build_inner_argv(std::string_view session_uuid, std::string_view self_id,
                                          std::string_view psyche_id, bool force, bool forward_to_self);

// The orphan path's run: "_echo-commune", "--force", <session_uuid>, <self_id>, <psyche_id>.
std::vector<std::string> build_orphan_fire_args(std::string_view session_uuid, std::string_view self_id,
                                                std::string_view psyche_id);

// "_psyche-wrapper", <self_id>, <period>, <gen>, <session_name> (numbers in decimal).
std::vector<std::string> build_psyche_wrapper_argv(std::string_view self_id, std::uint64_t period, std::uint32_t gen,
                                                   std::string_view session_name);

// "_spine-wrapper" / "_touch-wrapper", <spine_id>, <touch_id>.
std::vector<std::string> build_spine_wrapper_argv(std::string_view spine_id, std::string_view touch_id);
std::vector<std::string> build_touch_wrapper_argv(std::string_view spine_id, std::string_view touch_id);

// A re-executed poll: "poll", <id>, "listen", then "--psyche" when psyche is set,
// else "--live" when live is set. Nothing else is carried over.
std::vector<std::string> rewrite_poll_argv(std::string_view id, bool live, bool psyche);

// A poll handed over to a newer executable: the same command with every option
// it was given (mode, --setup, --live or --psyche, --timeout, --session-id,
// --pulse-interval, --once), so the newer poll behaves exactly as asked.
std::vector<std::string> handoff_poll_argv(const Poll& poll);

// The perch a running `poll` serves, read from its whole command line (program
// first) under this program's grammar, so every form counts (options before the
// id, a handed-over poll's "--"); nothing for any other command line.
std::optional<std::string> poll_perch_of(const std::vector<std::string>& command_line);

// The perch a running process of this program serves, read the same way: a
// poll's id, a Spine's own id (`_spine-wrapper`) or its Touch's (`_touch-wrapper`);
// nothing for any other command line.
std::optional<std::string> served_perch_of(const std::vector<std::string>& command_line);

// The psyche wrapper a running process's whole command line (program first) runs,
// read under this program's grammar, so every form counts (an id that begins with
// '-' comes after "--"); nothing for any other command line.
std::optional<PsycheWrapper> psyche_wrapper_of(const std::vector<std::string>& command_line);

// Whether a whole command line is one that agent `self_id`'s psyche wrapper runs
// below itself: a poll of "<self_id>-psyche" (any form) or an `_echo-commune` for
// `self_id` and "<self_id>-psyche". Read under this program's grammar.
bool runs_for_agent(const std::vector<std::string>& command_line, std::string_view self_id);

// Whether process `pid` runs, as its command line reads now, a poll of perch `id`
// (process_polls), or any process that serves it (process_serves, as
// served_perch_of): the check a stop repeats while it holds the process, so
// that only that perch's own process is signalled. False for one that is gone.
bool process_polls(std::uint32_t pid, std::string_view id);
bool process_serves(std::uint32_t pid, std::string_view id);
// process_polls for perch `id`, as the check a stop of the perch hands on.
std::function<bool(std::uint32_t)> polls_of(std::string_view id);

}  // namespace quill::cli
