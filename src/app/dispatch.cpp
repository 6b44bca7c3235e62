/*
 * Routes a parsed command to its handler by overload resolution. A macro expands the command list
 * into one call overload per command type, each calling that type's slot in a Handlers table, and
 * std::visit picks the overload for the variant's active type. Live commands go through a second
 * visit over their own variant. run_entry parses argv first and writes help, version or parse
 * errors itself before any handler runs.
 */
#include "app/dispatch.h"

#include <variant>

#include "app/handlers.h"
#include "cli/cli.h"
#include "cli/grammar.h"
#include "cli/help.h"
#include "cli/parser.h"
#include "platform/output.h"

namespace quill::app {
namespace {

// The handler for each command type, one overload per row of the command list.
#define QUILL_CALL_HANDLER_(Type, slot) \
    int call(const Handlers& h, const cli::Type& c, const OpenStateDir& s) { return h.slot(c, s); }
// Expands to one overload per command row, each calling the matching function-pointer slot.
QUILL_HANDLED_COMMANDS(QUILL_CALL_HANDLER_)
#undef QUILL_CALL_HANDLER_

int call(const Handlers& h, const cli::Live& c, const OpenStateDir& s) { return dispatch_live(c.command, s, h); }

// A write failure is ignored; the flush puts the text out before the process goes on.
void write_all(std::FILE* stream, const std::string& text) {
    (void)platform::write_whole(stream, text);
    std::fflush(stream);
}

}  // namespace

const Handlers& default_handlers() {
    // Designated initializers fill each slot with its run_<slot> function; the table is built
    // once, on the first call.
    static const Handlers table{
#define QUILL_DEFAULT_HANDLER_(Type, slot) .slot = &run_##slot,
        QUILL_HANDLED_COMMANDS(QUILL_DEFAULT_HANDLER_)
#undef QUILL_DEFAULT_HANDLER_
    };
    return table;
}

int dispatch_live(const cli::LiveCommand& command, const OpenStateDir& state, const Handlers& h) {
    return std::visit([&](const auto& c) { return call(h, c, state); }, command);
}

int dispatch(const cli::Commands& command, const OpenStateDir& state, const Handlers& h) {
    return std::visit([&](const auto& c) { return call(h, c, state); }, command);
}

int run_entry(const std::vector<std::string>& argv, const OpenStateDir& state, const Handlers& handlers,
              std::FILE* out, std::FILE* err) {
    auto cli = cli::parse_cli_from(argv);
    if (!cli) {
        // Display outcomes such as help or version go to out with exit 0; real parse errors go to
        // err with exit 1.
        const bool display = cli::is_display(cli.error().kind);
        write_all(display ? out : err, cli.error().output);
        return display ? 0 : 1;
    }
    if (!cli->command) {
        // The root declaration is built only here, to render the root help.
        const cli::CommandDecl root = cli::build_cli_command();
        write_all(out, cli::render_help(root, cli::bin_name(root, argv)));
        return 0;
    }
    return dispatch(*cli->command, state, handlers);
}

}  // namespace quill::app
