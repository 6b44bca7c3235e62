#pragma once
// The per-perch spool `<base>/<id>/spool.db`: messages that did not reach their
// perch over TCP, and deferred messages. Every operation opens its own connection.
#include <cstdint>
#include <filesystem>
#include <string_view>

#include "common/db_error.h"

namespace quill {

// Stores one waiting message (deferred = 0) and then writes the perch's
// `.has-messages` marker. `from` may be empty (an anonymous message).
DbResult<void> spool_message(std::string_view target, std::string_view from, std::string_view body,
                             const std::filesystem::path& base_dir);

// As spool_message with deferred = 1: left for the hooks, never printed by `poll`.
DbResult<void> spool_message_deferred(std::string_view target, std::string_view from, std::string_view body,
                                      const std::filesystem::path& base_dir);

}  // namespace quill
