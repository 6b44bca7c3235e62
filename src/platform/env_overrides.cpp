// The caller's environment with a child's overrides applied: one rule for every
// spawner, with the platform's own sense of when two names are the same variable.
#include <algorithm>

#include "platform/conventions.h"
#include "platform/env.h"

namespace quill::platform {

std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove) {
    auto env = environment();
    std::erase_if(env, [&](const auto& e) {
        return std::ranges::any_of(remove, [&](const std::string& r) { return env_names_equal(r, e.first); }) ||
               std::ranges::any_of(set, [&](const auto& s) { return env_names_equal(s.first, e.first); });
    });
    env.insert(env.end(), set.begin(), set.end());
    return env;
}

}  // namespace quill::platform
