#pragma once
// Running the real `quill` binary from end-to-end tests.
#include <string>
#include <utility>
#include <vector>

#include "common/registry.h"
#include "common/roost.h"
#include "support/run_process.h"
#include "support/temp_home.h"

namespace quill::test {

// `quill <args...>` with `input` on standard input and `env` added to the environment.
inline RunResult quill(std::vector<std::string> args, const std::string& input = {},
                       const std::vector<std::pair<std::string, std::string>>& env = {}) {
    args.insert(args.begin(), QUILL_BIN);
    return run(args, input, env);
}

// True while a listener is registered for `id`.
inline bool registered(const std::string& id) { return lookup_address(scratch_state(), id).has_value(); }

}  // namespace quill::test
