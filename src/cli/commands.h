/*
 * Defines the plain structs that parsed commands become, and the variants that gather them. Each
 * struct takes its names and member-wise equality from QUILL_CLI_VARIANT. It also exposes a static
 * fields template that hands each member's name and reference to a visitor in declaration order; a
 * struct with no members visits nothing. Both variants are generated from the command list's rows,
 * so their alternatives follow that order, and Cli wraps the top-level variant as an optional.
 */
#pragma once
// The parsed command values: `Cli` holds an optional `Commands` (one variant per
// top-level subcommand); `Live` holds a `LiveCommand` (one variant per live
// subcommand). Plain data, owned by the value, handed to the handlers.
//
// Each variant names its subcommand (`command_name`) and its diagnostic name
// (`variant_name`), and lists its fields in declaration order through `fields`, which
// the conversion from Matches and the diagnostic text both walk. The variants'
// alternatives come from the one list of the commands (cli/command_list.h).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cli/command_list.h"

namespace quill::cli {

// Stringizes the type for variant_name, so live::List and List both read "List", while
// command_name holds the subcommand word. The defaulted == compares members in order, which the
// variants' == and Cli's == depend on.
#define QUILL_CLI_VARIANT(Type, name)                               \
    static constexpr std::string_view variant_name = #Type;         \
    static constexpr std::string_view command_name = name;          \
    bool operator==(const Type&) const = default

// The empty walk for structs without members: f is never called, so conversion and diagnostics see
// no fields.
#define QUILL_CLI_NO_FIELDS \
    template <class S, class F> \
    static void fields(S&, F&&) {}

namespace live {

struct Start {
    QUILL_CLI_VARIANT(Start, "start");
    // A plain string, neither optional nor a list, so conversion reports MissingArgument when it
    // has no value.
    std::string id{};
    // Optional, so it stays empty when absent and is never reported missing.
    std::optional<std::uint64_t> period{};
    // S is deduced, so a const struct yields const references and a mutable one lets f assign; the
    // strings passed to f are the field names that conversion and diagnostics use.
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("period", s.period); }
};
struct Stop {
    QUILL_CLI_VARIANT(Stop, "stop");
    std::optional<std::string> id{};
    bool all = false;
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("all", s.all); }
};
struct List {
    QUILL_CLI_VARIANT(List, "list");
    QUILL_CLI_NO_FIELDS
};
struct Commune {
    QUILL_CLI_VARIANT(Commune, "commune");
    std::optional<std::string> self_id{};
    std::vector<std::string> message{};  // words of the body; empty: the body comes from standard input
    template <class S, class F> static void fields(S& s, F&& f) { f("self_id", s.self_id); f("message", s.message); }
};
struct PulseWait {
    QUILL_CLI_VARIANT(PulseWait, "pulse-wait");
    // Neither optional nor a list, so an absent value is a MissingArgument; 0 is only the initial
    // value.
    std::uint64_t seconds = 0;
    template <class S, class F> static void fields(S& s, F&& f) { f("seconds", s.seconds); }
};
struct ListPsyches {
    QUILL_CLI_VARIANT(ListPsyches, "list-psyches");
    QUILL_CLI_NO_FIELDS
};
struct ContextSave {
    QUILL_CLI_VARIANT(ContextSave, "context-save");
    std::string self_id{};
    // A list field: it is never reported missing, and it is empty when no words follow.
    std::vector<std::string> summary{};
    template <class S, class F> static void fields(S& s, F&& f) { f("self_id", s.self_id); f("summary", s.summary); }
};
struct PsycheDownload {
    QUILL_CLI_VARIANT(PsycheDownload, "psyche-download");
    std::optional<std::string> self_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("self_id", s.self_id); }
};
struct ClearPsyche {
    QUILL_CLI_VARIANT(ClearPsyche, "clear-psyche");
    std::optional<std::string> self_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("self_id", s.self_id); }
};
struct Revive {
    QUILL_CLI_VARIANT(Revive, "revive");
    std::string id{};
    std::optional<std::uint64_t> period{};
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("period", s.period); }
};
struct BootSpine {
    QUILL_CLI_VARIANT(BootSpine, "boot-spine");
    std::string id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); }
};
struct Signoff {
    QUILL_CLI_VARIANT(Signoff, "signoff");
    // Unlike the top-level Signoff, this one also carries an optional message; the namespace keeps
    // the two types apart.
    std::string id{};
    std::optional<std::string> has_psyche{};
    std::optional<std::string> message{};
    template <class S, class F> static void fields(S& s, F&& f) {
        f("id", s.id); f("has_psyche", s.has_psyche); f("message", s.message);
    }
};
struct AmendSignoff {
    QUILL_CLI_VARIANT(AmendSignoff, "amend-signoff");
    std::string self_id{};
    std::vector<std::string> message{};
    template <class S, class F> static void fields(S& s, F&& f) { f("self_id", s.self_id); f("message", s.message); }
};
struct Fork {
    QUILL_CLI_VARIANT(Fork, "fork");
    std::string src{};
    std::string new_id{};
    std::optional<std::uint64_t> period{};
    template <class S, class F> static void fields(S& s, F&& f) {
        f("src", s.src); f("new_id", s.new_id); f("period", s.period);
    }
};
struct PickSpec {
    QUILL_CLI_VARIANT(PickSpec, "pick-spec");
    std::optional<std::string> resolve{};
    template <class S, class F> static void fields(S& s, F&& f) { f("resolve", s.resolve); }
};

}  // namespace live

namespace detail {
// std::variant of every type but the first: the rows of the command list expand
// to ", Type" each, and a leading `void` absorbs the first comma.
template <class Ignored, class... T>
struct variant_of_rest {
    using type = std::variant<T...>;
};
}  // namespace detail

// Each row becomes ", Type", so void QUILL_LIVE_COMMANDS(QUILL_CLI_TYPE_) reads void , live::Start
// , live::Stop and so on, and variant_of_rest drops the void.
#define QUILL_CLI_TYPE_(Type, slot) , Type
// Used for the LIVE row, which has no slot, so Live lands between PluginSessionStart and NewAlarm
// in Commands.
#define QUILL_CLI_LIVE_TYPE_(Type) , Type

// One alternative per row of QUILL_LIVE_COMMANDS, in its order.
using LiveCommand = detail::variant_of_rest<void QUILL_LIVE_COMMANDS(QUILL_CLI_TYPE_)>::type;

struct Setup {
    QUILL_CLI_VARIANT(Setup, "setup");
    std::string id{};
    std::string mode{};
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("mode", s.mode); }
};
// Read back from running processes by poll_perch_of, served_perch_of and runs_for_agent;
// handoff_poll_argv writes every member back out, psyche over live when both are set.
struct Poll {
    QUILL_CLI_VARIANT(Poll, "poll");
    std::string id{};
    std::string mode{};
    bool setup = false;
    bool live = false;
    bool psyche = false;
    // Not optional, so it needs a value; handoff writes it on every call.
    std::uint64_t timeout = 0;
    std::optional<std::string> session_id{};
    std::optional<std::uint64_t> pulse_interval{};
    bool once = false;
    template <class S, class F> static void fields(S& s, F&& f) {
        f("id", s.id); f("mode", s.mode); f("setup", s.setup); f("live", s.live); f("psyche", s.psyche);
        f("timeout", s.timeout); f("session_id", s.session_id); f("pulse_interval", s.pulse_interval);
        f("once", s.once);
    }
};
struct Send {
    QUILL_CLI_VARIANT(Send, "send");
    std::string target{};
    std::optional<std::string> from{};
    std::optional<std::string> reply_to{};
    bool deferred = false;
    template <class S, class F> static void fields(S& s, F&& f) {
        f("target", s.target); f("from", s.from); f("reply_to", s.reply_to); f("deferred", s.deferred);
    }
};
struct Ring {
    QUILL_CLI_VARIANT(Ring, "ring");
    std::string target{};
    std::optional<std::string> from{};
    template <class S, class F> static void fields(S& s, F&& f) { f("target", s.target); f("from", s.from); }
};
struct List {
    QUILL_CLI_VARIANT(List, "list");
    bool online = false;
    template <class S, class F> static void fields(S& s, F&& f) { f("online", s.online); }
};
struct Whoami {
    QUILL_CLI_VARIANT(Whoami, "whoami");
    QUILL_CLI_NO_FIELDS
};
// It has the same members as live::Stop, but the two are distinct types in different namespaces,
// so each gets its own alternative and handler.
struct Stop {
    QUILL_CLI_VARIANT(Stop, "stop");
    std::optional<std::string> id{};
    bool all = false;
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("all", s.all); }
};
struct CleanupSession {
    QUILL_CLI_VARIANT(CleanupSession, "cleanup-session");
    std::optional<std::string> session_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("session_id", s.session_id); }
};
struct GsdSetup {
    QUILL_CLI_VARIANT(GsdSetup, "gsd-setup");
    QUILL_CLI_NO_FIELDS
};
struct Reboot {
    QUILL_CLI_VARIANT(Reboot, "reboot");
    std::optional<std::string> id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); }
};
struct Signoff {
    QUILL_CLI_VARIANT(Signoff, "signoff");
    std::string id{};
    std::optional<std::string> has_psyche{};  // free text, stored unchanged
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("has_psyche", s.has_psyche); }
};
struct Stash {
    QUILL_CLI_VARIANT(Stash, "stash");
    std::string id{};
    std::optional<std::string> has_psyche{};
    template <class S, class F> static void fields(S& s, F&& f) { f("id", s.id); f("has_psyche", s.has_psyche); }
};
struct Reply {
    QUILL_CLI_VARIANT(Reply, "reply");
    std::string sender{};
    std::optional<std::string> my_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("sender", s.sender); f("my_id", s.my_id); }
};
struct SessionResume {
    QUILL_CLI_VARIANT(SessionResume, "session-resume");
    QUILL_CLI_NO_FIELDS
};
struct PluginSessionStart {
    QUILL_CLI_VARIANT(PluginSessionStart, "plugin-session-start");
    QUILL_CLI_NO_FIELDS
};
// Its command member holds one of the live alternatives; this row runs no handler of its own.
struct Live {
    QUILL_CLI_VARIANT(Live, "live");
    // A default-constructed variant holds its first alternative, live::Start, until conversion
    // sets it.
    LiveCommand command{};
    template <class S, class F> static void fields(S& s, F&& f) { f("command", s.command); }
};
struct NewAlarm {
    QUILL_CLI_VARIANT(NewAlarm, "new-alarm");
    std::string self_id{};
    std::string time_spec{};
    // Optional, so it is never reported missing; message, a list, may be empty as well.
    std::optional<std::filesystem::path> message_file{};
    std::vector<std::string> message{};
    template <class S, class F> static void fields(S& s, F&& f) {
        f("self_id", s.self_id); f("time_spec", s.time_spec); f("message_file", s.message_file);
        f("message", s.message);
    }
};
struct HookSubagentStart {
    QUILL_CLI_VARIANT(HookSubagentStart, "hook-subagent-start");
    QUILL_CLI_NO_FIELDS
};
struct HookSubagentStop {
    QUILL_CLI_VARIANT(HookSubagentStop, "hook-subagent-stop");
    QUILL_CLI_NO_FIELDS
};
struct ListWorking {
    QUILL_CLI_VARIANT(ListWorking, "list-working");
    std::optional<std::string> self_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("self_id", s.self_id); }
};
// Written by build_psyche_wrapper_argv with period and gen in decimal, and read back by
// psyche_wrapper_of; its command word begins with '_', like the other commands this program builds
// for itself.
struct PsycheWrapper {
    QUILL_CLI_VARIANT(PsycheWrapper, "_psyche-wrapper");
    std::string self_id{};
    // These widths match build_psyche_wrapper_argv's parameters, so any value it writes fits on
    // the way back.
    std::uint64_t period = 0;
    std::uint32_t gen = 0;
    std::string session_name{};
    template <class S, class F> static void fields(S& s, F&& f) {
        f("self_id", s.self_id); f("period", s.period); f("gen", s.gen); f("session_name", s.session_name);
    }
};
// served_perch_of reports spine_id as the perch for this command.
struct SpineWrapper {
    QUILL_CLI_VARIANT(SpineWrapper, "_spine-wrapper");
    std::string spine_id{};
    std::string touch_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("spine_id", s.spine_id); f("touch_id", s.touch_id); }
};
// served_perch_of reports touch_id here, not spine_id, although both members are present.
struct TouchWrapper {
    QUILL_CLI_VARIANT(TouchWrapper, "_touch-wrapper");
    std::string spine_id{};
    std::string touch_id{};
    template <class S, class F> static void fields(S& s, F&& f) { f("spine_id", s.spine_id); f("touch_id", s.touch_id); }
};
struct HookCheck {
    QUILL_CLI_VARIANT(HookCheck, "hook-check");
    QUILL_CLI_NO_FIELDS
};
struct HookIdle {
    QUILL_CLI_VARIANT(HookIdle, "hook-idle");
    QUILL_CLI_NO_FIELDS
};
struct HookPrompt {
    QUILL_CLI_VARIANT(HookPrompt, "hook-prompt");
    QUILL_CLI_NO_FIELDS
};
struct HookSessionEnd {
    QUILL_CLI_VARIANT(HookSessionEnd, "hook-session-end");
    QUILL_CLI_NO_FIELDS
};
struct Doctor {
    QUILL_CLI_VARIANT(Doctor, "doctor");
    bool fix = false;
    template <class S, class F> static void fields(S& s, F&& f) { f("fix", s.fix); }
};
// Built by build_inner_argv: the two flags as options, then session_uuid, self_id and psyche_id as
// positionals; runs_for_agent matches it by self_id and psyche_id.
struct EchoCommune {
    QUILL_CLI_VARIANT(EchoCommune, "_echo-commune");
    bool force = false;
    bool forward_to_self = false;
    std::string session_uuid{};
    std::string self_id{};
    std::string psyche_id{};
    template <class S, class F> static void fields(S& s, F&& f) {
        f("force", s.force); f("forward_to_self", s.forward_to_self); f("session_uuid", s.session_uuid);
        f("self_id", s.self_id); f("psyche_id", s.psyche_id);
    }
};

#undef QUILL_CLI_VARIANT
#undef QUILL_CLI_NO_FIELDS

// One alternative per row of QUILL_TOP_LEVEL_COMMANDS, `Live` included, in its order.
using Commands = detail::variant_of_rest<void QUILL_TOP_LEVEL_COMMANDS(QUILL_CLI_TYPE_, QUILL_CLI_LIVE_TYPE_)>::type;

#undef QUILL_CLI_TYPE_
#undef QUILL_CLI_LIVE_TYPE_

// command is set when the root matched a top-level name and is empty otherwise; command_of in the
// argument reader treats an empty one as no command.
struct Cli {
    std::optional<Commands> command{};
    bool operator==(const Cli&) const = default;
};

}  // namespace quill::cli
