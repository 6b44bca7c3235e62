#pragma once
// Standard output and standard error, a whole text at a time. On a Windows
// console the C runtime hands the console one byte per write, and a character
// outside ASCII split across writes shows as replacement marks even under the
// UTF-8 code page: there the text reaches the console as one wide write. Pipes
// and files get the bytes unchanged, through the stream.
#include <cstdio>
#include <string_view>

namespace quill::platform {

// Writes all of `text` to `stream`; false (errno set) when not all of it went
// out. The stream is not flushed, except that on a console what it held goes
// first, so the order stays.
bool write_whole(std::FILE* stream, std::string_view text) noexcept;

}  // namespace quill::platform
