#include "quill/hooks/hook_input.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <span>
#include <vector>

#include <nlohmann/json.hpp>

#include "common/file_text.h"
#include "common/json_surrogates.h"
#include "platform/utf8.h"

namespace quill::hooks {
namespace {

using nlohmann::json;

// A SAX pass over the input that keeps the string values of the root object's own
// keys. nlohmann's DOM keeps only the last of two equal keys, so the duplicate
// check needs this pass; the SAX parser also keeps no recursion, so deep nesting
// in a key we skip costs memory, not stack.
class OwnKeys : public json::json_sax_t {
public:
    // `mended`: the string tokens, counted in text order, that held a lone
    // surrogate escape (json_surrogates.h).
    OwnKeys(std::span<const std::string_view> keys, const std::vector<std::size_t>& mended)
        : keys_(keys), mended_(mended), values_(keys.size()), seen_(keys.size()) {}

    bool null() override { return scalar(true, {}); }
    bool boolean(bool) override { return scalar(false, {}); }
    bool number_integer(number_integer_t) override { return scalar(false, {}); }
    bool number_unsigned(number_unsigned_t) override { return scalar(false, {}); }
    bool number_float(number_float_t, const string_t&) override { return scalar(false, {}); }
    bool string(string_t& value) override {
        // An own key's value that held a lone surrogate has no faithful text.
        const bool whole = !is_mended(strings_++);
        return scalar(whole, &value);
    }
    bool binary(binary_t&) override { return scalar(false, {}); }

    bool start_object(std::size_t) override {
        if (depth_ == 0) root_is_object_ = true;
        if (!open_value()) return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;  // the input must be an object
        if (!open_value()) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& name) override {
        ++strings_;
        if (depth_ != 1) return true;
        pending_ = -1;
        for (std::size_t i = 0; i < keys_.size(); ++i) {
            if (keys_[i] != name) continue;
            if (seen_[i]) return false;  // an own key given twice
            seen_[i] = true;
            pending_ = static_cast<int>(i);
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    bool ok() const { return root_is_object_; }
    std::optional<std::string>& value(std::size_t i) { return values_[i]; }

private:
    // A value of an own key must be a string or null.
    bool scalar(bool allowed, string_t* text) {
        if (depth_ == 0) return false;  // a bare scalar is no hook input
        if (depth_ != 1 || pending_ < 0) return true;
        const auto i = static_cast<std::size_t>(pending_);
        pending_ = -1;
        if (!allowed) return false;
        if (text != nullptr) values_[i] = std::move(*text);
        return true;
    }
    // An object or array opening as the value of an own key fails the reader.
    bool open_value() const { return !(depth_ == 1 && pending_ >= 0); }
    bool is_mended(std::size_t token) const { return std::ranges::find(mended_, token) != mended_.end(); }

    std::span<const std::string_view> keys_;
    const std::vector<std::size_t>& mended_;
    std::size_t strings_ = 0;  // string tokens (keys and values) seen so far
    std::vector<std::optional<std::string>> values_;
    std::vector<bool> seen_;
    int depth_ = 0;
    int pending_ = -1;
    bool root_is_object_ = false;
};

template <std::size_t N>
std::optional<std::array<std::optional<std::string>, N>> read_keys(std::string_view text,
                                                                    const std::array<std::string_view, N>& keys) {
    // A lone surrogate escape anywhere would fail the strict parser for every
    // step: the text is mended first, and only an own key's value that held one
    // fails this reader.
    const MendedJson mended = mend_lone_surrogates(text);
    OwnKeys sax(keys, mended.mended_strings);
    bool parsed = false;
    try {
        parsed = json::sax_parse(mended.text.begin(), mended.text.end(), &sax, json::input_format_t::json, true);
    } catch (const json::exception&) {
        return std::nullopt;
    }
    if (!parsed || !sax.ok()) return std::nullopt;
    std::array<std::optional<std::string>, N> out;
    for (std::size_t i = 0; i < N; ++i) out[i] = std::move(sax.value(i));
    return out;
}

}  // namespace

std::string read_hook_stdin() {
    WholeRead in = read_standard_input();
    if (!utf8::is_valid(in.bytes)) return {};
    return std::move(in.bytes);
}

std::optional<SessionInput> parse_session_input(std::string_view text) {
    static constexpr std::array<std::string_view, 1> keys{"session_id"};
    auto values = read_keys(text, keys);
    if (!values) return std::nullopt;
    SessionInput input;
    if ((*values)[0] && !(*values)[0]->empty()) input.session_id = std::move((*values)[0]);
    return input;
}

std::optional<SourceInput> parse_source_input(std::string_view text) {
    static constexpr std::array<std::string_view, 2> keys{"source", "agent_type"};
    auto values = read_keys(text, keys);
    if (!values) return std::nullopt;
    return SourceInput{std::move((*values)[0]), std::move((*values)[1])};
}

std::optional<EndInput> parse_end_input(std::string_view text) {
    static constexpr std::array<std::string_view, 1> keys{"reason"};
    auto values = read_keys(text, keys);
    if (!values) return std::nullopt;
    return EndInput{std::move((*values)[0])};
}

std::optional<std::string> input_session_id(std::string_view text) {
    if (text.empty()) return std::nullopt;
    auto input = parse_session_input(text);
    if (!input) return std::nullopt;
    return input->session_id;
}

}  // namespace quill::hooks
