#pragma once
// The process-wide asynchronous runtime: an io_context run by worker threads, and a thread pool as
// the blocking pool. Created on first use; stop_runtime() ends both and joins their threads.
#include <functional>

#include "common/asio.hpp"

namespace zarvel::runtime {

asio::io_context& io();
asio::thread_pool& blocking_pool();

// Runs fn on the blocking pool.
void post_blocking(std::function<void()> fn);
// Runs fn on the asynchronous runtime.
void post_task(std::function<void()> fn);

// Stops the runtime and joins its threads; later calls to io()/blocking_pool() are not allowed.
void stop_runtime();

}  // namespace zarvel::runtime
