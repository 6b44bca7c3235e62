#pragma once
// Runs a test body under another local time zone.
#include <cstdlib>
#include <ctime>
#include <string>

namespace quill::test {

// Runs `body` with the local zone set to `tz` (a TZ value), then restores the previous zone.
template <class F>
void with_tz(const char* tz, F body) {
    const char* old = std::getenv("TZ");
    const std::string saved = old ? old : "";
    ::setenv("TZ", tz, 1);
    ::tzset();
    body();
    if (old)
        ::setenv("TZ", saved.c_str(), 1);
    else
        ::unsetenv("TZ");
    ::tzset();
}

}  // namespace quill::test
