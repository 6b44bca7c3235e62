#pragma once
// Asking the system to put a file's data on disk, for writers that replace a
// record by rename and want the new content to survive a crash.
#include <filesystem>

namespace quill::platform {

// Opens `path` and flushes its data to disk. False when it cannot be opened or
// the flush is refused; callers that treat the flush as best effort ignore it.
bool sync_file(const std::filesystem::path& path);

}  // namespace quill::platform
