/*
 * Starts one pthread with a chosen stack size, runs a function on it under an optional name, and
 * blocks until the thread ends.
 */
#include "common/stack_thread.hpp"

#include <pthread.h>

#include <cstring>
#include <string>

#include "common/thread.hpp"

namespace zarvel {

namespace {

struct StackThreadJob {
    std::string name;
    std::function<void()> fn;
};

void* stack_thread_main(void* arg) {
    auto* job = static_cast<StackThreadJob*>(arg);
    if (!job->name.empty()) set_current_thread_name(job->name);
    job->fn();
    return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, std::string_view name, std::function<void()> fn) {
    // job lives on the caller's stack; that is enough because pthread_join below waits for the
    // thread before job goes away.
    StackThreadJob job{std::string(name), std::move(fn)};
    pthread_attr_t attr;
    if (int rc = pthread_attr_init(&attr); rc != 0)
        return fail(std::string("couldn't start a thread: ") + std::strerror(rc));
    // A size the system refuses, such as one below its minimum, ends here without a thread being
    // started.
    int rc = pthread_attr_setstacksize(&attr, stack_bytes);
    pthread_t thread{};
    if (rc == 0) rc = pthread_create(&thread, &attr, &stack_thread_main, &job);
    pthread_attr_destroy(&attr);
    if (rc != 0) return fail(std::string("couldn't start a thread: ") + std::strerror(rc));
    pthread_join(thread, nullptr);
    return {};
}

}  // namespace zarvel
