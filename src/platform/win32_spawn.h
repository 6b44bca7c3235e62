#pragma once
// The one CreateProcessW call behind every Win32 spawner (used only by the
// *_win32.cpp files). Handles travel as void* so no Windows header leaks here.
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/process.h"

namespace quill::platform::win32 {

struct StdHandles {
    void* in = nullptr;  // each must be inheritable; these are the only handles the child gets
    void* out = nullptr;
    void* err = nullptr;
};

struct Started {
    void* process = nullptr;  // the caller closes it
    std::uint32_t pid = 0;
};

struct SpawnRequest {
    // Searched on PATH with PATHEXT when it has no folder; a .cmd or .bat runs
    // through the system's cmd.exe.
    std::filesystem::path program;
    std::vector<std::string> args;
    const EnvList* env = nullptr;  // null: the caller's environment
    std::optional<std::filesystem::path> cwd;
    StdHandles std_handles;
    bool hidden = true;     // CREATE_NO_WINDOW
    bool own_group = true;  // CREATE_NEW_PROCESS_GROUP: console Ctrl+C of the caller does not reach it
    bool breakaway = false; // leave the caller's job, so the job's end does not end the child
    void* job = nullptr;    // when set, the child starts inside this job object
};

// Starts the child with only `std_handles` inheritable into it. The error is
// "CreateProcessW failed: <system text>".
std::expected<Started, std::string> spawn(const SpawnRequest& request);

// An inheritable handle on the NUL device (read and write), or null.
void* open_null_inheritable();

// An inheritable duplicate of our standard input (0), output (1) or error (2),
// or one on NUL when we have none.
void* inheritable_std(int which);

// Waits for the process without a limit (or `limit_ms`); its exit code, or
// nothing when the limit passed first.
std::optional<std::int32_t> wait_exit(void* process, std::optional<std::uint32_t> limit_ms = std::nullopt);

void close(void* handle);

}  // namespace quill::platform::win32
