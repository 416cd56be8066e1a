#pragma once
// The native RTC transport record: one send-only peer connection held for the front end, with its
// local candidate queue, state text, statistics block, preview store and live microphone tuning; the
// process-wide registry of transports by id; and the recorders through which workers report.
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/poison.hpp"
#include "common/result.hpp"
#include "desktop/src/native_webrtc/peer.hpp"

namespace zarvel::native_webrtc {

inline constexpr std::string_view kPoisonedLock = "poisoned lock: another task failed inside";
inline constexpr std::size_t kLocalCandidateLimit = 64;
inline constexpr std::size_t kPreviewChunkLimit = 90;

// Unix time in whole milliseconds; 0 before 1970.
std::uint64_t unix_time_millis();

// One ICE candidate as the front end sees it.
struct IceCandidate {
    std::string candidate;
    std::optional<std::string> sdp_mid;
    std::optional<std::uint16_t> sdp_mline_index;
    std::optional<std::string> username_fragment;
    friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct NativeRtcTransportStats {
    std::optional<std::string> last_error;
    std::uint64_t encoded_frames = 0;
    std::uint64_t dropped_frames = 0;
    std::uint64_t blank_frames = 0;
    std::uint64_t missed_deadlines = 0;
    std::uint64_t last_encode_ms = 0;
    std::uint64_t last_capture_ms = 0;
    std::uint64_t last_frame_at_ms = 0;
    std::uint64_t audio_encoded_frames = 0;
    std::uint64_t audio_dropped_frames = 0;
    std::uint64_t last_audio_encode_ms = 0;
    std::uint64_t last_audio_frame_at_ms = 0;
    float last_audio_level = 0.0f;
};

struct NativePreviewChunk {
    std::vector<std::uint8_t> bytes;  // one H.264 access unit, Annex B
    std::uint64_t sequence = 0;
    bool keyframe = false;
};

struct FrameSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct NativePreviewStore {
    Poisonable<std::deque<NativePreviewChunk>> chunks;
    std::atomic<std::uint64_t> next_sequence{1};
    std::atomic<std::uint64_t> last_poll_ms{0};
    Poisonable<FrameSize> frame_size;
    std::atomic<bool> keyframe_requested{false};
};

using CandidateQueue = Poisonable<std::deque<IceCandidate>>;
using StateCell = Poisonable<std::string>;

struct NativeRtcTransport {
    std::string transport_id;
    std::string call_id;
    std::optional<std::string> source_id;
    std::optional<std::string> kind;
    std::optional<std::string> audio_device_id;
    std::shared_ptr<Peer> peer_connection;
    std::shared_ptr<CandidateQueue> local_candidates = std::make_shared<CandidateQueue>();
    std::shared_ptr<StateCell> state = std::make_shared<StateCell>(std::string("new"));
    std::uint64_t started_at_ms = 0;
    std::shared_ptr<SampleTrack> video_track;
    std::shared_ptr<SampleTrack> audio_track;
    Poisonable<NativeRtcTransportStats> stats;
    NativePreviewStore preview;
    std::uint32_t audio_bitrate = 42000;
    std::uint32_t max_width = 1280;
    std::uint32_t max_height = 720;
    std::uint32_t bitrate = 3000000;
    std::atomic<std::uint32_t> gain_milli{1000};
    std::atomic<std::int32_t> sensitivity_decibels_x10{-550};
    std::atomic<std::uint32_t> current_bitrate{3000000};
    bool audio_enabled = false;
    std::uint8_t frame_rate = 30;
    std::atomic<bool> closed{false};
    std::atomic<bool> muted{false};
    std::atomic<bool> auto_sensitivity{true};
    std::atomic<bool> noise_suppression{true};
    std::atomic<bool> keyframe_requested{false};
};

using TransportPtr = std::shared_ptr<NativeRtcTransport>;

// --- registry ------------------------------------------------------------------------------------

Result<TransportPtr> lookup_native_transport(std::string_view transport_id);
Status store_native_transport(TransportPtr transport);
Result<TransportPtr> remove_native_transport(std::string_view transport_id);  // nullptr when absent

// The state handler's removal: the entry, or nullptr when absent or the lock is poisoned.
TransportPtr take_native_transport_quietly(std::string_view transport_id);
// Number of entries (closed ones included); an error sentence when the lock is poisoned.
Result<std::size_t> count_native_transports(std::string_view poisoned_prefix);
// The transport for a call id: the first open one with a video track, else the first one met.
// nullptr when none; nothing (an error) when the lock is poisoned.
std::optional<TransportPtr> find_native_transport_for_call(std::string_view call_id);

// How a pruned transport's connection is closed; the default posts the close to the blocking pool.
// Tests replace it to see the calls.
void set_pruned_transport_closer(void (*closer)(TransportPtr));

// For tests: empties the registry; poisons its lock.
void reset_native_registry_for_tests();
void poison_native_registry_for_tests();

// --- recorders -----------------------------------------------------------------------------------

void record_native_transport_error(NativeRtcTransport& transport, std::string message);
void record_native_video_drop(NativeRtcTransport& transport, std::optional<std::string> message);
// Adds one to audio_dropped_frames and enters the message as the last error.
void record_native_audio_error(NativeRtcTransport& transport, std::string message);

inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > UINT64_MAX - b ? UINT64_MAX : a + b;
}

}  // namespace zarvel::native_webrtc
