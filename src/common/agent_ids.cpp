#include "common/agent_ids.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/roost.h"
#include "common/time.h"
#include "platform/utf8.h"

namespace quill::agent_ids {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using nlohmann::ordered_json;

AgentIdsFile empty_list() { return AgentIdsFile{2, {}, {}}; }

// What lies at the list's path, told apart so that `bump` can leave an unreadable
// file alone while still replacing a malformed one.
enum class Found { Missing, Unreadable, Malformed, Read };

struct Loaded {
    Found found;
    AgentIdsFile list;
};

Loaded load(const fs::path& path) {
    std::error_code ec;
    const bool present = fs::exists(fs::symlink_status(path, ec)) || fs::exists(path, ec);
    if (!present) return {Found::Missing, empty_list()};
    const auto text = read_utf8_file(path);
    if (!text) return {Found::Unreadable, empty_list()};
    auto parsed = parse(*text, mtime_iso_utc(path));
    if (!parsed) {
        std::fputs(fmt::format("[agent_ids] malformed JSON at {}: {} — treating as empty\n", path.string(),
                               parsed.error())
                       .c_str(),
                   stderr);
        return {Found::Malformed, empty_list()};
    }
    return {Found::Read, std::move(*parsed)};
}

// Days from 1970-01-01 to the given civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool is_leap(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int y, unsigned m) {
    static constexpr unsigned days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : days[m - 1];
}

// A cursor over the text that reads fixed-width digit fields and literal characters.
class Cursor {
public:
    explicit Cursor(std::string_view s) : s_(s) {}
    std::optional<int> digits(std::size_t n) {
        if (s_.size() - pos_ < n) return std::nullopt;
        int v = 0;
        for (std::size_t i = 0; i < n; ++i) {
            const char c = s_[pos_ + i];
            if (c < '0' || c > '9') return std::nullopt;
            v = v * 10 + (c - '0');
        }
        pos_ += n;
        return v;
    }
    bool take(char c) {
        if (pos_ < s_.size() && s_[pos_] == c) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool take_any(std::string_view set) {
        if (pos_ < s_.size() && set.find(s_[pos_]) != std::string_view::npos) {
            ++pos_;
            return true;
        }
        return false;
    }
    bool at_digit() const { return pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9'; }
    void skip() { ++pos_; }
    std::optional<char> peek() const { return pos_ < s_.size() ? std::optional<char>(s_[pos_]) : std::nullopt; }
    bool done() const { return pos_ == s_.size(); }

private:
    std::string_view s_;
    std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::int64_t> parse_rfc3339(std::string_view text) {
    Cursor c(text);
    const auto year = c.digits(4);
    if (!year || !c.take('-')) return std::nullopt;
    const auto month = c.digits(2);
    if (!month || *month < 1 || *month > 12 || !c.take('-')) return std::nullopt;
    const auto day = c.digits(2);
    if (!day || *day < 1 || static_cast<unsigned>(*day) > days_in_month(*year, static_cast<unsigned>(*month)))
        return std::nullopt;
    if (!c.take_any("Tt")) return std::nullopt;
    const auto hour = c.digits(2);
    if (!hour || *hour > 23 || !c.take(':')) return std::nullopt;
    const auto minute = c.digits(2);
    if (!minute || *minute > 59 || !c.take(':')) return std::nullopt;
    auto second = c.digits(2);
    if (!second || *second > 60) return std::nullopt;
    if (*second == 60) second = 59;  // a leap second folds into the second before it
    if (c.take('.')) {
        if (!c.at_digit()) return std::nullopt;
        while (c.at_digit()) c.skip();
    }
    std::int64_t offset = 0;
    if (!c.take_any("Zz")) {
        const auto sign = c.peek();
        if (!sign || (*sign != '+' && *sign != '-')) return std::nullopt;
        c.skip();
        const auto oh = c.digits(2);
        if (!oh || *oh > 23 || !c.take(':')) return std::nullopt;
        const auto om = c.digits(2);
        if (!om || *om > 59) return std::nullopt;
        offset = (*oh * 3600 + *om * 60) * (*sign == '-' ? -1 : 1);
    }
    if (!c.done()) return std::nullopt;
    const std::int64_t days =
        days_from_civil(*year, static_cast<unsigned>(*month), static_cast<unsigned>(*day));
    return days * 86400 + *hour * 3600 + *minute * 60 + *second - offset;
}

std::expected<AgentIdsFile, std::string> parse(std::string_view text, std::string_view fallback_time) {
    json doc;
    try {
        doc = json::parse(text);
    } catch (const json::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    AgentIdsFile out;
    out.version = 1;
    if (!doc.is_object()) return out;
    if (auto v = doc.find("version"); v != doc.end() && v->is_number_integer()) {
        // Signed storage holds negatives (and "-0"); unsigned storage holds the rest.
        const bool fits = v->is_number_unsigned() ? v->get<std::uint64_t>() <= UINT32_MAX
                                                  : v->get<std::int64_t>() == 0;
        if (fits) out.version = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    }
    if (auto lu = doc.find("last_used"); lu != doc.end() && lu->is_string()) out.last_used = lu->get<std::string>();
    const auto ids = doc.find("ids");
    if (ids == doc.end() || !ids->is_array()) return out;
    for (const auto& el : *ids) {
        if (el.is_string()) {
            out.ids.push_back({el.get<std::string>(), std::string(fallback_time)});
        } else if (el.is_object()) {
            const auto id = el.find("id");
            if (id == el.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) continue;
            const auto la = el.find("last_active");
            const bool has_time = la != el.end() && la->is_string() && !la->get_ref<const std::string&>().empty();
            out.ids.push_back({id->get<std::string>(), has_time ? la->get<std::string>() : std::string(fallback_time)});
        }
    }
    return out;
}

std::string render(const AgentIdsFile& list) {
    ordered_json doc = ordered_json::object();
    doc["version"] = 2;
    ordered_json ids = ordered_json::array();
    for (const auto& e : list.ids) {
        ordered_json entry = ordered_json::object();
        entry["id"] = e.id;
        entry["last_active"] = e.last_active;
        ids.push_back(std::move(entry));
    }
    doc["ids"] = std::move(ids);
    doc["last_used"] = list.last_used;
    // Replace rather than throw on ill-formed UTF-8 in a caller's id: the file stays JSON.
    return doc.dump(2, ' ', false, ordered_json::error_handler_t::replace);
}

void apply_bump(AgentIdsFile& list, std::string_view id, BumpKind kind, std::string_view now) {
    bool found = false;
    for (auto& e : list.ids) {
        if (e.id == id) {
            e.last_active = std::string(now);
            found = true;
            break;
        }
    }
    if (!found) list.ids.push_back({std::string(id), std::string(now)});
    if (kind == BumpKind::Start || kind == BumpKind::Revive) list.last_used = std::string(id);
    list.version = 2;
}

AgentIdsFile read_from(const fs::path& path) { return load(path).list; }

std::expected<void, std::string> write_to(const fs::path& path, const AgentIdsFile& list) {
    if (const fs::path parent = path.parent_path(); !parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
    }
    return atomic_write_string(path, render(list));
}

void bump(const fs::path& path, std::string_view id, BumpKind kind) {
    auto loaded = load(path);
    if (loaded.found == Found::Unreadable) return;
    apply_bump(loaded.list, id, kind, current_iso_utc());
    (void)write_to(path, loaded.list);
}

fs::path project_agent_ids_path() { return fs::path(".claude") / "LIVE_AGENT_IDS.json"; }

void bump_in_project(std::string_view id, BumpKind kind) { bump(project_agent_ids_path(), id, kind); }

AgentIdsFile read_in_project() { return read_from(project_agent_ids_path()); }

std::string current_iso_utc() {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
    return format_utc_iso(secs);
}

std::string mtime_iso_utc(const fs::path& path) {
    std::error_code ec;
    const auto ftime = fs::last_write_time(path, ec);
    std::int64_t secs = 0;
    if (!ec) {
        const auto sys = std::chrono::file_clock::to_sys(ftime);
        secs = std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count();
        if (secs < 0) secs = 0;
    }
    return format_utc_iso(secs);
}

std::int64_t iso_to_epoch(std::string_view text) { return parse_rfc3339(text).value_or(0); }

}  // namespace quill::agent_ids
