/*
 * Implements the native RTC commands on top of the transport registry. Creating an offer or answer
 * builds a peer connection, registers it, runs the SDP steps, then starts the video and audio
 * workers and returns the transport's info. Once a transport is registered, any failing step goes
 * through or_discard, which removes it before the command rejects. The other commands look a
 * transport up by id. Closing removes it from the registry and sets its closed flag, which the
 * worker loops poll, before closing the peer connection.
 */
#include "desktop/src/native_webrtc/commands.hpp"

#include <cmath>

#include "desktop/src/native_webrtc/relay.hpp"
#include "desktop/src/native_webrtc/sdp_check.hpp"
#include "desktop/src/native_webrtc/setup.hpp"

namespace zarvel::native_webrtc {

namespace {

// Steps after registration: a failure discards the transport before the command rejects.
template <class T>
Result<T> or_discard(Result<T> r, const TransportPtr& transport, std::string_view prefix) {
    // A success passes through unchanged; a failure discards the transport and prefixes the
    // message, e.g. "Unable to create native RTC offer: " followed by the peer's text.
    if (r) return r;
    discard_failed_native_transport(transport);
    return fail(std::string(prefix) + r.error());
}

Status or_discard(Status s, const TransportPtr& transport, std::string_view prefix) {
    if (s) return s;
    discard_failed_native_transport(transport);
    return fail(std::string(prefix) + s.error());
}

}  // namespace

Result<Json> native_rtc_create_offer(ZarvelNativeRtcCreateRequest request) {
    auto built = create_native_peer_connection(std::move(request));
    if (!built) return fail(built.error());
    TransportPtr transport = *built;
    // A failed registration returns the registry's text without a prefix and without discarding.
    if (auto s = store_native_transport(transport); !s) return fail(s.error());
    auto& peer = *transport->peer_connection;
    auto offer = or_discard(peer.create_offer(), transport, "Unable to create native RTC offer: ");
    if (!offer) return fail(offer.error());
    if (auto s = or_discard(peer.set_local_description(*offer), transport, "Unable to set native RTC local offer: "); !s)
        return fail(s.error());
    // Workers start only once the local description is set, so no step after this can discard the
    // transport.
    start_native_video_worker(transport);
    start_native_audio_worker(transport);
    return native_transport_info(*transport, *offer);
}

Result<Json> native_rtc_create_answer(ZarvelNativeRtcAnswerRequest request) {
    // The remote description is parsed first, so a malformed one is rejected before any peer
    // connection is built or registered.
    auto remote = parse_native_description(std::move(request.remote_description));
    if (!remote) return fail(remote.error());
    auto built = create_native_peer_connection(std::move(request.create));
    if (!built) return fail(built.error());
    TransportPtr transport = *built;
    if (auto s = store_native_transport(transport); !s) return fail(s.error());
    auto& peer = *transport->peer_connection;
    if (auto s = or_discard(peer.set_remote_description(*remote), transport, "Unable to set native RTC remote offer: ");
        !s)
        return fail(s.error());
    auto answer = or_discard(peer.create_answer(), transport, "Unable to create native RTC answer: ");
    if (!answer) return fail(answer.error());
    if (auto s = or_discard(peer.set_local_description(*answer), transport, "Unable to set native RTC local answer: ");
        !s)
        return fail(s.error());
    start_native_video_worker(transport);
    start_native_audio_worker(transport);
    return native_transport_info(*transport, *answer);
}

Status native_rtc_set_remote_description(const std::string& transport_id, ZarvelNativeRtcDescription description) {
    auto transport = lookup_native_transport(transport_id);
    if (!transport) return fail(transport.error());
    auto remote = parse_native_description(std::move(description));
    if (!remote) return fail(remote.error());
    // A failure here leaves the transport registered.
    if (auto s = (*transport)->peer_connection->set_remote_description(*remote); !s)
        return fail("Unable to set native RTC remote description: " + s.error());
    return {};
}

Status native_rtc_close(const std::string& transport_id) {
    auto removed = remove_native_transport(transport_id);
    if (!removed) return fail(removed.error());
    // An empty result means no transport has that id, and closing it counts as success.
    if (!*removed) return {};
    TransportPtr transport = std::move(*removed);
    // The flag is set before the peer closes so the audio loop stops at its next check, which
    // comes within about 100 ms.
    transport->closed.store(true);
    if (auto s = transport->peer_connection->close(); !s)
        return fail("Unable to close native RTC peer connection: " + s.error());
    return {};
}

Result<Json> native_rtc_drain_ice(const std::string& transport_id) {
    auto transport = lookup_native_transport(transport_id);
    if (!transport) return fail(transport.error());
    std::vector<IceCandidate> taken;
    {
        auto queue = (*transport)->local_candidates->lock();
        if (!queue) return fail("Unable to drain native RTC ICE candidates: " + std::string(kPoisonedLock));
        // At most kLocalCandidateLimit candidates are taken per call, oldest first; the rest wait
        // for the next drain. The lock is released before the JSON is built.
        const std::size_t n = std::min<std::size_t>((*queue)->size(), kLocalCandidateLimit);
        taken.reserve(n);
        for (std::size_t i = 0; i < n; ++i) {
            taken.push_back(std::move((*queue)->front()));
            (*queue)->pop_front();
        }
    }
    Json out = Json::array();
    for (const auto& c : taken) out.push_back(candidate_json(c));
    return out;
}

Status native_rtc_add_ice_candidate(const std::string& transport_id, ZarvelNativeRtcIceCandidate candidate) {
    auto transport = lookup_native_transport(transport_id);
    if (!transport) return fail(transport.error());
    std::string_view attribute = candidate.candidate;
    // Strips the 10-character "candidate:" prefix, so "candidate:1 1 UDP ..." is passed on as "1 1
    // UDP ...".
    if (attribute.starts_with("candidate:")) attribute.remove_prefix(10);
    if (auto s = (*transport)->peer_connection->add_ice_candidate(attribute, candidate.sdp_mline_index); !s)
        return fail("Unable to add native RTC ICE candidate: " + s.error());
    return {};
}

Json native_transport_snapshot(NativeRtcTransport& t) {
    NativeRtcTransportStats s;
    // If a lock cannot be taken, default stats and the state "unknown" are reported instead of
    // failing.
    if (auto guard = t.stats.lock()) s = **guard;
    std::string state = "unknown";
    if (auto guard = t.state->lock()) state = **guard;
    // An absent optional becomes JSON null.
    auto opt = [](const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); };
    Json j = Json::object();
    j["transportId"] = t.transport_id;
    j["callId"] = t.call_id;
    j["sourceId"] = opt(t.source_id);
    j["kind"] = opt(t.kind);
    j["state"] = state;
    j["audioEnabled"] = t.audio_enabled;
    j["audioBitrate"] = t.audio_bitrate;
    j["audioEncodedFrames"] = s.audio_encoded_frames;
    j["audioDroppedFrames"] = s.audio_dropped_frames;
    j["lastAudioEncodeMs"] = s.last_audio_encode_ms;
    j["lastAudioFrameAtMs"] = s.last_audio_frame_at_ms;
    // A NaN or infinite level is reported as null, since JSON has no such numbers.
    j["lastAudioLevel"] = std::isfinite(s.last_audio_level) ? Json(s.last_audio_level) : Json(nullptr);
    j["frameRate"] = t.frame_rate;
    j["bitrate"] = t.bitrate;
    j["encodedFrames"] = s.encoded_frames;
    j["droppedFrames"] = s.dropped_frames;
    j["blankFrames"] = s.blank_frames;
    j["missedDeadlines"] = s.missed_deadlines;
    j["lastEncodeMs"] = s.last_encode_ms;
    j["lastCaptureMs"] = s.last_capture_ms;
    j["lastFrameAtMs"] = s.last_frame_at_ms;
    j["lastError"] = opt(s.last_error);
    j["running"] = !t.closed.load();
    // Always null here; native_rtc_stats fills it when round-trip times are available.
    j["rttMs"] = nullptr;
    return j;
}

Result<Json> native_rtc_stats(const std::string& transport_id) {
    auto transport = lookup_native_transport(transport_id);
    if (!transport) return fail(transport.error());
    Json j = native_transport_snapshot(**transport);
    // rttMs stays null unless the peer reports times and round_trip_ms derives a value from them.
    if (auto times = (*transport)->peer_connection->round_trip_times())
        if (auto rtt = round_trip_ms(*times)) j["rttMs"] = *rtt;
    return j;
}

Result<Json> native_rtc_status() {
    // The count is the only step that can fail; every other field is fixed text or a constant.
    auto count = count_native_transports("Unable to read Zarvel native RTC registry: ");
    if (!count) return fail(count.error());
    Json j = Json::object();
    j["available"] = true;
    j["transportEngine"] = "GStreamer webrtcbin peer connection (send-only, TURN relays only, DTLS-SRTP)";
    j["videoEncoder"] = "Windows WGC native capture + Media Foundation H.264 (low-latency CBR, GPU scale/convert)";
    j["audioEncoder"] =
        "Microphone capture through the audio device layer, RNNoise-style noise suppression and libopus over RTP";
    j["rtpVideoTrack"] = true;
    j["rtpAudioTrack"] = true;
    j["activeTransports"] = static_cast<std::uint64_t>(*count);
    Json notes = Json::array();
    notes.push_back(
        "The native side owns SDP, ICE, the H.264 screen samples, the Opus microphone samples and the RTP writes.");
    notes.push_back(
        "On Windows, the video producer now tries Windows Graphics Capture / DXGI first and keeps only the newest "
        "frame for the RTP encoder.");
    notes.push_back(
        "The screen-share encoder now tries Media Foundation H.264 samples before falling back to a second H.264 "
        "encoder.");
    j["notes"] = std::move(notes);
    return j;
}

}  // namespace zarvel::native_webrtc
