#pragma once
// Runs one function on a new thread with a chosen stack size and waits for it to end.
#include <cstddef>
#include <functional>
#include <string_view>

#include "common/result.hpp"

namespace zarvel {

// Starts a thread with `stack_bytes` of stack (named `name`, cut to 15 bytes), runs fn on it and
// joins it. Fails only when the thread cannot be started; the error carries the system's text.
Status run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name, std::function<void()> fn);

}  // namespace zarvel
