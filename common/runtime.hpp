#pragma once
// The process-wide asynchronous runtime: an io_context run by worker threads, and a thread pool as
// the blocking pool. Created on first use; stop_runtime() ends both and joins their threads.
// Callers that only hand work over need no Asio; common/runtime_asio.hpp gives the executors.
#include <functional>

namespace zarvel::runtime {

// Runs fn on the blocking pool.
void post_blocking(std::function<void()> fn);
// Runs fn on the asynchronous runtime.
void post_task(std::function<void()> fn);

// Stops the runtime and joins its threads; later calls to io()/blocking_pool() are not allowed.
void stop_runtime();

}  // namespace zarvel::runtime
