/*
 * Hands the bytes to the stream unchanged, with no console conversion.
 */
#include "platform/output.h"

namespace quill::platform {

bool write_whole(std::FILE* stream, std::string_view text) noexcept {
    return std::fwrite(text.data(), 1, text.size(), stream) == text.size();
}

}  // namespace quill::platform
