#pragma once
// The declaration of a command-line grammar: plain data that the parser reads and
// the help renderer lays out. One ArgDecl row per argument; nothing here parses.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quill::cli {

enum class ArgForm {
    Positional,  // one word, filled in declaration order
    Trailing,    // the last positional: every remaining word, one list entry each
    Option,      // --long-name VALUE, --long-name=VALUE (and -x VALUE when it has a short name)
    Flag,        // --long-name, no value; true when given, false otherwise
};

enum class ValueType {
    Text,  // valid UTF-8, kept unchanged
    Path,  // any bytes, kept unchanged; the file system is not consulted
    U32,   // unsigned decimal, optional leading '+', 0..4294967295
    U64,   // unsigned decimal, optional leading '+', 0..18446744073709551615
};

struct ArgDecl {
    ArgForm form = ArgForm::Positional;
    std::string field;       // field name in the command value, e.g. "pulse_interval"
    std::string long_name;   // options and flags, e.g. "pulse-interval"
    char short_name = '\0';  // options only; '\0' when there is none
    std::string value_name;  // shown in usage and help, e.g. "PULSE_INTERVAL"
    ValueType type = ValueType::Text;
    bool required = false;                     // the parser rejects a line without it
    std::optional<std::string> default_value;  // taken when the argument is absent
    std::string help;                          // empty: the help shows no text for it
};

struct CommandDecl {
    std::string name;
    std::string about;
    bool hidden = false;                      // parses, but no help lists it
    std::vector<std::string> hidden_aliases;  // parse as this command, never listed
    std::vector<ArgDecl> args;
    std::vector<CommandDecl> subcommands;
    bool subcommand_required = false;
    bool help_when_bare = false;  // nothing after the command name shows its help
    std::string version;          // non-empty on the root only: adds -V/--version

    // The subcommand called `word` by its name or one of its hidden aliases.
    const CommandDecl* find_subcommand(std::string_view word) const {
        for (const auto& sub : subcommands) {
            if (sub.name == word) return &sub;
            for (const auto& alias : sub.hidden_aliases)
                if (alias == word) return &sub;
        }
        return nullptr;
    }
};

// Row makers, one per argument form, so a grammar reads as a table of rows.
enum class Presence { Required, Optional };

inline ArgDecl positional(std::string field, std::string value_name, ValueType type, Presence presence,
                          std::optional<std::string> default_value = {}, std::string help = {}) {
    ArgDecl a;
    a.form = ArgForm::Positional;
    a.field = std::move(field);
    a.value_name = std::move(value_name);
    a.type = type;
    a.required = presence == Presence::Required;
    a.default_value = std::move(default_value);
    a.help = std::move(help);
    return a;
}

inline ArgDecl trailing(std::string field, std::string value_name, std::string help = {}) {
    ArgDecl a;
    a.form = ArgForm::Trailing;
    a.field = std::move(field);
    a.value_name = std::move(value_name);
    a.help = std::move(help);
    return a;
}

inline ArgDecl option(std::string field, std::string long_name, char short_name, std::string value_name,
                      ValueType type, std::optional<std::string> default_value = {}, std::string help = {}) {
    ArgDecl a;
    a.form = ArgForm::Option;
    a.field = std::move(field);
    a.long_name = std::move(long_name);
    a.short_name = short_name;
    a.value_name = std::move(value_name);
    a.type = type;
    a.default_value = std::move(default_value);
    a.help = std::move(help);
    return a;
}

inline ArgDecl flag(std::string field, std::string long_name, std::string help = {}) {
    ArgDecl a;
    a.form = ArgForm::Flag;
    a.field = std::move(field);
    a.long_name = std::move(long_name);
    a.help = std::move(help);
    return a;
}

inline CommandDecl command(std::string name, std::string about, std::vector<ArgDecl> args = {}) {
    CommandDecl c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}

// The text and about line of the built-in help subcommand and help option.
inline constexpr std::string_view HELP_SUBCOMMAND_ABOUT = "Print this message or the help of the given subcommand(s)";
inline constexpr std::string_view HELP_OPTION_TEXT = "Print help";
inline constexpr std::string_view VERSION_OPTION_TEXT = "Print version";

}  // namespace quill::cli
