#pragma once
// Running the default GLib main context in a test until something has happened.
#include <glib.h>

#include <chrono>
#include <thread>

namespace zarvel::test {

// Iterates the default main context until done() or `guard` has passed (a hang guard, not a speed
// check); false on the guard. Sleeps a millisecond whenever nothing was ready.
template <class F>
bool pump_until(F done, std::chrono::seconds guard) {
    const auto deadline = std::chrono::steady_clock::now() + guard;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        if (!g_main_context_iteration(nullptr, FALSE)) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

}  // namespace zarvel::test
