// The ancestor walk over a process table: pure, shared by every platform.
#include <cctype>
#include <set>
#include <string_view>

#include "platform/process.h"

namespace quill::platform {
namespace {

bool starts_with_claude(std::string_view name) {
    static constexpr std::string_view kClaude = "claude";
    if (name.size() < kClaude.size()) return false;
    for (std::size_t i = 0; i < kClaude.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(name[i])) != kClaude[i]) return false;
    return true;
}

}  // namespace

std::optional<std::uint32_t> find_claude_ancestor(const ProcessTable& table, std::uint32_t self) {
    std::uint32_t current = self;
    std::optional<std::uint32_t> fallback;
    std::set<std::uint32_t> visited;
    for (int generation = 0; generation < 10; ++generation) {
        if (!visited.insert(current).second) break;
        const auto it = table.find(current);
        if (it == table.end()) break;
        const std::uint32_t parent = it->second.parent;
        if (parent == 0) break;
        if (!fallback) fallback = parent;
        if (const auto p = table.find(parent);
            p != table.end() && (starts_with_claude(p->second.name) || starts_with_claude(p->second.cmd_name)))
            return parent;
        current = parent;
    }
    return fallback;
}

std::optional<std::uint32_t> get_parent_pid() {
    // Only the chain of ancestors matters: reading it costs a few reads, where a
    // snapshot of every process on a busy machine costs thousands.
    const auto table = snapshot_ancestry(current_pid());
    if (!table) return std::nullopt;
    return find_claude_ancestor(*table, current_pid());
}

}  // namespace quill::platform
