#pragma once
// Building a transport from a create request: the relay-only peer connection, its tracks, the
// handlers that follow its state and collect local candidates, the receiver feedback for the video
// sender; and the tear-down of a transport whose offer or answer failed.
#include <optional>
#include <string>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/records.hpp"
#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {

// Blocks on the stack; call it off the runtime's threads.
Result<TransportPtr> create_native_peer_connection(ZarvelNativeRtcCreateRequest request);

// The tear-down after a failed offer or answer: closed, out of the registry, connection closed.
void discard_failed_native_transport(const TransportPtr& transport);

// The handlers the peer connection calls (exposed for tests).
void native_rtc_ice_candidate_found(CandidateQueue& queue, std::optional<std::string> attribute);
void native_rtc_state_changed(const std::string& transport_id, StateCell& state, PeerState new_state);
void native_rtc_video_feedback(NativeRtcTransport& transport, const VideoFeedback& feedback);

// The share source check made when a request names both a source and a kind; the screen-capture
// area puts its parser in place. Without one every pair is taken.
using ShareSourceCheck = Status (*)(const std::string& source_id, const std::string& kind);
void set_share_source_check(ShareSourceCheck check);

}  // namespace zarvel::native_webrtc
