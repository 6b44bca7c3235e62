/*
 * Starts a child with CreateProcessW so that it inherits exactly the standard handles given, named
 * in a process-thread attribute list. spawn resolves a bare program name through find_program,
 * turns a .cmd or .bat into a command line for the system folder's cmd.exe, builds the environment
 * block, and retries without breakaway when the caller's job refuses it. A child bound for a job
 * object is created suspended, assigned to the job, then resumed. The helpers open or duplicate
 * the inheritable handles that fill StdHandles, and wait_exit and close deal with the process
 * handle returned in Started.
 */
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <tuple>

#include "platform/program_search.h"
#include "platform/win32_spawn.h"
#include "platform/win32_text.h"
#include "platform/windows_command_line.h"
#include "platform/diagnostic.h"

namespace quill::platform::win32 {
namespace {

// "k=v\0k=v\0\0", the block CREATE_UNICODE_ENVIRONMENT reads.
std::wstring environment_block(const EnvList& env) {
    std::wstring block;
    for (const auto& [k, v] : env) {
        block += widen(k);
        block += L'=';
        block += widen(v);
        block += L'\0';
    }
    // An empty list would otherwise be a single NUL; this extra one makes the empty block two
    // NULs. Example: {a=1} gives "a=1\0\0".
    if (block.empty()) block += L'\0';
    block += L'\0';
    return block;
}

// The command interpreter from the system folder (not %ComSpec%, which any
// caller's environment may point elsewhere).
std::wstring command_interpreter() {
    wchar_t folder[MAX_PATH] = {};
    const UINT n = ::GetSystemDirectoryW(folder, MAX_PATH);
    // Zero means failure, and a value of MAX_PATH or more is the size the folder would need. Both
    // fall back to the fixed path.
    if (n == 0 || n >= MAX_PATH) return L"C:\\Windows\\System32\\cmd.exe";
    return std::wstring(folder, n) + L"\\cmd.exe";
}

}  // namespace

void close(void* handle) {
    // Both null and INVALID_HANDLE_VALUE mean no handle, so either may be passed.
    if (handle != nullptr && handle != INVALID_HANDLE_VALUE) ::CloseHandle(handle);
}

void* open_null_inheritable() {
    // bInheritHandle TRUE makes the handle inheritable from creation, so it can be listed for the
    // child as it is.
    SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &sa,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return h == INVALID_HANDLE_VALUE ? nullptr : h;
}

void* inheritable_std(int which) {
    // Any value other than 0 or 1 selects standard error.
    const DWORD id = which == 0 ? STD_INPUT_HANDLE : which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE;
    HANDLE own = ::GetStdHandle(id);
    HANDLE dup = nullptr;
    // A standard handle that is absent (null or invalid) or that cannot be duplicated falls back
    // to NUL. The result is null only when NUL itself cannot be opened.
    if (own != nullptr && own != INVALID_HANDLE_VALUE &&
        ::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &dup, 0, TRUE, DUPLICATE_SAME_ACCESS))
        return dup;
    return open_null_inheritable();
}

std::expected<Started, std::string> spawn(const SpawnRequest& request) {
    // Only the three standard handles are inherited: the attribute list names
    // them, so no other inheritable handle of this process (a listener's socket,
    // another child's pipe) can leak into the child.
    std::vector<HANDLE> inherit;
    // A handle passed for several streams, such as output and error on one pipe, is listed once.
    // Null entries are skipped, and an empty list turns inheritance off in the call below.
    for (void* h : {request.std_handles.in, request.std_handles.out, request.std_handles.err})
        if (h != nullptr && std::find(inherit.begin(), inherit.end(), h) == inherit.end())
            inherit.push_back(static_cast<HANDLE>(h));

    // This first call only reports the buffer size needed for one attribute, and its failure is
    // expected. The second call below builds the list in that buffer.
    SIZE_T size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
    auto storage = std::make_unique<unsigned char[]>(size);
    auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.get());
    if (!::InitializeProcThreadAttributeList(attributes, 1, 0, &size))
        return std::unexpected("CreateProcessW failed: " + error_text(::GetLastError()));
    // Deletes the attribute list on every return after it was initialized, the error returns
    // included.
    struct ListGuard {
        LPPROC_THREAD_ATTRIBUTE_LIST list;
        ~ListGuard() { ::DeleteProcThreadAttributeList(list); }
    } guard{attributes};
    if (!inherit.empty() &&
        !::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherit.data(),
                                     inherit.size() * sizeof(HANDLE), nullptr, nullptr))
        return std::unexpected("CreateProcessW failed: " + error_text(::GetLastError()));

    STARTUPINFOEXW si{};
    si.StartupInfo.cb = sizeof si;
    // STARTF_USESTDHANDLES makes the child take these three handles as its standard input, output
    // and error.
    si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    si.StartupInfo.hStdInput = static_cast<HANDLE>(request.std_handles.in);
    si.StartupInfo.hStdOutput = static_cast<HANDLE>(request.std_handles.out);
    si.StartupInfo.hStdError = static_cast<HANDLE>(request.std_handles.err);
    si.lpAttributeList = attributes;

    // A bare name is looked up as a Windows user's shell would, PATHEXT
    // included; CreateProcessW alone would try only "<name>.exe".
    std::filesystem::path program = request.program;
    // A name that find_program cannot resolve is passed on unchanged.
    if (!program.has_parent_path())
        if (auto found = find_program(program.string())) program = *found;
    std::wstring application;
    std::wstring command_line;
    if (is_batch_script(program)) {
        // CreateProcessW cannot start a script itself: its interpreter runs it.
        auto line = batch_command_line(program.string(), request.args);
        if (!line) return std::unexpected("CreateProcessW failed: " + line.error());
        application = command_interpreter();
        // /d skips AutoRun commands and /v:off keeps !name! from expanding. /s with /c strips the
        // outer pair of quotes that batch_command_line added, which leaves the quoted script and
        // arguments.
        command_line = L"cmd.exe /d /v:off /s /c " + widen(*line);
    } else {
        // The resolved program becomes argv[0], so the child is named by the found path rather
        // than the bare name.
        std::vector<std::string> argv{program.string()};
        argv.insert(argv.end(), request.args.begin(), request.args.end());
        command_line = widen(windows_command_line(argv));
    }
    std::wstring env_block;
    if (request.env != nullptr) env_block = environment_block(*request.env);
    const std::wstring cwd = request.cwd ? request.cwd->wstring() : std::wstring();

    // CREATE_UNICODE_ENVIRONMENT matches the wide-character block built above, and it has no
    // effect when no block is passed.
    DWORD flags = EXTENDED_STARTUPINFO_PRESENT | CREATE_UNICODE_ENVIRONMENT;
    if (request.hidden) flags |= CREATE_NO_WINDOW;
    if (request.own_group) flags |= CREATE_NEW_PROCESS_GROUP;
    // A child meant for a job starts suspended, so nothing it starts escapes the job.
    if (request.job != nullptr) flags |= CREATE_SUSPENDED;

    auto attempt = [&](DWORD extra) -> std::pair<bool, PROCESS_INFORMATION> {
        PROCESS_INFORMATION pi{};
        // The command line is passed as a writable buffer, which CreateProcessW requires. For a
        // normal program `application` is empty and passed as null, so the first token of the
        // command line names the module.
        const BOOL ok = ::CreateProcessW(application.empty() ? nullptr : application.c_str(), command_line.data(),
                                         nullptr, nullptr, inherit.empty() ? FALSE : TRUE, flags | extra,
                                         request.env != nullptr ? env_block.data() : nullptr,
                                         request.cwd ? cwd.c_str() : nullptr, &si.StartupInfo, &pi);
        return {ok != 0, pi};
    };
    auto [ok, pi] = attempt(request.breakaway ? CREATE_BREAKAWAY_FROM_JOB : 0);
    // A job that forbids breaking away refuses the flag: the child then stays in
    // it and ends with the job, which the caller must hear of once.
    if (!ok && request.breakaway && ::GetLastError() == ERROR_ACCESS_DENIED) {
        std::tie(ok, pi) = attempt(0);
        // Static across every call, so the notice is printed once per process however many spawns
        // fall back.
        static std::atomic<bool> said{false};
        if (ok && !said.exchange(true))
            say("quill: cannot leave this process's job: " + program.filename().string() +
                " stays in it and ends when the job ends");
    }
    if (!ok) return std::unexpected("CreateProcessW failed: " + error_text(::GetLastError()));
    if (request.job != nullptr) {
        // The suspended child has run nothing yet. It is terminated with code 1 and both of its
        // handles are closed, so the caller sees only the error.
        if (!::AssignProcessToJobObject(static_cast<HANDLE>(request.job), pi.hProcess)) {
            const DWORD err = ::GetLastError();
            ::TerminateProcess(pi.hProcess, 1);
            ::CloseHandle(pi.hThread);
            ::CloseHandle(pi.hProcess);
            return std::unexpected("AssignProcessToJobObject failed: " + error_text(err));
        }
        ::ResumeThread(pi.hThread);
    }
    ::CloseHandle(pi.hThread);
    // The thread handle is closed because nothing uses it after the resume. The process handle
    // passes to the caller.
    return Started{pi.hProcess, static_cast<std::uint32_t>(pi.dwProcessId)};
}

std::optional<std::int32_t> wait_exit(void* process, std::optional<std::uint32_t> limit_ms) {
    const DWORD wait = ::WaitForSingleObject(static_cast<HANDLE>(process), limit_ms ? *limit_ms : INFINITE);
    if (wait == WAIT_TIMEOUT) return std::nullopt;
    // An exit code that cannot be read is reported as 1.
    DWORD code = 1;
    if (!::GetExitCodeProcess(static_cast<HANDLE>(process), &code)) code = 1;
    // The unsigned code is reinterpreted as signed, so a code above 0x7FFFFFFF comes back
    // negative.
    return static_cast<std::int32_t>(code);
}

}  // namespace quill::platform::win32
