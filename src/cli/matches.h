#pragma once
// The neutral result of a parse: the values found for each field of one command,
// and the matched subcommand with its own result. The conversion functions read
// it into the typed command values; tests build it by hand.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

namespace quill::cli {

// Text and Path arguments yield std::string and std::filesystem::path; U32 and U64
// yield std::uint64_t (range-checked by the parser); flags yield bool.
using MatchValue = std::variant<std::string, std::uint64_t, bool, std::filesystem::path>;

struct Matches {
    // Field name to its values: one value for a single argument, every word for a
    // trailing list. A field that was neither given nor defaulted has no entry; a
    // flag always has one (false when absent).
    std::map<std::string, std::vector<MatchValue>, std::less<>> values;
    // Canonical name of the matched subcommand (an alias arrives as the name of the
    // command it stands for); empty when none matched.
    std::string subcommand;
    std::shared_ptr<const Matches> subcommand_matches;

    void set_subcommand(std::string name, Matches sub) {
        subcommand = std::move(name);
        subcommand_matches = std::make_shared<const Matches>(std::move(sub));
    }
    void set(std::string field, MatchValue value) { values[std::move(field)] = {std::move(value)}; }
};

enum class ErrorKind {
    Help,                // help was asked for (or shown for a bare call): not an error
    Version,             // the version was asked for: not an error
    MissingSubcommand,   // a conversion was handed a result that names no subcommand
    InvalidSubcommand,   // a subcommand name the grammar (or the conversion) lacks
    MissingArgument,     // a required positional (or required field) has no value
    SurplusArgument,     // more positional words than the command takes
    UnknownOption,       // an option the command does not declare
    MissingValue,        // an option at the end of the line without its value
    InvalidValue,        // a value that is not of the argument's type, or a value given to a flag
    DuplicateOption,     // an option or flag given twice
    WrongValueType,      // a conversion found a value of another type than its field's
};

// Help and version outputs travel on the failure path but are successes for the user.
inline bool is_display(ErrorKind k) { return k == ErrorKind::Help || k == ErrorKind::Version; }

struct CliError {
    ErrorKind kind;
    std::string message;  // the bare text: the help or version output, or the error sentence
    std::string output;   // what the entry point prints; empty until rendered
};

}  // namespace quill::cli
