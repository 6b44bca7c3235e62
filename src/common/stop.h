#pragma once
// The one way a process "stops with a message": thrown where the environment is
// broken (a state folder that cannot be created, a clock before 1970). `main`
// prints the message on standard error and exits 1; code that delivers on behalf
// of another action catches it so that a failed delivery never ends that action.
#include <stdexcept>
#include <string>

namespace quill {

class Stop : public std::runtime_error {
public:
    explicit Stop(const std::string& message) : std::runtime_error(message) {}
};

[[noreturn]] inline void stop(const std::string& message) { throw Stop(message); }

}  // namespace quill
