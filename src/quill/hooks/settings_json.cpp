#include "quill/hooks/settings_json.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace quill::hooks {
namespace {

using nlohmann::ordered_json;

// A number's source text travels in the tree as a binary value of this subtype:
// the JSON parser never makes binary values, so none can be mistaken for one.
constexpr std::uint64_t kNumberText = 0x4e;

bool is_number_char(char c) {
    return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// The source texts of the numbers of a valid JSON text, in document order: outside
// strings a number starts at '-' or a digit (true, false and null start with
// neither) and runs to the first character no number holds.
std::vector<std::string_view> number_texts(std::string_view text) {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            ++i;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            const std::size_t start = i;
            while (i < text.size() && is_number_char(text[i])) ++i;
            out.push_back(text.substr(start, i - start));
        } else {
            ++i;
        }
    }
    return out;
}

// nlohmann's DOM builder, except that each number becomes its source text. The
// parser drives it without recursion.
class ExactDom : public ordered_json::json_sax_t {
public:
    explicit ExactDom(std::vector<std::string_view> numbers) : numbers_(std::move(numbers)) {}

    bool null() override { return put(nullptr); }
    bool boolean(bool value) override { return put(value); }
    bool number_integer(number_integer_t) override { return number(); }
    bool number_unsigned(number_unsigned_t) override { return number(); }
    bool number_float(number_float_t, const string_t&) override { return number(); }
    bool string(string_t& value) override { return put(std::move(value)); }
    bool binary(binary_t&) override { return false; }
    bool start_object(std::size_t) override { return open(ordered_json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(ordered_json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& name) override {
        key_ = std::move(name);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return false; }

    ordered_json take() { return std::move(root_); }

private:
    bool number() {
        if (next_ >= numbers_.size()) return false;
        const std::string_view text = numbers_[next_++];
        return put(ordered_json::binary(std::vector<std::uint8_t>(text.begin(), text.end()), kNumberText));
    }
    // Adds a value to the open container (or makes it the root); the place it took.
    ordered_json* add(ordered_json value) {
        if (open_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        ordered_json& parent = *open_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        // A key given twice keeps its first place and its last value, as nlohmann's own parser does.
        ordered_json& slot = parent[key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(ordered_json value) {
        add(std::move(value));
        return true;
    }
    bool open(ordered_json empty) {
        open_.push_back(add(std::move(empty)));
        return true;
    }
    bool close() {
        open_.pop_back();
        return true;
    }

    std::vector<std::string_view> numbers_;
    std::size_t next_ = 0;
    ordered_json root_;
    std::vector<ordered_json*> open_;  // each a descendant of the one before; only the last one grows
    std::string key_;
};

void print_value(const ordered_json& value, std::size_t indent, std::string& out) {
    const auto is_object = value.is_object();
    if ((is_object || value.is_array()) && !value.empty()) {
        out += is_object ? '{' : '[';
        out += '\n';
        bool first = true;
        for (auto it = value.begin(); it != value.end(); ++it) {
            if (!first) out += ",\n";
            first = false;
            out.append(indent + 2, ' ');
            if (is_object) {
                out += ordered_json(it.key()).dump();
                out += ": ";
            }
            print_value(it.value(), indent + 2, out);
        }
        out += '\n';
        out.append(indent, ' ');
        out += is_object ? '}' : ']';
        return;
    }
    if (value.is_binary() && value.get_binary().has_subtype() && value.get_binary().subtype() == kNumberText) {
        const auto& bytes = value.get_binary();
        out.append(bytes.begin(), bytes.end());
        return;
    }
    out += value.dump();
}

}  // namespace

std::size_t json_nesting_depth(std::string_view text) {
    std::size_t depth = 0;
    std::size_t deepest = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '"') {
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
        } else if (c == '{' || c == '[') {
            if (++depth > deepest) deepest = depth;
        } else if ((c == '}' || c == ']') && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

std::expected<ordered_json, SettingsReadError> parse_settings_text(std::string_view text) {
    if (json_nesting_depth(text) > kMaxSettingsDepth) return std::unexpected(SettingsReadError::TooDeep);
    ExactDom dom(number_texts(text));
    try {
        if (!ordered_json::sax_parse(text.begin(), text.end(), &dom, ordered_json::input_format_t::json, true))
            return std::unexpected(SettingsReadError::Malformed);
    } catch (const ordered_json::exception&) {
        return std::unexpected(SettingsReadError::Malformed);
    }
    return dom.take();
}

std::string print_settings_text(const ordered_json& document) {
    std::string out;
    print_value(document, 0, out);
    return out;
}

}  // namespace quill::hooks
