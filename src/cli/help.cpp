/*
 * Turns a CommandDecl into text: the usage line, full help pages, the version line and error
 * reports. render_help composes the about text and render_usage's line, then builds up to three
 * two-column sections whose left column is padded to its widest entry. Argument labels come from
 * arg_display, and option labels add a short-name prefix or an indent of the same width.
 */
#include "cli/help.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace quill::cli {
namespace {

using Row = std::pair<std::string, std::string>;  // left column, right column

// An empty section prints nothing, not even its title. A row with an empty right column gets no
// padding, so the line has no trailing spaces.
void append_section(std::string& out, std::string_view title, const std::vector<Row>& rows) {
    if (rows.empty()) return;
    std::size_t width = 0;
    for (const auto& [left, right] : rows) width = std::max(width, left.size());
    out += '\n';
    out += title;
    out += ":\n";
    for (const auto& [left, right] : rows) {
        out += "  ";
        out += left;
        if (!right.empty()) {
            // Pads to the widest left column plus two spaces. For "<ID>" and "[MODE]", the width
            // is 6, so "<ID>" gets 4 spaces before its text.
            out.append(width - left.size() + 2, ' ');
            out += right;
        }
        out += '\n';
    }
}

std::string with_default(const ArgDecl& arg) {
    std::string text = arg.help;
    if (arg.default_value) {
        if (!text.empty()) text += ' ';
        text += "[default: " + *arg.default_value + "]";
    }
    return text;
}

bool is_positional(const ArgDecl& a) { return a.form == ArgForm::Positional || a.form == ArgForm::Trailing; }

std::string option_left(const ArgDecl& arg) {
    // "-m, " and four spaces are the same width, so long names line up whether or not a short name
    // exists.
    std::string left = arg.short_name ? std::string("-") + arg.short_name + ", " : std::string("    ");
    return left + arg_display(arg);
}

}  // namespace

std::string arg_display(const ArgDecl& arg) {
    switch (arg.form) {
        case ArgForm::Positional:
            return arg.required ? "<" + arg.value_name + ">" : "[" + arg.value_name + "]";
        case ArgForm::Trailing:
            return "[" + arg.value_name + "]...";
        case ArgForm::Option:
            return "--" + arg.long_name + " <" + arg.value_name + ">";
        case ArgForm::Flag:
            return "--" + arg.long_name;
    }
    // Reached only for a form value outside the four named ones.
    return arg.field;
}

std::string render_usage(const CommandDecl& cmd, std::string_view path) {
    std::string usage(path);
    const bool has_options =
        std::ranges::any_of(cmd.args, [](const ArgDecl& a) { return !is_positional(a); });
    // Only declared options and flags count here. The built-in -h does not add [OPTIONS].
    if (has_options) usage += " [OPTIONS]";
    for (const auto& arg : cmd.args)
        if (is_positional(arg)) usage += " " + arg_display(arg);
    if (!cmd.subcommands.empty()) usage += cmd.subcommand_required ? " <COMMAND>" : " [COMMAND]";
    return usage;
}

std::string render_help(const CommandDecl& cmd, std::string_view path) {
    std::string out;
    if (!cmd.about.empty()) out += cmd.about + "\n\n";
    out += "Usage: " + render_usage(cmd, path) + "\n";

    std::vector<Row> commands;
    for (const auto& sub : cmd.subcommands)
        if (!sub.hidden) commands.emplace_back(sub.name, sub.about);
    // The help row is added whenever subcommands exist, even when every one of them is hidden.
    if (!cmd.subcommands.empty()) commands.emplace_back("help", std::string(HELP_SUBCOMMAND_ABOUT));
    append_section(out, "Commands", commands);

    std::vector<Row> arguments;
    for (const auto& arg : cmd.args)
        if (is_positional(arg)) arguments.emplace_back(arg_display(arg), with_default(arg));
    append_section(out, "Arguments", arguments);

    std::vector<Row> options;
    for (const auto& arg : cmd.args)
        if (!is_positional(arg)) options.emplace_back(option_left(arg), with_default(arg));
    options.emplace_back("-h, --help", std::string(HELP_OPTION_TEXT));
    if (!cmd.version.empty()) options.emplace_back("-V, --version", std::string(VERSION_OPTION_TEXT));
    append_section(out, "Options", options);
    return out;
}

std::string render_version(const CommandDecl& root) { return root.name + " " + root.version + "\n"; }

std::string render_error(std::string_view message, const CommandDecl& cmd, std::string_view path) {
    std::string out = "error: ";
    out += message;
    out += "\n\nUsage: " + render_usage(cmd, path) + "\n\nFor more information, try '--help'.\n";
    return out;
}

}  // namespace quill::cli
