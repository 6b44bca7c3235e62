/*
 * Reads and changes the process environment through the C library, and lists it by walking
 * environ.
 */
#include "platform/env.h"

#include <cstdlib>

#include "platform/utf8.h"

extern char** environ;

namespace quill::platform {

std::optional<std::string> get_env(const std::string& name) {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
}

std::optional<std::string> get_env_nonempty(const std::string& name) {
    auto v = get_env(name);
    // An empty value and a value that is not valid UTF-8 both read as unset here.
    if (!v || v->empty() || !utf8::is_valid(*v)) return std::nullopt;
    return v;
}

void set_env(const std::string& name, const std::string& value) {
    ::setenv(name.c_str(), value.c_str(), 1);
}

void unset_env(const std::string& name) { ::unsetenv(name.c_str()); }

std::vector<std::pair<std::string, std::string>> environment() {
    std::vector<std::pair<std::string, std::string>> out;
    for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
        std::string entry(*e);
        const auto eq = entry.find('=');
        // Skips an entry with no '=' or with an empty name; the value is everything after the
        // first '=', so "A=b=c" gives the name A and the value b=c.
        if (eq == std::string::npos || eq == 0) continue;
        out.emplace_back(entry.substr(0, eq), entry.substr(eq + 1));
    }
    return out;
}

}  // namespace quill::platform
