#include <windows.h>
#include <tlhelp32.h>

#include "platform/reader_watch.h"

namespace quill::platform {
namespace {

std::uint32_t parent_of_this_process() {
    HANDLE snap = ::CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snap == INVALID_HANDLE_VALUE) return 0;
    const DWORD self = ::GetCurrentProcessId();
    std::uint32_t parent = 0;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = ::Process32FirstW(snap, &entry); more; more = ::Process32NextW(snap, &entry))
        if (entry.th32ProcessID == self) {
            parent = static_cast<std::uint32_t>(entry.th32ParentProcessID);
            break;
        }
    ::CloseHandle(snap);
    return parent;
}

}  // namespace

// Windows keeps no parent link that changes when the parent ends: a handle opened
// now is waited on instead. A parent id that no longer names a process means the
// parent already ended; a parent that cannot be looked at for any other reason
// is never reported gone (a write that fails is still noticed where it happens).
constexpr std::intptr_t kGoneAtStart = -1;

ParentWatch::ParentWatch() : parent_(parent_of_this_process()) {
    if (parent_ == 0) return;
    HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, parent_);
    if (h != nullptr) handle_ = reinterpret_cast<std::intptr_t>(h);
    else if (::GetLastError() == ERROR_INVALID_PARAMETER) handle_ = kGoneAtStart;
}

ParentWatch::~ParentWatch() {
    if (handle_ != 0 && handle_ != kGoneAtStart) ::CloseHandle(reinterpret_cast<HANDLE>(handle_));
}

bool ParentWatch::gone() const {
    if (handle_ == kGoneAtStart) return true;
    if (handle_ == 0) return false;
    return ::WaitForSingleObject(reinterpret_cast<HANDLE>(handle_), 0) == WAIT_OBJECT_0;
}

// An anonymous pipe's writing end cannot be asked about its reader without
// writing; a write that fails is noticed where it happens.
bool standard_output_gone() { return false; }

}  // namespace quill::platform
