#include "live/wrapper/echo_excerpt.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>

#include <nlohmann/json.hpp>

#include "common/time.h"
#include "common/agent_ids.h"
#include "common/json_surrogates.h"
#include "platform/disk.h"
#include "platform/files.h"
#include "platform/utf8.h"

namespace quill::echo {
namespace {

using json = nlohmann::json;

const json* member(const json& object, const char* name) {
    if (!object.is_object()) return nullptr;
    const auto it = object.find(name);
    return it == object.end() ? nullptr : &*it;
}

// The value at "/message/content", or nothing.
const json* message_content(const json& doc) {
    const json* message = member(doc, "message");
    return message == nullptr ? nullptr : member(*message, "content");
}

bool has_block_of_type(const json& blocks, std::initializer_list<std::string_view> types) {
    for (const json& block : blocks) {
        const json* type = member(block, "type");
        if (type == nullptr || !type->is_string()) continue;
        const auto& text = type->get_ref<const std::string&>();
        for (const auto wanted : types)
            if (text == wanted) return true;
    }
    return false;
}

bool keep_user_content(const json* content) {
    if (content == nullptr) return false;
    if (content->is_string() || content->is_object()) return true;
    if (content->is_array()) return !has_block_of_type(*content, {"tool_result"});
    return false;
}

bool keep_assistant_content(const json* content) {
    return content != nullptr && content->is_array() && has_block_of_type(*content, {"text", "thinking"});
}

IoError io_error(int err) {
    const std::error_code code(err, std::generic_category());
    return IoError{code, code.message()};
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// The kept lines, trimmed from the front as they arrive so that memory stays
// within the budget: a line dropped now would be dropped at the end as well,
// since the lines after it only grow.
class Window {
public:
    explicit Window(std::size_t max_bytes) : max_(max_bytes) {}
    void push(std::string line) {
        total_ += line.size() + 1;
        lines_.push_back(std::move(line));
        while (total_ > max_ && !lines_.empty()) {
            total_ -= lines_.front().size() + 1;
            lines_.pop_front();
        }
    }
    const std::deque<std::string>& lines() const { return lines_; }

private:
    std::size_t max_;
    std::size_t total_ = 0;
    std::deque<std::string> lines_;
};

}  // namespace

bool keep_line(std::string_view line, std::int64_t last_epoch) {
    // Mended first: a lone surrogate escape in the text of a message would fail
    // the whole line. The fields read here hold none in any line worth keeping
    // (a mended one no longer matches a kind, nor reads as a time).
    const json doc = json::parse(mend_lone_surrogates(line).text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded() || !doc.is_object()) return false;
    const json* stamp = member(doc, "timestamp");
    if (stamp == nullptr || !stamp->is_string()) return false;
    const auto epoch = parse_rfc3339(stamp->get_ref<const std::string&>());
    if (!epoch || *epoch <= last_epoch) return false;
    const json* type = member(doc, "type");
    const std::string_view kind =
        (type != nullptr && type->is_string()) ? std::string_view(type->get_ref<const std::string&>()) : "";
    if (kind == "user") return keep_user_content(message_content(doc));
    if (kind == "assistant") return keep_assistant_content(message_content(doc));
    return false;
}

std::expected<ExcerptStats, IoError> extract_excerpt(platform::Disk& disk, const std::filesystem::path& src_jsonl,
                                                     const std::filesystem::path& dst_jsonl, std::int64_t last_epoch,
                                                     std::size_t max_bytes) {
    ExcerptStats stats;
    Window window(max_bytes);
    {
        // The transcript is Claude Code's file, not the state directory's: it is
        // opened as Claude Code left it (a link there is followed, as any program
        // reading it would), and streamed, since a long session's transcript can be
        // far larger than the window kept from it.
        std::unique_ptr<std::FILE, FileCloser> src(platform::open_file(src_jsonl, "rb"));
        if (!src) return std::unexpected(io_error(errno));
        const auto take = [&](std::string line) {
            if (line.ends_with('\r')) line.pop_back();
            if (!utf8::is_valid(line)) {
                ++stats.unreadable_lines;
                return;
            }
            if (keep_line(line, last_epoch)) window.push(std::move(line));
        };
        std::string pending;
        char buf[64 * 1024];
        for (;;) {
            const std::size_t n = std::fread(buf, 1, sizeof buf, src.get());
            std::size_t start = 0;
            for (std::size_t i = 0; i < n; ++i) {
                if (buf[i] != '\n') continue;
                pending.append(buf + start, i - start);
                take(std::move(pending));
                pending.clear();
                start = i + 1;
            }
            pending.append(buf + start, n - start);
            if (n == sizeof buf) continue;
            // A failed read ends the excerpt: retrying the same position could fail forever.
            if (std::ferror(src.get())) return std::unexpected(io_error(errno != 0 ? errno : EIO));
            break;
        }
        if (!pending.empty()) take(std::move(pending));
    }

    std::string out;
    for (const std::string& line : window.lines()) {
        out += line;
        out += '\n';
        stats.bytes_written += line.size() + 1;
        ++stats.lines_written;
    }
    // Created anew, owner-only, never through a link at the name.
    if (auto written = disk.write(dst_jsonl, out); !written) {
        const auto& e = written.error();
        return std::unexpected(IoError{e.code ? e.code : std::make_error_code(std::errc::io_error), e.message});
    }
    return stats;
}

ExcerptSource ExcerptSource::from_result(const std::expected<ExcerptStats, IoError>& result) {
    if (result) return ExcerptOk{*result};
    if (result.error().code == std::errc::no_such_file_or_directory) return ExcerptMissing{};
    return ExcerptIoErr{result.error().message};
}

std::tuple<std::size_t, std::size_t, std::size_t, std::string_view> ExcerptSource::tag() const {
    if (const auto* ok = std::get_if<ExcerptOk>(&v_))
        return {ok->stats.bytes_written, ok->stats.lines_written, ok->stats.unreadable_lines, "ok"};
    if (std::holds_alternative<ExcerptMissing>(v_)) return {0, 0, 0, "missing"};
    return {0, 0, 0, "io_err"};
}

bool should_bump_cursor(const ExcerptSource& source) {
    return !std::holds_alternative<ExcerptMissing>(source.value());
}

}  // namespace quill::echo
