#pragma once
// Opening a file in the state directory without following a reparse point (a
// symbolic link or junction) at the last component (used only by the
// *_win32.cpp files). Handles travel as void* so no Windows header leaks here.
#include <filesystem>
#include <system_error>

namespace quill::platform::win32 {

enum class Disposition {
    CreateNew,       // fails when anything, even a dangling link, has the name
    OpenOrCreate,    // keeps the contents
    CreateOrEmpty,   // keeps the file, drops its contents
    OpenExisting,
};

// The opened handle (the caller closes it with CloseHandle), or null with `ec`
// set: a reparse point or a folder at `path` is refused with ELOOP or EISDIR and
// is left as it was; an existing name for CreateNew is file_exists. `access` is a
// Win32 access mask; the handle is never inherited.
void* open_nofollow(const std::filesystem::path& path, unsigned long access, Disposition disposition,
                    std::error_code& ec);

// A Win32 error code as an error_code, with the codes callers test mapped to
// their portable conditions.
std::error_code error_code_from(unsigned long code);

}  // namespace quill::platform::win32
