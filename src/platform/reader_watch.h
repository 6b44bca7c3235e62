#pragma once
// Whether anyone still takes what this process hands on: the process that started
// it, and the reader of its standard output. A process that prints for a parent
// (the wrapper's inner poll) asks before it takes a message it would have to print.
#include <cstdint>

namespace quill::platform {

// The process that started this one, as seen at construction. `gone()` is true
// once that process has ended (or had already ended at construction, leaving this
// one to the system's reaper); where the system cannot tell, it stays false.
// Cheap enough to ask on every cycle of a loop.
class ParentWatch {
public:
    ParentWatch();
    ~ParentWatch();
    ParentWatch(const ParentWatch&) = delete;
    ParentWatch& operator=(const ParentWatch&) = delete;

    bool gone() const;

private:
    std::uint32_t parent_ = 0;
    std::intptr_t handle_ = 0;  // Windows: a handle on the parent, waited on without blocking
};

// True when standard output certainly has no reader any more (a pipe whose
// reading end is closed everywhere, or no standard output at all). False when it
// may still be read, including where the system cannot tell.
bool standard_output_gone();

}  // namespace quill::platform
