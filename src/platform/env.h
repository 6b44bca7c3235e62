#pragma once
// Process environment, read afresh on every call (nothing here caches).
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quill::platform {

// The variable's value when it is set (possibly empty); nothing when unset.
std::optional<std::string> get_env(const std::string& name);

// The value when set, valid UTF-8 and not empty; nothing otherwise. This is the
// "set and not empty" test that most of the system's variables use.
std::optional<std::string> get_env_nonempty(const std::string& name);

// For tests only: the program never changes its own environment (a child gets
// its own through environment_with).
void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The whole environment as (name, value) pairs, in the order the OS keeps them.
std::vector<std::pair<std::string, std::string>> environment();

// The caller's environment with `set` applied by name (replacing or adding) and
// every name in `remove` left out: for children that inherit all but a few
// variables. Names compare as the platform compares them (on Windows without
// regard to letter case).
std::vector<std::pair<std::string, std::string>> environment_with(
    const std::vector<std::pair<std::string, std::string>>& set, const std::vector<std::string>& remove = {});

}  // namespace quill::platform
