/*
 * Parses a whole argument vector in two stages: grammar matching, whose failure passes through
 * unchanged, then conversion to Cli, whose failure gets its printable text rendered here.
 */
#include "cli/cli.h"

#include "cli/grammar.h"
#include "cli/help.h"
#include "cli/parser.h"

namespace quill::cli {

std::expected<Cli, CliError> parse_cli_from(const std::vector<std::string>& argv) {
    const CommandDecl tree = build_cli_command();
    auto matches = parse_args(tree, argv);
    if (!matches) return std::unexpected(std::move(matches.error()));
    auto cli = cli_from_matches(*matches);
    if (!cli) {
        CliError err = std::move(cli.error());
        const CommandDecl fresh = build_cli_command();
        err.output = render_error(err.message, fresh, bin_name(fresh, argv));
        return std::unexpected(std::move(err));
    }
    return cli;
}

}  // namespace quill::cli
