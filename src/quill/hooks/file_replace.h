#pragma once
// Replacing a file whole so that a reader, or a crash, never meets half of it:
// the new content goes to a temporary file beside the target, is flushed to disk
// and given the permissions asked for, and is then renamed over the target. A
// failure leaves the old file as it was and no temporary file behind. Renaming
// also works where the target is a running program, which copying onto it does not.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace quill::hooks {

std::expected<void, std::string> replace_with_text(const std::filesystem::path& target, std::string_view text,
                                                   std::filesystem::perms perms);

// The target gets the source's bytes and the source's permissions.
std::expected<void, std::string> replace_with_copy(const std::filesystem::path& target,
                                                   const std::filesystem::path& source);

}  // namespace quill::hooks
