#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <shellapi.h>

#include <cstdio>
#include <cstdlib>

#include "platform/startup.h"
#include "platform/process.h"
#include "platform/win32_text.h"

#ifndef ENABLE_VIRTUAL_TERMINAL_PROCESSING
#define ENABLE_VIRTUAL_TERMINAL_PROCESSING 0x0004
#endif

namespace quill::platform {
namespace {

UINT console_code_page_before = 0;

void restore_console_code_page() {
    if (console_code_page_before != 0) ::SetConsoleOutputCP(console_code_page_before);
}

// A console shows the bytes written to it in its output code page, and every
// text of this program is UTF-8; colour codes show as text unless virtual-
// terminal processing is on, which the classic console leaves off. Both are
// set only when an output is a console (pipes and files take the bytes as
// they are), and the code page, which the console shares with the shell that
// started us, is put back at exit.
void prepare_console() {
    bool console = false;
    for (const DWORD which : {STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        const HANDLE h = ::GetStdHandle(which);
        DWORD mode = 0;
        if (h == nullptr || h == INVALID_HANDLE_VALUE || !::GetConsoleMode(h, &mode)) continue;
        console = true;
        ::SetConsoleMode(h, mode | ENABLE_VIRTUAL_TERMINAL_PROCESSING);
    }
    if (!console) return;
    const UINT before = ::GetConsoleOutputCP();
    if (before == CP_UTF8 || before == 0 || !::SetConsoleOutputCP(CP_UTF8)) return;
    console_code_page_before = before;
    std::atexit(restore_console_code_page);
}

}  // namespace

std::vector<std::string> start_process(int argc, char** argv) {
    // Text mode would turn every "\n" of an event line or a JSON answer into "\r\n".
    ::_setmode(::_fileno(stdin), _O_BINARY);
    ::_setmode(::_fileno(stdout), _O_BINARY);
    ::_setmode(::_fileno(stderr), _O_BINARY);
    prepare_console();
    // Where this program runs from is taken at once: a long-lived process starts
    // its own program from it later, whatever an update did to the file meanwhile.
    (void)own_executable();

    // argv is in the ANSI code page; the wide command line holds every character.
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (wide == nullptr) return std::vector<std::string>(argv, argv + argc);
    std::vector<std::string> args;
    args.reserve(static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) args.push_back(win32::narrow(wide[i]));
    ::LocalFree(wide);
    return args;
}

}  // namespace quill::platform
