/*
 * Builds a native transport around a peer from peer_factory and supplies the handlers the peer
 * calls back. create_native_peer_connection runs the installed share source check when video is
 * requested. It then builds the ICE configuration, attaches video and audio tracks and fills the
 * transport from the normalised request; it does not enter the transport in the registry. The
 * state handler later removes a failed or closed transport from the registry by id.
 * discard_failed_native_transport tears a transport down when its offer or answer fails.
 */
#include "desktop/src/native_webrtc/setup.hpp"

#include <atomic>

#include "common/runtime.hpp"
#include "common/uuid.hpp"
#include "desktop/src/native_webrtc/relay.hpp"

namespace zarvel::native_webrtc {

namespace {
// Null means no check is installed. The atomic lets the check be installed while requests are
// created on other threads.
std::atomic<ShareSourceCheck> g_source_check{nullptr};
}

void set_share_source_check(ShareSourceCheck check) {
    g_source_check.store(check);
}

void native_rtc_ice_candidate_found(CandidateQueue& queue, std::optional<std::string> attribute) {
    if (!attribute) return;  // gathering complete: no end marker is queued
    // The front end's record carries the attribute prefixed with "candidate:", an empty-string
    // sdp_mid, m-line index 0 and no username fragment.
    IceCandidate record{"candidate:" + *attribute, std::string(), std::uint16_t{0}, std::nullopt};
    auto guard = queue.lock();
    // A poisoned queue drops the candidate without a report.
    if (!guard) return;
    // The queue keeps at most 64 candidates; the 65th pushes out the oldest.
    if ((*guard)->size() >= kLocalCandidateLimit) (*guard)->pop_front();
    (*guard)->push_back(std::move(record));
}

void native_rtc_state_changed(const std::string& transport_id, StateCell& state, PeerState new_state) {
    // The state text is updated first, for every state, even when the transport is then torn down.
    if (auto guard = state.lock()) **guard = std::string(native_state_text(new_state));
    if (new_state != PeerState::failed && new_state != PeerState::closed) return;
    // Removal by id means only the first failed or closed report finds the transport. Later
    // reports, or one for a transport never stored, return here.
    TransportPtr transport = take_native_transport_quietly(transport_id);
    if (!transport) return;
    // Marking closed first stops the video worker and the feedback handler before the connection
    // itself closes.
    transport->closed.store(true);
    // Never from the stack's own thread: the close waits for it.
    runtime::post_blocking([transport = std::move(transport)] {
        if (transport->peer_connection) (void)transport->peer_connection->close();
    });
}

void native_rtc_video_feedback(NativeRtcTransport& transport, const VideoFeedback& feedback) {
    if (feedback.keyframe) transport.keyframe_requested.store(true);
    if (feedback.remb_bitrate)
        if (auto target = remb_target(transport.bitrate, *feedback.remb_bitrate)) transport.current_bitrate.store(*target);
}

Result<TransportPtr> create_native_peer_connection(ZarvelNativeRtcCreateRequest request) {
    // Video is sent only when both source_id and kind are present. Audio is decided separately, by
    // the normalised request.
    const bool video = request.source_id && request.kind;
    if (video) {
        // The check is loaded once per request; with none installed, every source and kind pass.
        if (auto check = g_source_check.load())
            if (auto s = check(*request.source_id, *request.kind); !s) return fail(s.error());
    }
    auto relays = native_ice_configuration(request.ice_servers);
    if (!relays) return fail(relays.error());

    auto transport = std::make_shared<NativeRtcTransport>();
    const NormalisedRequest n = normalise_request(request);
    transport->transport_id = new_uuid_v4().to_string();

    PeerHandlers handlers;
    // The handlers capture the shared candidate queue and state cell, not the transport, so the
    // peer holding them does not keep the transport alive.
    handlers.candidate = [queue = transport->local_candidates](std::optional<std::string> attribute) {
        native_rtc_ice_candidate_found(*queue, std::move(attribute));
    };
    handlers.state = [id = transport->transport_id, cell = transport->state](PeerState s) {
        native_rtc_state_changed(id, *cell, s);
    };
    // The peer belongs to the transport: its feedback handler must not keep the transport alive.
    handlers.video_feedback = [weak = std::weak_ptr<NativeRtcTransport>(transport)](const VideoFeedback& f) {
        if (auto t = weak.lock(); t && !t->closed.load()) native_rtc_video_feedback(*t, f);
    };
    auto peer = peer_factory()(PeerOptions{std::move(*relays)}, std::move(handlers));
    // Nothing needs undoing on this failure, because the transport was not stored anywhere.
    if (!peer) return fail("Unable to create native RTC peer connection: " + peer.error());

    if (video) {
        auto track = (*peer)->add_track(TrackKind::video);
        if (!track) {
            (void)(*peer)->close();
            return fail("Unable to attach native RTC video track: " + track.error());
        }
        transport->video_track = *track;
    }
    if (n.audio_enabled) {
        auto track = (*peer)->add_track(TrackKind::audio);
        if (!track) {
            (void)(*peer)->close();
            return fail("Unable to attach native RTC audio track: " + track.error());
        }
        transport->audio_track = *track;
    }

    // Request fields are moved into the transport only after every step that can fail has passed.
    transport->call_id = std::move(request.call_id);
    transport->source_id = std::move(request.source_id);
    transport->kind = std::move(request.kind);
    transport->audio_device_id = std::move(request.audio_device_id);
    transport->peer_connection = std::move(*peer);
    transport->started_at_ms = unix_time_millis();
    transport->audio_bitrate = n.audio_bitrate;
    transport->max_width = n.max_width;
    transport->max_height = n.max_height;
    transport->bitrate = n.bitrate;
    // current_bitrate starts at the configured bitrate, and receiver feedback may later replace it
    // through remb_target.
    transport->current_bitrate.store(n.bitrate);
    transport->audio_enabled = n.audio_enabled;
    transport->frame_rate = n.frame_rate;
    transport->muted.store(n.muted);
    return transport;
}

void discard_failed_native_transport(const TransportPtr& transport) {
    // closed is set before removal so anything still holding the pointer sees the transport as
    // ended. A missing registry entry is not treated as an error here.
    transport->closed.store(true);
    (void)remove_native_transport(transport->transport_id);
    if (transport->peer_connection) (void)transport->peer_connection->close();
}

}  // namespace zarvel::native_webrtc
