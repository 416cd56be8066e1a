/*
 * Both slots work the same way. A writer swaps its entry into the lock-guarded state with
 * std::exchange and wakes one waiter. A taker waits on the condition variable, against a deadline
 * fixed before its loop, until an entry arrives, a close or stop flag is seen, or time runs out,
 * and then swaps nullopt in. Close and wake notify every waiter. A poisoned lock makes the native
 * calls fail with kPoisonedLock, while the clip calls return or drop quietly.
 */
#include "desktop/src/win_capture/frame_slots.hpp"

#include <utility>

namespace zarvel::win_capture {

Result<bool> write_native_video_frame(NativeVideoFrameSlot& slot, NativeVideoFrameEntry entry) {
    // Declared outside the locked block so that the old entry, and the ring buffer reference it
    // may hold, is destroyed only after the guard is released.
    std::optional<NativeVideoFrameEntry> replaced;
    {
        auto guard = slot.state.lock();
        if (!guard) return fail(kPoisonedLock);
        replaced = std::exchange((*guard)->latest, std::move(entry));
        slot.ready.notify_one();
    }
    // The replaced entry's texture goes with it, outside the lock.
    return replaced.has_value();
}

Result<NativeVideoTake> take_native_video_frame(NativeVideoFrameSlot& slot, const std::atomic<bool>& transport_closed,
                                                std::chrono::milliseconds wait) {
    auto guard = slot.state.lock();
    if (!guard) return fail(kPoisonedLock);
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The loop re-checks after each wake, so spurious wakeups are absorbed, and the absolute
    // deadline keeps repeated wakes from lengthening the total wait. On timeout the slot may still
    // be empty, and the take then returns no entry.
    while (!(*guard)->latest && !(*guard)->closed && !transport_closed.load()) {
        if (slot.ready.wait_until(guard->native(), deadline) == std::cv_status::timeout) break;
    }
    NativeVideoTake out;
    out.entry = std::exchange((*guard)->latest, std::nullopt);
    // Closed is reported even when an entry comes out with it, so the caller learns both from one
    // take.
    out.closed = (*guard)->closed;
    return out;
}

void close_native_video_frame_slot(NativeVideoFrameSlot& slot) {
    auto guard = slot.state.lock();
    if (!guard) return;
    (*guard)->closed = true;
    slot.ready.notify_all();
}

void store_latest_clip_frame(LatestFrameSlot& slot, std::chrono::steady_clock::time_point reference,
                             CapturedFrame frame) {
    const auto elapsed = std::chrono::steady_clock::now() - reference;
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    const auto sub_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed - seconds);
    // Example: 2.5000015 s after `reference` gives seconds = 2 and sub_ns = 500,001,500, so the
    // timestamp is 2 × 1,000,000 + 500,001 = 2,500,001 µs. A negative whole-second count gives 0.
    const std::uint64_t timestamp = seconds.count() < 0 ? 0
                                                        : static_cast<std::uint64_t>(seconds.count()) * 1'000'000u +
                                                              static_cast<std::uint64_t>(sub_ns.count()) / 1'000u;
    std::optional<LatestClipFrame> replaced;
    {
        auto guard = slot.entry.lock();
        if (!guard) return;  // the frame (and its texture) is dropped
        replaced = std::exchange(**guard, LatestClipFrame{std::move(frame.texture), timestamp});
        slot.ready.notify_one();
    }
}

std::optional<LatestClipFrame> take_latest_clip_frame(LatestFrameSlot& slot, const std::atomic<bool>& stop,
                                                      std::chrono::milliseconds wait) {
    auto guard = slot.entry.lock();
    if (!guard) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + wait;
    // The stop flag is read only when the loop runs. Whoever sets it must therefore notify the
    // slot, as wake_latest_frame_slot does, or the taker sleeps until the deadline.
    while (!**guard && !stop.load()) {
        if (slot.ready.wait_until(guard->native(), deadline) == std::cv_status::timeout) break;
    }
    return std::exchange(**guard, std::nullopt);
}

void wake_latest_frame_slot(LatestFrameSlot& slot) {
    // Taking the lock first makes the wake reach a waiter that has checked the flag but not slept yet.
    { auto guard = slot.entry.lock(); }
    slot.ready.notify_all();
}

}  // namespace zarvel::win_capture
