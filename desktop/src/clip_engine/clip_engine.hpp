#pragma once
// The clip replay engine: the latest stretch of the screen, encoded as H.264, and of the speaker
// sound, kept in memory in one ring so that a clip can be saved after the fact. No codec, display or
// sound-server header here.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/poison.hpp"
#include "common/result.hpp"

namespace zarvel::clip_engine {

struct ClipEngineSettings {
    std::string source_id;       // screen:<n>
    std::uint32_t seconds = 0;   // replay window
    std::uint32_t width = 0;     // the box the encoded picture must fit in
    std::uint32_t height = 0;
    std::uint32_t bitrate = 0;   // bit/s
    bool audio = false;          // record the speakers as well
    std::uint8_t fps = 0;
};

// One encoded picture: length-prefixed NAL units (4-byte big-endian lengths), never SPS, PPS or
// access unit delimiters.
struct ClipVideoSample {
    std::shared_ptr<const std::vector<std::uint8_t>> data;
    std::int64_t micros = 0;  // engine time of the capture
    bool keyframe = false;
};

// Interleaved stereo (left, right), 16-bit.
struct ClipAudioBlock {
    std::vector<std::int16_t> samples;
    std::int64_t micros = 0;  // engine time of the first sample frame
};

struct ClipRing {
    std::deque<ClipVideoSample> video;  // oldest first; starts with a key frame when not empty
    std::deque<ClipAudioBlock> audio;
    std::vector<std::uint8_t> sps;      // latest, without start code or length
    std::vector<std::uint8_t> pps;
    std::optional<std::string> failure;
    std::uint64_t video_bytes = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::uint32_t sample_rate = 0;      // 44100 or 48000; 0: no sound
};

using SharedRing = std::shared_ptr<Poisonable<ClipRing>>;
using StopFlag = std::shared_ptr<std::atomic<bool>>;

// A long recording running from an engine (its thread side lives with the clip saving code). A handle
// dropped without joining lets its thread go on by itself.
struct RecordingHandle {
    RecordingHandle() = default;
    RecordingHandle(std::thread t, StopFlag s, std::chrono::steady_clock::time_point at)
        : thread(std::move(t)), stop(std::move(s)), started(at) {}
    RecordingHandle(RecordingHandle&&) noexcept = default;
    RecordingHandle& operator=(RecordingHandle&& other) noexcept {
        if (this != &other) {
            if (thread.joinable()) thread.detach();
            thread = std::move(other.thread);
            stop = std::move(other.stop);
            started = other.started;
        }
        return *this;
    }
    ~RecordingHandle() {
        if (thread.joinable()) thread.detach();
    }

    std::thread thread;
    StopFlag stop;
    std::chrono::steady_clock::time_point started;
};

class ClipEngine {
public:
    ClipEngine() = default;
    ClipEngine(ClipEngine&&) noexcept = default;
    ClipEngine& operator=(ClipEngine&& other) noexcept;
    // Released without stop_clip_engine: sets `stop` and lets the threads end by themselves.
    ~ClipEngine();

    ClipEngineSettings settings;
    std::vector<std::thread> threads;  // the video thread, then the audio thread
    std::chrono::steady_clock::time_point started;
    StopFlag stop;
    SharedRing ring;
    std::unique_ptr<Poisonable<std::optional<RecordingHandle>>> recording;

private:
    void release() noexcept;
};

// Microseconds since `started` (engine time).
std::int64_t engine_now_micros(std::chrono::steady_clock::time_point started);

Result<ClipEngine> create_clip_engine(ClipEngineSettings settings);
// Stops the long recording, the threads and the capture, and waits for them.
void stop_clip_engine(ClipEngine engine);
// A copy of the ring's failure; nothing when its lock is poisoned.
std::optional<std::string> clip_engine_failure(const ClipEngine& engine);
// Milliseconds from the oldest key frame in the ring to now; 0 when there is none.
std::uint64_t clip_engine_buffered_ms(const ClipEngine& engine);

}  // namespace zarvel::clip_engine
