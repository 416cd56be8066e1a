/*
 * Keeps one process-wide Runtime, made on first use under a mutex: an io_context served by its own
 * worker threads, plus a separate thread pool for blocking work. Every public function reaches it
 * through get().
 */
#include "common/runtime_asio.hpp"

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/thread.hpp"

namespace zarvel::runtime {

namespace {

struct Runtime {
    asio::io_context io;
    // Keeps io.run() from returning while the queue is empty, so the workers wait for posted
    // tasks.
    asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
    // hardware_concurrency may report 0; the floors then give 4 pool threads and 2 io workers, and
    // on 8 cores 16 and 8.
    asio::thread_pool blocking{std::max(4u, std::thread::hardware_concurrency() * 2)};
    std::vector<std::thread> workers;

    Runtime() {
        const unsigned n = std::max(2u, std::thread::hardware_concurrency());
        for (unsigned i = 0; i < n; ++i) {
            workers.emplace_back([this] {
                set_current_thread_name("zarvel-runtime");
                io.run();
            });
        }
    }
    void stop() {
        work.reset();
        io.stop();
        for (auto& t : workers)
            if (t.joinable()) t.join();
        blocking.stop();
        blocking.join();
    }
};

std::mutex g_mutex;
Runtime* g_runtime = nullptr;

Runtime& get() {
    std::lock_guard l(g_mutex);
    if (!g_runtime) g_runtime = new Runtime();  // lives until stop_runtime() or the process ends
    return *g_runtime;
}

}  // namespace

asio::io_context& io() { return get().io; }
asio::thread_pool& blocking_pool() { return get().blocking; }

void post_blocking(std::function<void()> fn) { asio::post(get().blocking, std::move(fn)); }
void post_task(std::function<void()> fn) { asio::post(get().io, std::move(fn)); }

void stop_runtime() {
    Runtime* r = nullptr;
    {
        std::lock_guard l(g_mutex);
        r = g_runtime;
    }
    // stop runs outside the lock, so a worker that calls io() while it is being joined does not
    // wait on g_mutex forever.
    if (r) r->stop();
}

}  // namespace zarvel::runtime
