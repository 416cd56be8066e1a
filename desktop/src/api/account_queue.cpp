/*
 * A single worker thread, detached and started lazily, drains a mutex-guarded FIFO of callbacks.
 * run_in_account_queue appends and starts the thread on the first push. serve takes one item at a
 * time and runs it with the lock released, so callers can keep queueing while work runs.
 * Exceptions thrown by the work are logged and swallowed, so one failed command does not stop the
 * thread.
 */
#include "desktop/src/api/account_queue.hpp"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"

namespace zarvel::api {

namespace {

struct Queue {
    std::mutex mutex;
    std::condition_variable cv;
    std::deque<std::function<void()>> work;
    bool started = false;
};

Queue& queue() {
    static auto* q = new Queue();  // lives until the process ends, like its thread
    return *q;
}

void serve() {
    set_current_thread_name("zarvel-account");
    Queue& q = queue();
    std::unique_lock lock(q.mutex);
    for (;;) {
        q.cv.wait(lock, [&] { return !q.work.empty(); });
        auto next = std::move(q.work.front());
        q.work.pop_front();
        // Unlocking before running lets new work be queued meanwhile, and lets work that itself
        // calls run_in_account_queue proceed without deadlocking on the mutex.
        lock.unlock();
        try {
            next();
        } catch (const std::exception& e) {
            diag("api", std::string("an account command failed: ") + e.what());
        } catch (...) {
            diag("api", "an account command failed");
        }
        // Drops the callable and its captures before retaking the lock, so their destructors run
        // outside it.
        next = nullptr;
        lock.lock();
    }
}

}  // namespace

void run_in_account_queue(std::function<void()> work) {
    Queue& q = queue();
    std::lock_guard lock(q.mutex);
    q.work.push_back(std::move(work));
    // The flag is read and set under the mutex, so exactly one thread is ever created.
    if (!q.started) {
        q.started = true;
        std::thread(serve).detach();
    }
    q.cv.notify_one();
}

}  // namespace zarvel::api
