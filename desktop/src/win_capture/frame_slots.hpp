#pragma once
// The two hand-over points between a capture thread and an encoding thread. Each keeps only the newest
// frame: a frame not taken before the next one arrives is replaced, never queued.
//
// - `NativeVideoFrameSlot`: the native video path of a transport (capture worker → video worker).
// - `LatestFrameSlot`: the clip recorder (clip capture thread → clip video thread), with time stamps in
//   microseconds since the recorder's reference instant.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <optional>

#include "common/poison.hpp"
#include "common/result.hpp"
#include "desktop/src/win_capture/captured_frame.hpp"

namespace zarvel::win_capture {

// The text of a lock that a failed holder left poisoned.
inline constexpr const char* kPoisonedLock = "poisoned lock: another task failed inside";

// --- native video path ------------------------------------------------------------------------------

struct NativeVideoFrameEntry {
    CapturedFrame frame;
    bool blank = false;  // the capture worker always writes false
};

struct NativeVideoFrameSlotState {
    std::optional<NativeVideoFrameEntry> latest;
    bool closed = false;
};

struct NativeVideoFrameSlot {
    Poisonable<NativeVideoFrameSlotState> state;
    std::condition_variable ready;  // one wake per written entry, all at close
};

// Replaces the entry and wakes one waiter. Answers whether an unconsumed entry was replaced (its
// texture is released here; the writer counts it as a dropped frame), or the lock's text when the
// lock is poisoned.
Result<bool> write_native_video_frame(NativeVideoFrameSlot& slot, NativeVideoFrameEntry entry);

struct NativeVideoTake {
    std::optional<NativeVideoFrameEntry> entry;
    bool closed = false;  // the slot is closed (an entry may still come with it, taken first)
};
// Takes the entry out. On an empty open slot it waits up to `wait` (100 ms in the video worker) for
// one, and returns at once when the slot is closed or `transport_closed` is set. Fails with the lock's
// text when the lock is poisoned.
Result<NativeVideoTake> take_native_video_frame(NativeVideoFrameSlot& slot, const std::atomic<bool>& transport_closed,
                                                std::chrono::milliseconds wait = std::chrono::milliseconds(100));

// Marks the slot closed and wakes every waiter; a poisoned lock, or a closed slot, is left as it is.
void close_native_video_frame_slot(NativeVideoFrameSlot& slot);

// --- clip recorder ----------------------------------------------------------------------------------

struct LatestClipFrame {
    FrameTexture texture;
    std::uint64_t timestamp_us = 0;
};

struct LatestFrameSlot {
    Poisonable<std::optional<LatestClipFrame>> entry;
    std::condition_variable ready;  // one wake per stored frame, all when the capture thread ends
};

// The clip frame sink: the frame becomes the entry with its time since `reference` (whole seconds
// x 1,000,000 + sub-second ns / 1,000), replacing an untaken one. A poisoned lock drops the frame.
void store_latest_clip_frame(LatestFrameSlot& slot, std::chrono::steady_clock::time_point reference,
                             CapturedFrame frame);

// The clip video thread's take: waits up to `wait` (250 ms) for an entry unless `stop` is set, and
// takes it out. Nothing when none came (or the lock is poisoned).
std::optional<LatestClipFrame> take_latest_clip_frame(LatestFrameSlot& slot, const std::atomic<bool>& stop,
                                                      std::chrono::milliseconds wait = std::chrono::milliseconds(250));

// Wakes every waiter of the clip slot (the capture thread's last act, after setting the stop flag).
void wake_latest_frame_slot(LatestFrameSlot& slot);

}  // namespace zarvel::win_capture
