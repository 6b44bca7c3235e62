// Entry point: one process runs one command. A Stop (the environment is broken)
// becomes its message on standard error and exit code 1.
#include <cstdio>
#include <exception>

#include "common/stop.h"

int main(int argc, char** argv) {
    (void)argc;
    (void)argv;
    try {
        std::fputs("quill " QUILL_VERSION "\n", stdout);
        return 0;
    } catch (const quill::Stop& s) {
        std::fprintf(stderr, "%s\n", s.what());
        return 1;
    }
}
