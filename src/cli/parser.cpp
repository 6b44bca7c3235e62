/*
 * Matches a command line against a CommandDecl tree one level at a time. parse_args drops argv[0],
 * takes the program name from it, and runs a LevelParser over the remaining words. That parser
 * walks the words with one shared index and sends each to the positional, long-option,
 * short-option or subcommand path. A subcommand word hands every later word to a new LevelParser
 * for the child; the child's Matches are stored in the parent before the parent's own finish step
 * fills defaults and checks required arguments. Help, version and every failure leave as a
 * CliError carrying the text to print.
 */
#include "cli/parser.h"

#include <filesystem>
#include <limits>
#include <set>
#include <span>

#include "cli/help.h"
#include "platform/path_text.h"
#include "platform/utf8.h"

namespace quill::cli {
namespace {

// The page shown by "help help": the built-in help subcommand described like any other.
const CommandDecl& help_subcommand_decl() {
    // Built once on first use and returned by reference, so the help page can point at it for as
    // long as the program runs.
    static const CommandDecl decl =
        command("help", std::string(HELP_SUBCOMMAND_ABOUT), {trailing("command", "COMMAND")});
    return decl;
}

// The bare message is kept apart from the full report, which render_error builds from the message
// and the command's usage at `path`.
CliError make_error(ErrorKind kind, std::string message, const CommandDecl& cmd, std::string_view path) {
    std::string output = render_error(message, cmd, path);
    return CliError{kind, std::move(message), std::move(output)};
}

// For help, the message and the printed output are the same rendered page.
CliError make_help(const CommandDecl& cmd, std::string_view path) {
    std::string text = render_help(cmd, path);
    return CliError{ErrorKind::Help, text, text};
}

// Words from the command line are quoted back lossily so a report is always UTF-8.
std::string quote_word(std::string_view word) { return "'" + utf8::lossy(word) + "'"; }

// Turns one word into a value of the argument's declared type; the error text names the word and
// the argument. A Path is taken as given with no check. For U32, "4294967296" is one past the
// limit and is rejected, while "+010" gives ten.
std::expected<MatchValue, std::string> convert(const ArgDecl& arg, std::string_view word) {
    auto invalid = [&](std::string_view why) {
        return std::unexpected("invalid value " + quote_word(word) + " for '" + arg_display(arg) + "': " + std::string(why));
    };
    switch (arg.type) {
        case ValueType::Text:
            if (!utf8::is_valid(word)) return invalid("not valid UTF-8");
            return MatchValue{std::string(word)};
        case ValueType::Path:
            return MatchValue{platform::path_from_utf8(word)};
        case ValueType::U32:
            if (auto n = parse_decimal(word, std::numeric_limits<std::uint32_t>::max())) return MatchValue{*n};
            return invalid("expected a decimal number from 0 to 4294967295");
        case ValueType::U64:
            if (auto n = parse_decimal(word, std::numeric_limits<std::uint64_t>::max())) return MatchValue{*n};
            return invalid("expected a decimal number from 0 to 18446744073709551615");
    }
    // Reached only when `arg.type` holds none of the listed enumerators.
    return invalid("unknown value type");
}

class LevelParser {
public:
    // Positionals are kept in declaration order; if several Trailing arguments are declared, the
    // last one wins.
    LevelParser(const CommandDecl& cmd, std::string path, std::span<const std::string> words)
        : cmd_(cmd), path_(std::move(path)), words_(words) {
        for (const auto& arg : cmd_.args) {
            if (arg.form == ArgForm::Positional) positionals_.push_back(&arg);
            if (arg.form == ArgForm::Trailing) trailing_ = &arg;
        }
    }

    std::expected<Matches, CliError> run() {
        // Help for a bare command is given only when there are no words at all, not when every
        // word is an option.
        if (words_.empty() && cmd_.help_when_bare) return std::unexpected(make_help(cmd_, path_));
        while (i_ < words_.size()) {
            const std::string& word = words_[i_++];
            std::optional<CliError> err;
            // Once "--" or the trailing list has been met, every word is a positional, including
            // "--" and words starting with '-'. A lone "-" has size 1, so it falls through to the
            // subcommand or positional path.
            if (options_ended_ || trailing_started_)
                err = take_positional(word);
            else if (word == "--")
                options_ended_ = true;
            else if (word.starts_with("--"))
                err = take_long(word);
            else if (word.size() > 1 && word[0] == '-')
                err = take_short(word);
            else if (!cmd_.subcommands.empty())
                return take_subcommand(word);
            else
                err = take_positional(word);
            // Help and version also come back as errors, so they stop parsing as soon as they are
            // met.
            if (err) return std::unexpected(std::move(*err));
        }
        return finish();
    }

private:
    CliError error(ErrorKind kind, std::string message) const {
        return make_error(kind, std::move(message), cmd_, path_);
    }

    // Positionals fill in order, then extra words go to the trailing list. With FILE and trailing
    // ARGS declared, the words "a b -x" give FILE=a, then b starts ARGS, and "-x" joins ARGS
    // unchanged.
    std::optional<CliError> take_positional(const std::string& word) {
        const ArgDecl* arg = nullptr;
        if (next_positional_ < positionals_.size())
            arg = positionals_[next_positional_++];
        else if (trailing_)
            arg = trailing_;
        else
            return error(ErrorKind::SurplusArgument, "unexpected argument " + quote_word(word) + " found");
        auto value = convert(*arg, word);
        if (!value) return error(ErrorKind::InvalidValue, value.error());
        // Trailing words are appended to a list under the field; a plain positional is set once.
        if (arg == trailing_) {
            trailing_started_ = true;
            m_.values[arg->field].push_back(std::move(*value));
        } else {
            m_.set(arg->field, std::move(*value));
        }
        return std::nullopt;
    }

    // The split happens at the first '=', so "--a=b=c" names option "a" with value "b=c".
    std::optional<CliError> take_long(const std::string& word) {
        const std::string_view body = std::string_view(word).substr(2);
        const auto eq = body.find('=');
        const std::string_view name = body.substr(0, eq);
        std::optional<std::string> inline_value;
        if (eq != std::string_view::npos) inline_value = std::string(body.substr(eq + 1));

        const bool is_help = name == "help";
        // Without a version text on the command, "--version" is looked up among the declared
        // options like any other name.
        const bool is_version = name == "version" && !cmd_.version.empty();
        if (is_help || is_version) {
            if (inline_value) return unexpected_value(*inline_value, "--" + std::string(name));
            return is_help ? make_help(cmd_, path_) : CliError{ErrorKind::Version, cmd_.version, render_version(cmd_)};
        }
        for (const auto& arg : cmd_.args)
            if ((arg.form == ArgForm::Option || arg.form == ArgForm::Flag) && arg.long_name == name)
                return take_option(arg, std::move(inline_value));
        return error(ErrorKind::UnknownOption, "unexpected argument " + quote_word(word) + " found");
    }

    // `word` has at least two bytes here, so word[1] exists; "-h" and "-V" count only when nothing
    // follows the letter.
    std::optional<CliError> take_short(const std::string& word) {
        const char c = word[1];
        std::string_view rest = std::string_view(word).substr(2);
        if (rest.empty() && c == 'h') return make_help(cmd_, path_);
        if (rest.empty() && c == 'V' && !cmd_.version.empty())
            return CliError{ErrorKind::Version, cmd_.version, render_version(cmd_)};
        for (const auto& arg : cmd_.args) {
            if (arg.form != ArgForm::Option || arg.short_name != c) continue;
            std::optional<std::string> inline_value;
            // "-mx" and "-m=x" both give "x"; only one leading '=' is dropped, so "-m==x" gives
            // "=x".
            if (!rest.empty()) inline_value = std::string(rest.starts_with('=') ? rest.substr(1) : rest);
            return take_option(arg, std::move(inline_value));
        }
        return error(ErrorKind::UnknownOption, "unexpected argument " + quote_word(word) + " found");
    }

    std::optional<CliError> take_option(const ArgDecl& arg, std::optional<std::string> inline_value) {
        // Keyed by field, so the second use fails before any value is read; "--n 1 --n 2" stops at
        // the second "--n".
        if (!seen_.insert(arg.field).second)
            return error(ErrorKind::DuplicateOption,
                         "the argument '" + arg_display(arg) + "' cannot be used multiple times");
        if (arg.form == ArgForm::Flag) {
            if (inline_value) return unexpected_value(*inline_value, arg_display(arg));
            m_.set(arg.field, true);
            return std::nullopt;
        }
        if (!inline_value) {
            // The next word is taken verbatim, even when it is "--" or looks like an option;
            // advancing `i_` makes run skip it.
            if (i_ >= words_.size())
                return error(ErrorKind::MissingValue,
                             "a value is required for '" + arg_display(arg) + "' but none was supplied");
            inline_value = words_[i_++];
        }
        auto value = convert(arg, *inline_value);
        if (!value) return error(ErrorKind::InvalidValue, value.error());
        m_.set(arg.field, std::move(*value));
        return std::nullopt;
    }

    CliError unexpected_value(const std::string& value, const std::string& option) const {
        return error(ErrorKind::InvalidValue,
                     "unexpected value " + quote_word(value) + " for '" + option + "': it takes no value");
    }

    std::expected<Matches, CliError> take_subcommand(const std::string& word) {
        // A declared subcommand named "help" takes precedence over the built-in one.
        if (word == "help" && !cmd_.find_subcommand(word)) return std::unexpected(help_for_path());
        const CommandDecl* sub = cmd_.find_subcommand(word);
        if (!sub) return std::unexpected(error(ErrorKind::InvalidSubcommand, "unrecognized subcommand " + quote_word(word)));
        // The child parses only the words after its name, and its path grows from "quill" to
        // "quill run" for usage lines.
        auto sub_matches = LevelParser(*sub, path_ + " " + sub->name, words_.subspan(i_)).run();
        // Errors from the child, help and version included, pass up unchanged.
        if (!sub_matches) return sub_matches;
        m_.set_subcommand(sub->name, std::move(*sub_matches));
        // The child has consumed every remaining word, so the parent just completes its own
        // defaults and checks.
        return finish();
    }

    // "help a b": the help page of subcommand b of subcommand a.
    CliError help_for_path() const {
        // Walks the words after "help" from `i_`. For "help a b", `cur` goes root, a, b and the
        // path becomes "quill a b"; with no words left, the current command's page is shown.
        const CommandDecl* cur = &cmd_;
        std::string path = path_;
        for (std::size_t j = i_; j < words_.size(); ++j) {
            const std::string& word = words_[j];
            const CommandDecl* next = cur->find_subcommand(word);
            // "help help" works at any level that has subcommands, since only there the built-in
            // help exists.
            if (!next && word == "help" && !cur->subcommands.empty()) next = &help_subcommand_decl();
            // The error is rendered against the deepest command reached, so its usage line fits
            // the word that failed.
            if (!next) return make_error(ErrorKind::InvalidSubcommand, "unrecognized subcommand " + quote_word(word), *cur, path);
            cur = next;
            path += " " + cur->name;
        }
        return make_help(*cur, path);
    }

    // Absent flags become false, and defaults go through convert just as typed words do, so a bad
    // default is reported as an invalid value. Required arguments are checked only after that, and
    // the required subcommand last of all.
    std::expected<Matches, CliError> finish() {
        std::vector<std::string> missing;
        for (const auto& arg : cmd_.args) {
            if (m_.values.contains(arg.field)) continue;
            if (arg.form == ArgForm::Flag) {
                m_.set(arg.field, false);
            } else if (arg.default_value) {
                auto value = convert(arg, *arg.default_value);
                if (!value) return std::unexpected(error(ErrorKind::InvalidValue, value.error()));
                m_.set(arg.field, std::move(*value));
            } else if (arg.required) {
                missing.push_back(arg_display(arg));
            }
        }
        if (!missing.empty()) {
            std::string message = missing.size() == 1 ? "the following required argument was not provided: "
                                                       : "the following required arguments were not provided: ";
            // Names are joined with ", ", and the singular wording is used for exactly one.
            for (std::size_t k = 0; k < missing.size(); ++k) message += (k ? ", " : "") + missing[k];
            return std::unexpected(error(ErrorKind::MissingArgument, std::move(message)));
        }
        if (cmd_.subcommand_required && m_.subcommand.empty())
            return std::unexpected(
                error(ErrorKind::MissingSubcommand, "a subcommand is required but one was not provided"));
        // Moves the matches out; a parser is not meant to run twice.
        return std::move(m_);
    }

    // A reference and a span: the declaration and the argument vector must outlive the parser.
    const CommandDecl& cmd_;
    std::string path_;
    std::span<const std::string> words_;
    // Index of the next unread word, shared by run and take_option.
    std::size_t i_ = 0;
    Matches m_;
    std::vector<const ArgDecl*> positionals_;
    const ArgDecl* trailing_ = nullptr;
    std::size_t next_positional_ = 0;
    bool trailing_started_ = false;
    bool options_ended_ = false;
    // Fields already given as an option or flag, used to reject repeats.
    std::set<std::string> seen_;
};

}  // namespace

// Leading zeros are accepted, while a second '+' or a sign alone fails.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // This check keeps value*10+digit within max without overflowing. With max 4294967295 and
        // value 429496729, digit 5 gives (4294967290)/10 = 429496729, which is accepted, while
        // digit 6 gives 429496728, which is rejected.
        if (value > (max - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

std::string bin_name(const CommandDecl& root, const std::vector<std::string>& argv) {
    if (argv.empty()) return root.name;
    // "/usr/bin/quill" gives "quill". An empty argv[0], or one with no file name part, falls back
    // to the root's name.
    std::string name = platform::path_from_utf8(argv[0]).filename().string();
    return name.empty() ? root.name : utf8::lossy(name);
}

std::expected<Matches, CliError> parse_args(const CommandDecl& root, const std::vector<std::string>& argv) {
    std::span<const std::string> words(argv);
    // Only argv[0] is dropped, so an empty argv leaves no words and counts as a bare call.
    if (!words.empty()) words = words.subspan(1);
    return LevelParser(root, bin_name(root, argv), words).run();
}

}  // namespace quill::cli
