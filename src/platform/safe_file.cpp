#include "platform/safe_file.h"

#include <system_error>

namespace quill::platform {
namespace {

namespace fs = std::filesystem;

// Anything at the name itself, a link too; a name that cannot be looked at counts
// as nothing, and the create that follows says why.
bool taken(const fs::path& p) {
    const auto entry = entry_at(p);
    return entry && entry->kind != EntryKind::Missing;
}

}  // namespace

std::expected<void, std::string> ensure_dir(const fs::path& dir) {
    if (dir.empty() || taken(dir)) return {};
    // Create each missing component ourselves so that new folders get 0700.
    // The root ("/", a drive) is never created, only the folders below it.
    fs::path built = dir.root_path();
    for (const auto& part : dir.relative_path()) {
        built /= part;
        if (taken(built)) continue;
        std::error_code ec;
        if (fs::create_directory(built, ec)) {
            fs::permissions(built, fs::perms::owner_all, fs::perm_options::replace, ec);
        } else if (ec && !taken(built)) {
            return std::unexpected(ec.message());
        }
    }
    return {};
}

}  // namespace quill::platform
