#pragma once
// Our own peer interface over the WebRTC stack: a send-only peer connection with optional H.264 and
// Opus sample tracks. Every operation blocks its caller until the stack answered, so call them from
// the blocking pool or a worker thread, never from a handler the peer itself runs.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::native_webrtc {

enum class PeerState : std::uint8_t { unspecified, new_, connecting, connected, disconnected, failed, closed };

// "unspecified", "new", "connecting", "connected", "disconnected", "failed", "closed"
std::string_view native_state_text(PeerState state);

enum class SdpType : std::uint8_t { offer, answer, pranswer };
std::string_view sdp_type_text(SdpType type);

struct SessionDescription {
    SdpType type = SdpType::offer;
    std::string sdp;
};

// A relay the peer may use: one "turn:" URL with its user and credential.
struct TurnRelay {
    std::string url;
    std::string username;
    std::string credential;
};

// What the receiver asked for in its RTCP feedback.
struct VideoFeedback {
    bool keyframe = false;                // a picture loss indication or a full intra request
    std::optional<float> remb_bitrate;    // a receiver estimated maximum bitrate, bit/s
};

struct PeerHandlers {
    // A gathered local candidate, as its SDP attribute value (without "candidate:"), or nothing
    // when gathering completed.
    std::function<void(std::optional<std::string>)> candidate;
    // The connection state changed.
    std::function<void(PeerState)> state;
    // RTCP feedback about the video track arrived.
    std::function<void(const VideoFeedback&)> video_feedback;
};

// A local track that takes encoded media samples (H.264 access units or Opus packets).
class SampleTrack {
public:
    virtual ~SampleTrack() = default;
    virtual Status write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration) = 0;
};

struct PeerOptions {
    std::vector<TurnRelay> relays;
};

enum class TrackKind : std::uint8_t { video, audio };

class Peer {
public:
    virtual ~Peer() = default;
    // Adds the H.264 track `zarvel-screen` or the Opus track `zarvel-mic` (stream `zarvel-native`).
    virtual Result<std::shared_ptr<SampleTrack>> add_track(TrackKind kind) = 0;

    virtual Result<SessionDescription> create_offer() = 0;
    virtual Result<SessionDescription> create_answer() = 0;
    virtual Status set_local_description(const SessionDescription& description) = 0;
    virtual Status set_remote_description(const SessionDescription& description) = 0;
    // The candidate text with "candidate:" already removed; empty marks the end of candidates.
    virtual Status add_ice_candidate(std::string_view attribute, std::optional<std::uint16_t> mline) = 0;
    // Round-trip times in seconds the stack currently reports for the connection.
    virtual Result<std::vector<double>> round_trip_times() = 0;
    // Ends the connection; the peer's handlers are not called any more afterwards. Idempotent.
    virtual Status close() = 0;
};

// The WebRTC stack behind the interface (GStreamer webrtcbin).
Result<std::shared_ptr<Peer>> create_gst_peer(const PeerOptions& options, PeerHandlers handlers);

// What creates peers for new transports: the stack above unless a test put its own in place.
using PeerFactory = Result<std::shared_ptr<Peer>> (*)(const PeerOptions&, PeerHandlers);
void set_peer_factory(PeerFactory factory);  // nullptr restores the stack
PeerFactory peer_factory();

}  // namespace zarvel::native_webrtc
