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

void set_env(const std::string& name, const std::string& value);
void unset_env(const std::string& name);

// The whole environment as (name, value) pairs, in the order the OS keeps them.
std::vector<std::pair<std::string, std::string>> environment();

}  // namespace quill::platform
