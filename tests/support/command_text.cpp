// The parsed command values as text (see command_text.h).
#include <cstdint>
#include <cstdio>
#include <sstream>

#include "common/debug_quote.h"
#include "support/command_text.h"

namespace quill::cli {
namespace {

// All texts and paths go through debug_quote, which quotes and escapes them.
void write_quoted(std::string& out, std::string_view s) { out += debug_quote(s); }

void write_value(std::string& out, const std::string& v) { write_quoted(out, v); }
void write_value(std::string& out, const std::filesystem::path& v) { write_quoted(out, v.string()); }
void write_value(std::string& out, bool v) { out += v ? "true" : "false"; }
void write_value(std::string& out, std::uint64_t v) { out += std::to_string(v); }
void write_value(std::string& out, std::uint32_t v) { out += std::to_string(v); }
// A LiveCommand nested as a field prints through its own to_debug_string, so its variant name and
// fields appear inline.
void write_value(std::string& out, const LiveCommand& v) { out += to_debug_string(v); }

// An absent value prints None and a present one Some(value); for example, an optional<uint32_t>
// holding 7 gives Some(7).
template <class T>
void write_value(std::string& out, const std::optional<T>& v) {
    if (!v) {
        out += "None";
        return;
    }
    out += "Some(";
    write_value(out, *v);
    out += ')';
}

// Each element is quoted, separated by ", "; for example, ["a", "b"], and an empty vector gives
// [].
void write_value(std::string& out, const std::vector<std::string>& v) {
    out += '[';
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (i) out += ", ";
        write_quoted(out, v[i]);
    }
    out += ']';
}

// T::fields calls the callback once per field with its name and value. The first field opens " { "
// and later ones add ", ", and the closing brace is added only when a field came, so a fieldless
// variant prints its name alone.
template <class T>
std::string variant_text(const T& value) {
    std::string out(T::variant_name);
    bool any = false;
    T::fields(value, [&](std::string_view name, const auto& field) {
        out += any ? ", " : " { ";
        any = true;
        out += name;
        out += ": ";
        write_value(out, field);
    });
    if (any) out += " }";
    return out;
}

}  // namespace

std::string to_debug_string(const LiveCommand& cmd) {
    // std::visit picks the held alternative, so each alternative type must provide variant_name
    // and fields.
    return std::visit([](const auto& v) { return variant_text(v); }, cmd);
}

std::string to_debug_string(const Commands& cmd) {
    return std::visit([](const auto& v) { return variant_text(v); }, cmd);
}

std::string to_debug_string(const Cli& cli) {
    std::string out = "Cli { command: ";
    // The optional command follows the same Some/None form as write_value.
    if (cli.command)
        out += "Some(" + to_debug_string(*cli.command) + ")";
    else
        out += "None";
    return out + " }";
}

std::ostream& operator<<(std::ostream& os, const LiveCommand& cmd) { return os << to_debug_string(cmd); }
std::ostream& operator<<(std::ostream& os, const Commands& cmd) { return os << to_debug_string(cmd); }
std::ostream& operator<<(std::ostream& os, const Cli& cli) { return os << to_debug_string(cli); }

}  // namespace quill::cli
