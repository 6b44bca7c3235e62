#include <windows.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "platform/file_lock.h"
#include "platform/win32_nofollow.h"
#include "platform/win32_text.h"

namespace quill::platform {
namespace {

HANDLE handle_of(std::intptr_t h) { return reinterpret_cast<HANDLE>(h); }

void release(std::intptr_t h) {
    if (h != -1) ::CloseHandle(handle_of(h));  // closing releases the lock
}

// The whole file's range, locked exclusively unless `shared`; waits unless `fail_at_once`.
bool lock(HANDLE h, bool fail_at_once, bool shared = false) {
    OVERLAPPED at{};
    DWORD flags = (shared ? 0 : LOCKFILE_EXCLUSIVE_LOCK) | (fail_at_once ? LOCKFILE_FAIL_IMMEDIATELY : 0);
    return ::LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at) != 0;
}

}  // namespace

FileLock::~FileLock() { release(handle_); }

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, -1)) {}

FileLock& FileLock::operator=(FileLock&& other) noexcept {
    if (this != &other) {
        release(handle_);
        handle_ = std::exchange(other.handle_, -1);
    }
    return *this;
}

std::expected<FileLock, std::string> FileLock::acquire(const std::filesystem::path& lock_file) {
    std::error_code ec;
    void* h = win32::open_nofollow(lock_file, GENERIC_READ | GENERIC_WRITE, win32::Disposition::OpenOrCreate, ec);
    if (h == nullptr) return std::unexpected(fmt::format("open {} failed: {}", lock_file.string(), ec.message()));
    FileLock held(reinterpret_cast<std::intptr_t>(h));
    if (!lock(static_cast<HANDLE>(h), false))
        return std::unexpected(
            fmt::format("LockFileEx {} failed: {}", lock_file.string(), win32::error_text(::GetLastError())));
    return held;
}

std::expected<FileLock, std::string> FileLock::acquire_shared(const std::filesystem::path& lock_file) {
    std::error_code ec;
    void* h = win32::open_nofollow(lock_file, GENERIC_READ | GENERIC_WRITE, win32::Disposition::OpenOrCreate, ec);
    if (h == nullptr) return std::unexpected(fmt::format("open {} failed: {}", lock_file.string(), ec.message()));
    FileLock held(reinterpret_cast<std::intptr_t>(h));
    if (!lock(static_cast<HANDLE>(h), false, true))
        return std::unexpected(
            fmt::format("LockFileEx {} failed: {}", lock_file.string(), win32::error_text(::GetLastError())));
    return held;
}

std::optional<bool> FileLock::held_by_another(const std::filesystem::path& lock_file) {
    std::error_code ec;
    void* h = win32::open_nofollow(lock_file, GENERIC_READ, win32::Disposition::OpenExisting, ec);
    if (h == nullptr) return std::nullopt;
    FileLock probe(reinterpret_cast<std::intptr_t>(h));
    if (lock(static_cast<HANDLE>(h), true)) {
        // Released at once: a lock left to the handle's closing may linger a while.
        OVERLAPPED at{};
        ::UnlockFileEx(static_cast<HANDLE>(h), 0, MAXDWORD, MAXDWORD, &at);
        return false;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return true;
    return std::nullopt;
}

std::optional<FileLock> FileLock::try_acquire(const std::filesystem::path& lock_file) {
    std::error_code ec;
    void* h = win32::open_nofollow(lock_file, GENERIC_READ | GENERIC_WRITE, win32::Disposition::OpenOrCreate, ec);
    if (h == nullptr) return std::nullopt;
    FileLock held(reinterpret_cast<std::intptr_t>(h));
    if (!lock(static_cast<HANDLE>(h), true)) return std::nullopt;
    return held;
}

namespace {

// The one byte of a mark: at the pid's own offset, so marks of different pids never overlap.
OVERLAPPED mark_at(std::uint32_t pid) {
    OVERLAPPED at{};
    at.Offset = pid;
    return at;
}

}  // namespace

std::expected<FileLock, std::string> FileLock::acquire_mark(const std::filesystem::path& marks_file, std::uint32_t pid) {
    std::error_code ec;
    void* h = win32::open_nofollow(marks_file, GENERIC_READ | GENERIC_WRITE, win32::Disposition::OpenOrCreate, ec);
    if (h == nullptr) return std::unexpected(fmt::format("open {} failed: {}", marks_file.string(), ec.message()));
    FileLock held(reinterpret_cast<std::intptr_t>(h));
    // Never waited for: a lock someone else holds over the byte would hold the
    // process here before it serves, deaf to requests to end. But a stop asks
    // whether a mark is held by taking it for an instant (below), so a refusal is
    // tried again for a moment before it counts.
    for (int attempt = 0;; ++attempt) {
        OVERLAPPED at = mark_at(pid);
        if (::LockFileEx(static_cast<HANDLE>(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0)
            return held;
        const DWORD err = ::GetLastError();
        if (err != ERROR_LOCK_VIOLATION && err != ERROR_IO_PENDING)
            return std::unexpected(fmt::format("LockFileEx {} failed: {}", marks_file.string(), win32::error_text(err)));
        if (attempt == 10)
            return std::unexpected(fmt::format("{} is locked over this process's mark by another process", marks_file.string()));
        ::Sleep(5);
    }
}

std::optional<bool> FileLock::mark_held(const std::filesystem::path& marks_file, std::uint32_t pid) {
    std::error_code ec;
    void* h = win32::open_nofollow(marks_file, GENERIC_READ, win32::Disposition::OpenExisting, ec);
    if (h == nullptr) return std::nullopt;
    FileLock probe(reinterpret_cast<std::intptr_t>(h));
    OVERLAPPED at = mark_at(pid);
    // Windows cannot ask without taking: the mark is taken and let go at once.
    if (::LockFileEx(static_cast<HANDLE>(h), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at) != 0) {
        OVERLAPPED again = mark_at(pid);
        ::UnlockFileEx(static_cast<HANDLE>(h), 0, 1, 0, &again);
        return false;
    }
    const DWORD err = ::GetLastError();
    if (err == ERROR_LOCK_VIOLATION || err == ERROR_IO_PENDING) return true;
    return std::nullopt;
}

}  // namespace quill::platform
