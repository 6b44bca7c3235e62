// From the parser's neutral Matches to the typed command values. Each variant's
// `fields` list drives the reading, so the order in which a missing field is
// reported is the declaration order.
#include <cstdint>
#include <limits>
#include <optional>
#include <utility>

#include "cli/cli.h"
#include "platform/path_text.h"

namespace quill::cli {
namespace {

// The output member is left empty here, and only message and kind are filled.
CliError conversion_error(ErrorKind kind, std::string message) { return CliError{kind, std::move(message), {}}; }

// A callable handed to each command type's fields function, which calls it once per field with the
// field name and a reference to the member. Every call shares the caller's error slot.
class FieldReader {
public:
    FieldReader(const Matches& m, std::optional<CliError>& err) : m_(m), err_(err) {}

    template <class T>
    void operator()(std::string_view field, T& out) {
        // Once any field has failed, later calls do nothing. The first failure is kept, so with
        // two required fields missing, the one declared first is the one reported.
        if (!err_) read(field, out);
    }

private:
    const std::vector<MatchValue>* values(std::string_view field) const {
        auto it = m_.values.find(field);
        // An entry whose vector is empty counts as absent, the same as having no entry at all.
        if (it == m_.values.end() || it->second.empty()) return nullptr;
        return &it->second;
    }

    void missing(std::string_view field) { err_ = conversion_error(ErrorKind::MissingArgument, missing_argument_text(field)); }
    void wrong_type(std::string_view field) {
        err_ = conversion_error(ErrorKind::WrongValueType,
                                "the argument '" + std::string(field) + "' holds a value of the wrong type");
    }

    // One value of type V, converted into `out`; false when absent.
    template <class V, class Out>
    bool one(std::string_view field, Out& out) {
        const auto* vs = values(field);
        if (!vs) return false;
        // Only the first value is read. A single argument carries exactly one value.
        if (const V* v = std::get_if<V>(&vs->front()))
            out = *v;
        else
            wrong_type(field);
        // True means the field was present, even when its type was wrong. This stops callers from
        // also reporting it as missing.
        return true;
    }

    void read(std::string_view field, std::string& out) { if (!one<std::string>(field, out)) missing(field); }
    void read(std::string_view field, bool& out) { if (!one<bool>(field, out)) missing(field); }
    void read(std::string_view field, std::uint64_t& out) { if (!one<std::uint64_t>(field, out)) missing(field); }

    // U32 arguments arrive as std::uint64_t. For example, 4294967295 fits and is narrowed, while
    // 4294967296 is reported as WrongValueType rather than as a missing argument.
    void read(std::string_view field, std::uint32_t& out) {
        std::uint64_t wide = 0;
        if (!one<std::uint64_t>(field, wide)) return missing(field);
        if (wide > std::numeric_limits<std::uint32_t>::max()) return wrong_type(field);
        out = static_cast<std::uint32_t>(wide);
    }

    // An absent field leaves the optional unset and raises no error. A value of the wrong type
    // still records an error through one.
    template <class T>
    void read(std::string_view field, std::optional<T>& out) {
        T value{};
        if (one<T>(field, value)) out = std::move(value);
    }

    // A path field accepts either a path value or a string. A string is turned into a path with
    // path_from_utf8.
    void read(std::string_view field, std::optional<std::filesystem::path>& out) {
        const auto* vs = values(field);
        if (!vs) return;
        if (const auto* p = std::get_if<std::filesystem::path>(&vs->front()))
            out = *p;
        else if (const auto* s = std::get_if<std::string>(&vs->front()))
            out = platform::path_from_utf8(*s);
        else
            wrong_type(field);
    }

    // An absent list stays as it is, with no error. At the first non-string element the error is
    // recorded, and the elements before it are already appended.
    void read(std::string_view field, std::vector<std::string>& out) {
        const auto* vs = values(field);
        if (!vs) return;
        for (const auto& v : *vs) {
            const auto* s = std::get_if<std::string>(&v);
            if (!s) return wrong_type(field);
            out.push_back(*s);
        }
    }

    // The field name is ignored. The nested live command is read from this same Matches by running
    // the whole variant selection again on its subcommand.
    void read(std::string_view, LiveCommand& out) {
        auto cmd = live_command_from_matches(m_);
        if (cmd)
            out = std::move(*cmd);
        else
            err_ = std::move(cmd.error());
    }

    const Matches& m_;
    std::optional<CliError>& err_;
};

// Fills result only when no earlier alternative has filled it and this alternative's command_name
// equals name. The first matching alternative wins.
template <class T, class Variant>
void try_alternative(std::string_view name, const Matches& sub, std::optional<std::expected<Variant, CliError>>& result) {
    if (result || T::command_name != name) return;
    T value{};
    std::optional<CliError> err;
    // The temporary reader refers to err, so any failure during fields is visible here after the
    // call returns.
    T::fields(value, FieldReader(sub, err));
    if (err)
        result = std::unexpected(std::move(*err));
    else
        result = Variant{std::move(value)};
}

// The variant whose command name equals the matched subcommand's, filled from its matches.
template <class Variant>
std::expected<Variant, CliError> variant_from(const Matches& parent) {
    // A name without matches, or matches without a name, is treated the same as no subcommand.
    if (parent.subcommand.empty() || !parent.subcommand_matches)
        return std::unexpected(conversion_error(ErrorKind::MissingSubcommand, std::string(MISSING_SUBCOMMAND_TEXT)));
    std::optional<std::expected<Variant, CliError>> result;
    // The comma fold calls try_alternative once for each variant alternative, in index order.
    [&]<std::size_t... I>(std::index_sequence<I...>) {
        (try_alternative<std::variant_alternative_t<I, Variant>, Variant>(parent.subcommand,
                                                                           *parent.subcommand_matches, result),
         ...);
    }(std::make_index_sequence<std::variant_size_v<Variant>>{});
    // No alternative carries the subcommand's name.
    if (!result)
        return std::unexpected(
            conversion_error(ErrorKind::InvalidSubcommand, invalid_subcommand_text(parent.subcommand)));
    return std::move(*result);
}

}  // namespace

std::string invalid_subcommand_text(std::string_view name) {
    return "the subcommand '" + std::string(name) + "' wasn't recognized";
}

std::string missing_argument_text(std::string_view field) {
    return "the following required argument was not provided: " + std::string(field);
}

std::expected<LiveCommand, CliError> live_command_from_matches(const Matches& live) {
    return variant_from<LiveCommand>(live);
}

std::expected<Commands, CliError> commands_from_matches(const Matches& root) { return variant_from<Commands>(root); }

bool is_top_level_subcommand(std::string_view name) {
    // The fold over || compares name with each alternative's command_name and stops at the first
    // one that is equal.
    return [&]<std::size_t... I>(std::index_sequence<I...>) {
        return ((std::variant_alternative_t<I, Commands>::command_name == name) || ...);
    }(std::make_index_sequence<std::variant_size_v<Commands>>{});
}

std::expected<Cli, CliError> cli_from_matches(const Matches& root) {
    // A missing name, or one that no Commands alternative carries, returns a Cli built with no
    // arguments and no error. For example, an empty root.subcommand gives Cli{}.
    if (root.subcommand.empty() || !is_top_level_subcommand(root.subcommand)) return Cli{};
    auto command = commands_from_matches(root);
    if (!command) return std::unexpected(std::move(command.error()));
    return Cli{std::move(*command)};
}

}  // namespace quill::cli
