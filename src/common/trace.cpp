/*
 * Decides from the environment, afresh at each call, whether diagnostic tracing is on.
 */
#include "common/trace.h"

#include "platform/env.h"
#include "platform/utf8.h"

namespace quill::trace {

bool enabled() {
    const auto value = platform::get_env("VEY_TRACE");
    if (!value || !utf8::is_valid(*value)) return false;
    return !value->empty() && *value != "0";
}

}  // namespace quill::trace
