/*
 * Builds the text that hands a live agent its psyche context. The memformat and context files are
 * read from the state directory through read_own_text, and compose_payload_head joins them: a
 * tagged memformat block first, then the context text. download_payload then adds the pending
 * commune and signoff sections from drop files under the current folder's .claude directory.
 * download_payload_for_injection runs download_payload and cuts the result at the Pulse Log
 * heading with strip_pulse_log.
 */
#include "live/payload.h"

#include <system_error>

#include "live/text.h"
#include "platform/disk.h"
#include "platform/utf8.h"

namespace quill::live {
namespace fs = std::filesystem;

namespace {

struct PendingKind {
    const char* kind;
    const char* heading;
};
// This order fixes the section order, commune before signoff. Each kind also names its drop file,
// "<id>-<kind>.md".
constexpr PendingKind kPendingKinds[] = {
    {"commune", "## Pending Commune (uncommitted)"},
    {"signoff", "## Pending Signoff (uncommitted)"},
};

constexpr std::string_view kPulseLogHeading = "## Pulse Log (gen";

}  // namespace

fs::path context_file(const StateDir& state, const std::string& id) { return state.context_file(id); }
fs::path memformat_file(const StateDir& state, const std::string& id) { return state.memformat_file(id); }

std::optional<std::string> read_own_text(platform::Disk& disk, const fs::path& path) {
    auto text = disk.read(path);
    // A failed read and text that is not valid UTF-8 both give nothing, so the caller cannot tell
    // them apart.
    if (!text || !utf8::is_valid(*text)) return std::nullopt;
    return std::move(*text);
}

std::optional<std::string> compose_payload_head(const PayloadSources& sources) {
    if (!sources.memformat && !sources.context) return std::nullopt;
    std::string out;
    if (sources.memformat) out += "<memformat>\n" + *sources.memformat + "</memformat>\n\n";
    if (sources.context) out += *sources.context;
    return out;
}

bool append_pending_sections(std::string& out, const fs::path& project_dir, const std::string& id) {
    bool appended = false;
    for (const auto& [kind, heading] : kPendingKinds) {
        // The drop files sit in the project, not the state directory: no StateDir
        // owns them, so they are read through the system's own Disk.
        const auto body = read_own_text(platform::system_disk(), project_dir / ".claude" / (id + "-" + kind + ".md"));
        if (!body) continue;
        // Puts a blank line before each heading. For example "abc" becomes "abc\n\n## Pending …".
        // An empty payload gets just "\n" before the heading.
        if (!out.empty() && !out.ends_with('\n')) out += '\n';
        out += '\n';
        out += heading;
        out += '\n';
        out += *body;
        if (!body->empty() && !body->ends_with('\n')) out += '\n';
        appended = true;
    }
    return appended;
}

std::optional<std::string> download_payload(const StateDir& state, const std::string& id) {
    auto out = compose_payload_head(
        {read_own_text(state.disk(), memformat_file(state, id)), read_own_text(state.disk(), context_file(state, id))});
    std::error_code ec;
    const fs::path here = fs::current_path(ec);
    // When the current folder cannot be found, the drop files are skipped and only the head is
    // returned.
    if (!ec) {
        // Drop files alone still yield a payload. out is replaced only when a section was
        // appended, so with no files at all the result stays empty.
        std::string pending = out.value_or("");
        if (append_pending_sections(pending, here, id)) out = std::move(pending);
    }
    return out;
}

std::optional<std::string> download_payload_for_injection(const StateDir& state, const std::string& id) {
    auto payload = download_payload(state, id);
    if (!payload) return std::nullopt;
    return strip_pulse_log(*payload);
}

std::string strip_pulse_log(std::string_view text) {
    std::size_t line_start = 0;
    // The heading counts only at the start of a line. For example, "ctx\n\n## Pulse Log (gen
    // 3)\n…" becomes "ctx\n".
    while (line_start <= text.size()) {
        if (text.substr(line_start).starts_with(kPulseLogHeading)) {
            std::string kept(trim_end(text.substr(0, line_start)));
            kept += '\n';
            return kept;
        }
        const std::size_t nl = text.find('\n', line_start);
        if (nl == std::string_view::npos) break;
        line_start = nl + 1;
    }
    return std::string(text);
}

}  // namespace quill::live
