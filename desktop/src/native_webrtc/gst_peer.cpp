// The peer interface over GStreamer's webrtcbin: appsrc → payloader → webrtcbin per track, relay-only
// ICE through the request's TURN relays, max-bundle, NACK with RTX, and the checks webrtcbin leaves
// to its user: the remote DTLS certificate against the description's fingerprint, a connect time-out,
// liveness of a connected peer, and candidates only after a remote description.
#include <gst/app/gstappsrc.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/log.hpp"
#include "common/runtime_asio.hpp"
#include "desktop/src/native_webrtc/peer.hpp"
#include "desktop/src/native_webrtc/relay.hpp"
#include "desktop/src/native_webrtc/sdp_check.hpp"

namespace zarvel::native_webrtc {

namespace {

using namespace std::chrono_literals;

// The longest any webrtcbin promise (create-offer, create-answer, set-local-description,
// set-remote-description, get-stats) may keep the calling thread waiting. Past it,
// StackPromise::wait fails and the destructor interrupts the promise.
constexpr auto kStackAnswerLimit = 15s;
// watch compares against this once a second, and only while connected_once_ is still false, so the
// failure lands between 20 s and about 21 s after the later description.
constexpr auto kConnectLimit = 20s;   // from the moment both descriptions are applied
// ice_lost_at_ is cleared by any ICE state that is not lost, so only an unbroken loss counts.
constexpr auto kLivenessLimit = 10s;  // a connected peer whose ICE stays lost this long has failed

// The payload numbers are also written into the RTP caps strings in add_track (payload=102,
// payload=111); the payloader and the capsfilter must agree.
constexpr int kVideoPayload = 102;
constexpr int kAudioPayload = 111;

// Every diagnostic of this file goes out under the "native-rtc" tag.
void diag_rtc(std::string_view message) {
    diag("native-rtc", message);
}

// gst_init must run before any element is made. call_once makes concurrent first builds wait for a
// single initialisation.
void ensure_gst() {
    static std::once_flag once;
    std::call_once(once, [] { gst_init(nullptr, nullptr); });
}

// webrtcbin and the bus may hand over no GError, or one without a message; the caller's fallback
// text covers both cases.
std::string gerror_text(GError* error, std::string_view fallback) {
    return error && error->message ? std::string(error->message) : std::string(fallback);
}

// Waits for a promise of webrtcbin with a limit; the reply structure (owned by the promise) or an error.
class StackPromise {
public:
    // The change function may run on a webrtcbin thread. It sets done_ under mutex_ so that wait
    // sees it. The promise holds a raw this, so the destructor must settle the promise before the
    // object goes away.
    StackPromise() {
        promise_ = gst_promise_new_with_change_func(
            [](GstPromise*, gpointer data) {
                auto* self = static_cast<StackPromise*>(data);
                std::lock_guard lock(self->mutex_);
                self->done_ = true;
                self->cv_.notify_all();
            },
            this, nullptr);
    }
    // A promise still pending (timed out, or never waited on) is interrupted before this object's
    // reference is dropped, so the change function never runs on a freed StackPromise.
    ~StackPromise() {
        if (!wait_done()) gst_promise_interrupt(promise_);
        gst_promise_unref(promise_);
    }
    // Passed to g_signal_emit_by_name; the reference stays with this object.
    GstPromise* get() { return promise_; }
    // The reply, or nothing when the stack did not answer in time or gave no reply structure.
    Result<const GstStructure*> wait() {
        // gst_promise_wait has no time-out, so the condition variable bounds the wait instead.
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, kStackAnswerLimit, [this] { return done_; }))
            return fail("the WebRTC stack did not answer in time");
        // Once done_ is set the promise has settled, so gst_promise_wait returns at once; the lock
        // is not held across it.
        lock.unlock();
        // An interrupted or expired promise counts as a failure, as does one that did not reply.
        if (gst_promise_wait(promise_) != GST_PROMISE_RESULT_REPLIED) return fail("the WebRTC stack gave no answer");
        // The structure belongs to the promise: callers must read it before the StackPromise goes
        // out of scope.
        const GstStructure* reply = gst_promise_get_reply(promise_);
        // webrtcbin reports a refused operation as a reply holding an "error" field of GError
        // type.
        if (reply && gst_structure_has_field(reply, "error")) {
            GError* error = nullptr;
            gst_structure_get(reply, "error", G_TYPE_ERROR, &error, nullptr);
            std::string text = gerror_text(error, "the WebRTC stack refused the operation");
            if (error) g_error_free(error);
            return fail(text);
        }
        return reply;
    }

private:
    // Only the destructor asks this, to decide whether to interrupt.
    bool wait_done() {
        std::lock_guard lock(mutex_);
        return done_;
    }
    GstPromise* promise_ = nullptr;
    std::mutex mutex_;
    std::condition_variable cv_;
    // Written once, by the change function, and always under mutex_.
    bool done_ = false;
};

// SHA-256 of the DER inside a PEM certificate, as upper-case hex pairs joined by ':'.
std::optional<std::string> pem_fingerprint(std::string_view pem) {
    constexpr std::string_view kBegin = "-----BEGIN CERTIFICATE-----";
    constexpr std::string_view kEnd = "-----END CERTIFICATE-----";
    // Only the first BEGIN and END markers are used. Text outside them is ignored, so a chain
    // yields the fingerprint of its first certificate.
    const auto b = pem.find(kBegin);
    const auto e = pem.find(kEnd);
    if (b == std::string_view::npos || e == std::string_view::npos || e < b) return std::nullopt;
    std::string body;
    // Line breaks and spaces are removed so the base64 body decodes as one run.
    for (char c : pem.substr(b + kBegin.size(), e - b - kBegin.size()))
        if (c != '\n' && c != '\r' && c != ' ') body.push_back(c);
    auto der = base64_decode(body);
    if (!der) return std::nullopt;
    // The digest covers the DER bytes, not the PEM text.
    const auto digest = sha256(std::span<const std::uint8_t>(*der));
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    // Each byte becomes two upper-case hex digits, with ':' between bytes. For example, bytes 0xAB
    // 0x05 give "AB:05". This is the text compared with the result of sdp_fingerprint on connect.
    for (std::size_t i = 0; i < digest.size(); ++i) {
        if (i) out.push_back(':');
        out.push_back(kHex[digest[i] >> 4]);
        out.push_back(kHex[digest[i] & 15]);
    }
    return out;
}

PeerState from_stack(GstWebRTCPeerConnectionState s) {
    switch (s) {
        case GST_WEBRTC_PEER_CONNECTION_STATE_NEW:
            return PeerState::new_;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTING:
            return PeerState::connecting;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED:
            return PeerState::connected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_DISCONNECTED:
            return PeerState::disconnected;
        case GST_WEBRTC_PEER_CONNECTION_STATE_FAILED:
            return PeerState::failed;
        case GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED:
            return PeerState::closed;
    }
    // A value outside the listed cases maps to unspecified.
    return PeerState::unspecified;
}

// The sending end of one media branch: samples pushed here enter the pipeline at its appsrc.
class GstTrack final : public SampleTrack {
public:
    // The track takes its own reference, so the appsrc stays valid after close releases the
    // pipeline.
    explicit GstTrack(GstElement* appsrc) : appsrc_(GST_ELEMENT(gst_object_ref(appsrc))) {}
    ~GstTrack() override { gst_object_unref(appsrc_); }
    Status write_sample(std::span<const std::uint8_t> data, std::chrono::nanoseconds duration) override {
        // The stopped check comes first, so after close a writer gets "stopped" rather than a
        // pipeline error.
        if (stopped_.load()) return fail("the track has stopped");
        if (failed_.load()) {
            std::lock_guard lock(mutex_);
            return fail(error_);
        }
        // gst_buffer_new_memdup copies the bytes, so the caller may reuse its span as soon as this
        // returns.
        GstBuffer* buffer = gst_buffer_new_memdup(data.data(), data.size());
        // Only the duration is set here; appsrc's do-timestamp stamps the presentation time on
        // push.
        GST_BUFFER_DURATION(buffer) = static_cast<GstClockTime>(duration.count());
        // push_buffer takes ownership of the buffer whatever it returns. A non-OK flow, such as
        // flushing after the pipeline stops, is reported by name.
        const GstFlowReturn flow = gst_app_src_push_buffer(GST_APP_SRC(appsrc_), buffer);
        if (flow != GST_FLOW_OK) return fail(std::string("the track refused the sample (") + gst_flow_get_name(flow) + ")");
        return {};
    }
    // Set by GstPeer::close; it is never reset.
    void stop() { stopped_.store(true); }
    GstElement* element() const { return appsrc_; }
    // The track's stream failed inside the pipeline (for example caps the payloader refuses).
    void failed(std::string error) {
        // The text is stored before the flag, so a writer that sees failed_ also finds the
        // message.
        std::lock_guard lock(mutex_);
        error_ = std::move(error);
        failed_.store(true);
    }

private:
    GstElement* appsrc_;
    std::atomic<bool> stopped_{false};
    std::atomic<bool> failed_{false};
    std::mutex mutex_;
    std::string error_;
};

// One webrtcbin peer connection. The watch timer holds only a weak pointer to it, which is why it
// derives from enable_shared_from_this.
class GstPeer final : public Peer, public std::enable_shared_from_this<GstPeer> {
public:
    GstPeer(PeerHandlers handlers) : handlers_(std::move(handlers)) {}
    // close returns at once if the peer is already closed, so an earlier explicit close is
    // harmless here.
    ~GstPeer() override { (void)close(); }

    Status build(const PeerOptions& options);

    Result<std::shared_ptr<SampleTrack>> add_track(TrackKind kind) override;
    Result<SessionDescription> create_offer() override { return create("create-offer", SdpType::offer); }
    Result<SessionDescription> create_answer() override { return create("create-answer", SdpType::answer); }
    Status set_local_description(const SessionDescription& d) override;
    Status set_remote_description(const SessionDescription& d) override;
    Status add_ice_candidate(std::string_view attribute, std::optional<std::uint16_t> mline) override;
    Result<std::vector<double>> round_trip_times() override;
    Status close() override;

    // Must run only after the peer is owned by a shared_ptr, because schedule_watch uses
    // weak_from_this.
    void start_watch() { schedule_watch(); }

private:
    Result<SessionDescription> create(const char* signal, SdpType type);
    Status apply(const char* signal, const SessionDescription& d);
    Result<std::shared_ptr<GstTrack>> add_branch(const std::string& caps, const char* payloader, int pt,
                                                 const std::string& rtp_caps, guint ssrc);
    void connect_feedback();
    void report(PeerState state);
    void on_connection_state();
    void on_ice_state();
    void schedule_watch();
    void watch();

    static GstBusSyncReply on_bus(GstBus*, GstMessage* message, gpointer self);
    static void on_ice_candidate_cb(GstElement*, guint, gchar* candidate, gpointer self);
    static void on_notify_cb(GObject*, GParamSpec* spec, gpointer self);
    static void on_pad_added_cb(GstElement*, GstPad* pad, gpointer self);
    static void on_feedback_cb(GObject*, guint type, guint fbtype, guint sender, guint media, GstBuffer* fci,
                               gpointer self);

    std::mutex mutex_;  // handlers_, closed_, reported_, remote_fingerprint_, the watch times
    PeerHandlers handlers_;
    // Set once by close. Every callback checks it before taking a handler.
    bool closed_ = false;
    // Set on failed or closed; report passes on nothing after that.
    bool reported_end_ = false;
    // Lets report drop a state equal to the last one reported.
    PeerState last_reported_ = PeerState::new_;
    std::optional<std::string> remote_fingerprint_;
    // These two flags are atomic because the descriptions may be applied from different threads
    // than the ones that read them.
    std::atomic<bool> local_set_{false};
    std::atomic<bool> remote_set_{false};
    // The start of the connect time-out: the moment the second of the two descriptions was
    // applied.
    std::optional<std::chrono::steady_clock::time_point> negotiated_at_;
    std::optional<std::chrono::steady_clock::time_point> ice_lost_at_;
    // Once a connected state has been seen, watch no longer applies the connect time-out.
    bool connected_once_ = false;

    // pipeline_ holds the full reference taken by ref_sink. webrtc_ is owned by the pipeline and
    // is only borrowed here.
    GstElement* pipeline_ = nullptr;
    GstElement* webrtc_ = nullptr;
    GObject* session_ = nullptr;  // the bundle's RTP session, once known
    // A peer holds at most one track of each kind; add_track refuses a second.
    std::shared_ptr<GstTrack> video_, audio_;
    std::atomic<std::uint32_t> video_ssrc_{0};
    std::mutex close_mutex_;  // one close at a time
    // Created on the first schedule_watch call; it runs on the shared asio io context.
    std::unique_ptr<asio::steady_timer> timer_;
};

Status GstPeer::build(const PeerOptions& options) {
    ensure_gst();
    pipeline_ = gst_pipeline_new(nullptr);
    webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
    if (!pipeline_ || !webrtc_) return fail("GStreamer's webrtcbin is not installed");
    // ref_sink turns the floating reference into one this peer owns, which close releases.
    gst_object_ref_sink(pipeline_);
    gst_bin_add(GST_BIN(pipeline_), webrtc_);
    // max-bundle puts every track on one transport. That is why connect_feedback uses session 0
    // and the certificate check looks only at the first transceiver.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
    // Relay-only ICE gathers TURN candidates alone, so without a usable relay the peer cannot
    // connect.
    gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");

    bool loopback = false;
    for (const auto& relay : options.relays) {
        // A relay that stack_turn_uri cannot turn into a URI is skipped without a diagnostic.
        auto uri = stack_turn_uri(relay);
        if (!uri) continue;
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", uri->c_str(), &ok);
        if (!ok) diag_rtc("the WebRTC stack refused a relay URL");  // the URI holds the credential: not shown
        loopback = loopback || relay_on_loopback(relay);
    }
    if (loopback) {
        // libnice leaves loopback addresses out of its local addresses; a relay on this machine is only
        // reachable through one.
        GObject* ice = nullptr;
        // ice-agent and agent come back as new references; both are released below.
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        if (ice) {
            NiceAgent* agent = nullptr;
            g_object_get(ice, "agent", &agent, nullptr);
            if (agent) {
                NiceAddress address;
                nice_address_init(&address);
                // The loopback address is added only when a relay is on this machine.
                if (nice_address_set_from_string(&address, "127.0.0.1")) nice_agent_add_local_address(agent, &address);
                g_object_unref(agent);
            }
            g_object_unref(ice);
        }
    }

    // Callbacks receive a raw this. close disconnects them before the pipeline is dropped, and the
    // destructor calls close.
    g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(on_ice_candidate_cb), this);
    g_signal_connect(webrtc_, "notify::connection-state", G_CALLBACK(on_notify_cb), this);
    g_signal_connect(webrtc_, "notify::ice-connection-state", G_CALLBACK(on_notify_cb), this);
    g_signal_connect(webrtc_, "notify::ice-gathering-state", G_CALLBACK(on_notify_cb), this);
    g_signal_connect(webrtc_, "pad-added", G_CALLBACK(on_pad_added_cb), this);

    GstBus* bus = gst_element_get_bus(pipeline_);
    // A sync handler runs on whichever thread posts the message. It drops every message, so
    // nothing piles up on a bus that no main loop drains.
    gst_bus_set_sync_handler(bus, &GstPeer::on_bus, this, nullptr);
    gst_object_unref(bus);
    // The pipeline plays before any track exists; add_branch brings each later branch up to the
    // pipeline's state.
    if (gst_element_set_state(pipeline_, GST_STATE_PLAYING) == GST_STATE_CHANGE_FAILURE)
        return fail("the WebRTC pipeline did not start");
    return {};
}

Result<std::shared_ptr<SampleTrack>> GstPeer::add_track(TrackKind kind) {
    // close_mutex_ keeps a branch from being added while close tears the pipeline down.
    std::lock_guard close_lock(close_mutex_);
    if (!pipeline_) return fail("the peer connection is closed");
    std::uint32_t ssrc = 0;
    random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(&ssrc), sizeof ssrc));
    // Setting the low bit keeps the SSRC from ever being zero: a random 0 becomes 1, and 6 becomes
    // 7.
    ssrc |= 1;
    if (kind == TrackKind::video) {
        if (video_) return fail("the connection already has a video track");
        // The appsrc expects byte-stream H.264 with one access unit per sample; RTP uses
        // packetization-mode 1.
        auto track = add_branch("video/x-h264,stream-format=byte-stream,alignment=au", "rtph264pay", kVideoPayload,
                                "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000,payload=102,"
                                "packetization-mode=(string)1",
                                ssrc);
        if (!track) return fail(track.error());
        video_ssrc_.store(ssrc);
        video_ = *track;
        return std::shared_ptr<SampleTrack>(video_);
    }
    if (audio_) return fail("the connection already has an audio track");
    // The audio branch expects mono Opus frames at 48 kHz.
    auto track = add_branch("audio/x-opus,channel-mapping-family=0,channels=1,rate=48000", "rtpopuspay", kAudioPayload,
                            "application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000,payload=111", ssrc);
    if (!track) return fail(track.error());
    audio_ = *track;
    return std::shared_ptr<SampleTrack>(audio_);
}

Result<std::shared_ptr<GstTrack>> GstPeer::add_branch(const std::string& caps, const char* payloader, int pt,
                                                      const std::string& rtp_caps, guint ssrc) {
    // The payloader name decides the branch kind: video gets h264parse, audio a pass-through
    // identity, so both branches link four elements.
    const bool video = std::string_view(payloader) == "rtph264pay";
    GstElement* src = gst_element_factory_make("appsrc", nullptr);
    // The payloader wants the profile and level in the caps: the parser reads them from the stream.
    GstElement* parse = video ? gst_element_factory_make("h264parse", nullptr) : gst_element_factory_make("identity", nullptr);
    GstElement* pay = gst_element_factory_make(payloader, nullptr);
    GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
    // Elements that were made are still floating. ref_sink followed by unref frees them.
    if (!src || !parse || !pay || !filter) {
        for (GstElement* e : {src, parse, pay, filter})
            if (e) gst_object_unref(gst_object_ref_sink(e));
        return fail(std::string("GStreamer's ") + payloader + " is not installed");
    }
    GstCaps* src_caps = gst_caps_from_string(caps.c_str());
    // is-live and do-timestamp make appsrc stamp each buffer with the running time at push.
    // max-bytes sets the appsrc queue limit at 8 MiB.
    g_object_set(src, "caps", src_caps, "is-live", TRUE, "do-timestamp", TRUE, "format", GST_FORMAT_TIME,
                 "max-bytes", static_cast<guint64>(8 * 1024 * 1024), nullptr);
    gst_caps_unref(src_caps);
    // The payloader stamps the payload type and SSRC; the capsfilter below pins the same payload
    // number for webrtcbin.
    g_object_set(pay, "pt", pt, "ssrc", ssrc, nullptr);
    if (video) {
        // config-interval -1 repeats SPS and PPS with every IDR, so a receiver can start decoding
        // at any key frame.
        g_object_set(pay, "config-interval", -1, nullptr);
        gst_util_set_object_arg(G_OBJECT(pay), "aggregate-mode", "zero-latency");
    }
    GstCaps* out_caps = gst_caps_from_string(rtp_caps.c_str());
    g_object_set(filter, "caps", out_caps, nullptr);
    gst_caps_unref(out_caps);
    gst_bin_add_many(GST_BIN(pipeline_), src, parse, pay, filter, nullptr);
    if (!gst_element_link_many(src, parse, pay, filter, nullptr)) return fail("the media branch could not be linked");
    // States are synced from the downstream end, so each element is running before the one
    // upstream of it pushes.
    for (GstElement* e : {filter, pay, parse, src}) gst_element_sync_state_with_parent(e);
    // Requesting a sink pad makes webrtcbin create a transceiver for this branch.
    GstPad* sink = gst_element_request_pad_simple(webrtc_, "sink_%u");
    GstPad* out = gst_element_get_static_pad(filter, "src");
    const bool linked = sink && out && gst_pad_link(out, sink) == GST_PAD_LINK_OK;
    if (linked) {
        GstWebRTCRTPTransceiver* transceiver = nullptr;
        g_object_get(sink, "transceiver", &transceiver, nullptr);
        if (transceiver) {
            // do-nack turns on NACK handling for this transceiver, which gives retransmission of
            // lost packets.
            g_object_set(transceiver, "do-nack", TRUE, nullptr);
            gst_object_unref(transceiver);
        }
    }
    if (out) gst_object_unref(out);
    if (sink) gst_object_unref(sink);
    if (!linked) return fail("the media branch could not be attached to the peer connection");
    // The track takes its own reference to the appsrc; the pipeline keeps the reference from
    // gst_bin_add.
    return std::make_shared<GstTrack>(src);
}

Result<SessionDescription> GstPeer::create(const char* signal, SdpType type) {
    StackPromise promise;
    // The options argument is null. The reply is read while promise is still in scope.
    g_signal_emit_by_name(webrtc_, signal, nullptr, promise.get());
    auto reply = promise.wait();
    if (!reply) return fail(reply.error());
    GstWebRTCSessionDescription* desc = nullptr;
    // gst_structure_get hands out a copy of the description, which is freed below.
    gst_structure_get(*reply, type == SdpType::offer ? "offer" : "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION,
                      &desc, nullptr);
    if (!desc) return fail("the WebRTC stack gave no description");
    gchar* text = gst_sdp_message_as_text(desc->sdp);
    // A description that gives no text yields an empty SDP string rather than a failure.
    SessionDescription out{type, text ? text : ""};
    g_free(text);
    gst_webrtc_session_description_free(desc);
    return out;
}

Status GstPeer::apply(const char* signal, const SessionDescription& d) {
    GstSDPMessage* sdp = nullptr;
    if (gst_sdp_message_new_from_text(d.sdp.c_str(), &sdp) != GST_SDP_OK || !sdp)
        return fail("the SDP text does not parse");
    // Any type other than offer or answer is applied as a provisional answer.
    const GstWebRTCSDPType type = d.type == SdpType::offer    ? GST_WEBRTC_SDP_TYPE_OFFER
                                  : d.type == SdpType::answer ? GST_WEBRTC_SDP_TYPE_ANSWER
                                                              : GST_WEBRTC_SDP_TYPE_PRANSWER;
    // The description takes ownership of sdp, so freeing desc also frees the parsed message.
    GstWebRTCSessionDescription* desc = gst_webrtc_session_description_new(type, sdp);
    StackPromise promise;
    g_signal_emit_by_name(webrtc_, signal, desc, promise.get());
    gst_webrtc_session_description_free(desc);
    auto reply = promise.wait();
    if (!reply) return fail(reply.error());
    return {};
}

Status GstPeer::set_local_description(const SessionDescription& d) {
    if (auto s = apply("set-local-description", d); !s) return s;
    local_set_.store(true);
    // The RTP session may only exist once a description is in place, so both setters try to attach
    // feedback. A second attempt does nothing.
    connect_feedback();
    // negotiated_at_ is stamped by whichever of the two setters finishes second, and never moved
    // afterwards.
    if (remote_set_.load()) {
        std::lock_guard lock(mutex_);
        if (!negotiated_at_) negotiated_at_ = std::chrono::steady_clock::now();
    }
    return {};
}

Status GstPeer::set_remote_description(const SessionDescription& d) {
    // webrtcbin takes a second answer in the stable state without complaint; the signalling rules
    // refuse it.
    GstWebRTCSignalingState signalling = GST_WEBRTC_SIGNALING_STATE_STABLE;
    // The signalling state is read before applying. An offer is accepted only in stable or
    // have-remote-offer. An answer or provisional answer is accepted only after a local offer or a
    // remote provisional answer.
    g_object_get(webrtc_, "signaling-state", &signalling, nullptr);
    if (d.type == SdpType::offer && signalling != GST_WEBRTC_SIGNALING_STATE_STABLE &&
        signalling != GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_OFFER)
        return fail("an offer is not expected in this signalling state");
    if (d.type != SdpType::offer && signalling != GST_WEBRTC_SIGNALING_STATE_HAVE_LOCAL_OFFER &&
        signalling != GST_WEBRTC_SIGNALING_STATE_HAVE_REMOTE_PRANSWER)
        return fail("an answer is not expected without a local offer");
    if (auto s = apply("set-remote-description", d); !s) return s;
    {
        std::lock_guard lock(mutex_);
        // The fingerprint the remote description names is kept for the check on_connection_state
        // makes on connect.
        remote_fingerprint_ = sdp_fingerprint(d.sdp);
        if (local_set_.load() && !negotiated_at_) negotiated_at_ = std::chrono::steady_clock::now();
    }
    // Set after the description is applied, so add_ice_candidate refuses candidates until then.
    remote_set_.store(true);
    connect_feedback();
    return {};
}

Status GstPeer::add_ice_candidate(std::string_view attribute, std::optional<std::uint16_t> mline) {
    // Candidates that arrive early are refused, not buffered.
    if (!remote_set_.load()) return fail("remote description is not set");
    // An empty attribute marks the end of candidates. It is accepted but not passed to webrtcbin.
    if (attribute.empty()) return {};  // the end of the remote candidates
    if (auto s = check_candidate_attribute(attribute); !s) return s;
    // The candidate text loses its "candidate:" prefix in on_ice_candidate_cb and gets it back
    // here, because webrtcbin expects the full form.
    const std::string line = "candidate:" + std::string(attribute);
    // A missing m-line index becomes 0, the bundled line under max-bundle.
    g_signal_emit_by_name(webrtc_, "add-ice-candidate", static_cast<guint>(mline.value_or(0)), line.c_str());
    return {};
}

Result<std::vector<double>> GstPeer::round_trip_times() {
    StackPromise promise;
    g_signal_emit_by_name(webrtc_, "get-stats", nullptr, promise.get());
    auto reply = promise.wait();
    if (!reply) return fail(reply.error());
    std::vector<double> times;
    // Values come from remote-inbound RTP entries and from the nominated candidate pair. One call
    // can return several values, or none when the stats hold neither.
    gst_structure_foreach(
        *reply,
        [](GQuark, const GValue* value, gpointer data) -> gboolean {
            // Fields that are not stats structures, and entries without a type, are skipped.
            if (!GST_VALUE_HOLDS_STRUCTURE(value)) return TRUE;
            const GstStructure* entry = gst_value_get_structure(value);
            GstWebRTCStatsType type{};
            if (!gst_structure_get_enum(entry, "type", GST_TYPE_WEBRTC_STATS_TYPE, reinterpret_cast<gint*>(&type)))
                return TRUE;
            double rtt = 0;
            auto* out = static_cast<std::vector<double>*>(data);
            if (type == GST_WEBRTC_STATS_REMOTE_INBOUND_RTP && gst_structure_get_double(entry, "round-trip-time", &rtt))
                out->push_back(rtt);
            gboolean nominated = FALSE;
            if (type == GST_WEBRTC_STATS_CANDIDATE_PAIR && gst_structure_get_boolean(entry, "nominated", &nominated) &&
                nominated && gst_structure_get_double(entry, "current-round-trip-time", &rtt))
                out->push_back(rtt);
            return TRUE;
        },
        &times);
    return times;
}

Status GstPeer::close() {
    // close_mutex_ orders close against add_track and against watch rescheduling itself.
    std::lock_guard close_lock(close_mutex_);
    {
        std::lock_guard lock(mutex_);
        if (closed_) return {};
        closed_ = true;
        // Clearing the handlers under mutex_ means callbacks that begin after this find none. A
        // callback that copied its handler earlier may still run it.
        handlers_ = {};
    }
    // A cancelled wait delivers an error code, so the pending watch returns without running.
    if (timer_) timer_->cancel();
    // Stopping the tracks turns later writes into a "stopped" failure instead of pushes into a
    // dying pipeline.
    if (video_) video_->stop();
    if (audio_) audio_->stop();
    // pipeline_ can be null when build failed before creating it.
    if (!pipeline_) return {};
    if (session_) {
        g_signal_handlers_disconnect_by_data(session_, this);
        g_object_unref(session_);
        session_ = nullptr;
    }
    // Signals are disconnected before the state change, so no callback reaches this during
    // teardown.
    g_signal_handlers_disconnect_by_data(webrtc_, this);
    const auto change = gst_element_set_state(pipeline_, GST_STATE_NULL);
    GstBus* bus = gst_element_get_bus(pipeline_);
    // The sync handler is removed before the last reference is dropped, since it holds a raw this.
    gst_bus_set_sync_handler(bus, nullptr, nullptr, nullptr);
    gst_object_unref(bus);
    gst_object_unref(pipeline_);
    pipeline_ = nullptr;
    webrtc_ = nullptr;
    // The failure is reported only after everything has been released anyway.
    if (change == GST_STATE_CHANGE_FAILURE) return fail("the WebRTC pipeline did not stop cleanly");
    return {};
}

// Attaches to the bundled RTP session for incoming RTCP feedback, and only once a video track
// exists. The session reference is kept until close.
void GstPeer::connect_feedback() {
    if (!video_) return;
    std::lock_guard lock(mutex_);
    if (session_ || closed_) return;
    GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtc_), "rtpbin");
    if (!rtpbin) return;
    GObject* session = nullptr;
    g_signal_emit_by_name(rtpbin, "get-internal-session", 0u, &session);
    gst_object_unref(rtpbin);
    if (!session) return;
    session_ = session;
    g_signal_connect(session_, "on-feedback-rtcp", G_CALLBACK(on_feedback_cb), this);
}

void GstPeer::report(PeerState state) {
    std::function<void(PeerState)> handler;
    {
        std::lock_guard lock(mutex_);
        // For example, connecting, connected, connected reports connected once. After failed, a
        // later closed is not reported.
        if (closed_ || reported_end_ || state == last_reported_) return;
        if (state == PeerState::failed || state == PeerState::closed) reported_end_ = true;
        last_reported_ = state;
        handler = handlers_.state;
    }
    // The handler runs outside mutex_, so it may call back into the peer.
    if (handler) handler(state);
}

void GstPeer::on_connection_state() {
    GstWebRTCPeerConnectionState s{};
    g_object_get(webrtc_, "connection-state", &s, nullptr);
    PeerState state = from_stack(s);
    if (state == PeerState::connected) {
        // Only a peer whose DTLS certificate is the one its description named is connected.
        std::optional<std::string> expected;
        {
            std::lock_guard lock(mutex_);
            expected = remote_fingerprint_;
            // connected_once_ is set before the certificate check, so a peer failing the check
            // stops the connect time-out. That peer is also ended by the failed report.
            connected_once_ = true;
        }
        std::optional<std::string> actual;
        GArray* transceivers = nullptr;
        g_signal_emit_by_name(webrtc_, "get-transceivers", &transceivers);
        if (transceivers && transceivers->len > 0) {
            // Under max-bundle all transceivers share one DTLS transport, so the first one's
            // certificate stands for the connection.
            auto* t = g_array_index(transceivers, GstWebRTCRTPTransceiver*, 0);
            GstWebRTCRTPSender* sender = nullptr;
            g_object_get(t, "sender", &sender, nullptr);
            if (sender) {
                GstWebRTCDTLSTransport* dtls = nullptr;
                g_object_get(sender, "transport", &dtls, nullptr);
                if (dtls) {
                    gchar* pem = nullptr;
                    g_object_get(dtls, "remote-certificate", &pem, nullptr);
                    if (pem) actual = pem_fingerprint(pem);
                    g_free(pem);
                    gst_object_unref(dtls);
                }
                gst_object_unref(sender);
            }
        }
        if (transceivers) g_array_unref(transceivers);
        // A missing expected fingerprint, an unreadable certificate, or a mismatch all turn
        // connected into failed.
        if (!expected || !actual || *expected != *actual) {
            diag_rtc("the remote DTLS certificate does not match the fingerprint of the remote description");
            state = PeerState::failed;
        }
    }
    report(state);
}

void GstPeer::on_ice_state() {
    GstWebRTCICEConnectionState s{};
    g_object_get(webrtc_, "ice-connection-state", &s, nullptr);
    std::lock_guard lock(mutex_);
    // Disconnected and failed both count as lost. The first lost state sets the time, later lost
    // states keep it, and any other state clears it.
    const bool lost = s == GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED || s == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED;
    if (!lost)
        ice_lost_at_.reset();
    else if (!ice_lost_at_)
        ice_lost_at_ = std::chrono::steady_clock::now();
}

void GstPeer::schedule_watch() {
    if (!timer_) timer_ = std::make_unique<asio::steady_timer>(runtime::io());
    timer_->expires_after(1s);
    // The timer holds only a weak pointer, so a pending wait does not keep the peer alive. A
    // cancelled wait returns at once.
    timer_->async_wait([weak = weak_from_this()](const std::error_code& ec) {
        if (ec) return;
        if (auto self = weak.lock()) self->watch();
    });
}

void GstPeer::watch() {
    const auto now = std::chrono::steady_clock::now();
    bool failed = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_ || reported_end_) return;
        // Example: descriptions applied at t with no connected state by t + 20 s fail on the next
        // tick. This check wins over the liveness one.
        if (!connected_once_ && negotiated_at_ && now - *negotiated_at_ > kConnectLimit) {
            diag_rtc("the peer connection did not connect within 20 s");
            failed = true;
        } else if (ice_lost_at_ && now - *ice_lost_at_ > kLivenessLimit) {
            diag_rtc("the peer connection lost its relay path for 10 s");
            failed = true;
        }
    }
    if (failed) {
        // report takes mutex_ itself, so it is called after the lock is released. A failed peer is
        // not watched again.
        report(PeerState::failed);
        return;
    }
    // Rescheduling under close_mutex_ cannot race close. Once close clears pipeline_, the loop
    // ends.
    std::lock_guard lock(close_mutex_);
    if (pipeline_) schedule_watch();
}

// Runs synchronously on the posting thread. It sees every message and passes none on.
GstBusSyncReply GstPeer::on_bus(GstBus*, GstMessage* message, gpointer data) {
    if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
        auto* self = static_cast<GstPeer*>(data);
        GError* error = nullptr;
        gst_message_parse_error(message, &error, nullptr);
        const std::string text = gerror_text(error, "the media stream failed");
        if (error) g_error_free(error);
        diag_rtc(std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " + text);
        // Only an error posted by a track's own appsrc marks that track failed. Errors from other
        // elements are only logged.
        for (const auto& track : {self->video_, self->audio_})
            if (track && GST_MESSAGE_SRC(message) == GST_OBJECT(track->element())) track->failed(text);
    }
    // Returning GST_BUS_DROP leaves the message to this handler, which must release it.
    gst_message_unref(message);
    return GST_BUS_DROP;
}

void GstPeer::on_ice_candidate_cb(GstElement*, guint, gchar* candidate, gpointer data) {
    auto* self = static_cast<GstPeer*>(data);
    std::function<void(std::optional<std::string>)> handler;
    {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) return;
        handler = self->handlers_.candidate;
    }
    // A null candidate is ignored here; the end of gathering is reported from on_notify_cb.
    if (!handler || !candidate) return;
    std::string_view text(candidate);
    // The 10-character "candidate:" prefix is removed, so the handler receives the bare attribute
    // that add_ice_candidate takes back.
    if (text.starts_with("candidate:")) text.remove_prefix(10);
    handler(std::string(text));
}

void GstPeer::on_notify_cb(GObject*, GParamSpec* spec, gpointer data) {
    auto* self = static_cast<GstPeer*>(data);
    const std::string_view name = g_param_spec_get_name(spec);
    if (name == "connection-state") {
        self->on_connection_state();
    } else if (name == "ice-connection-state") {
        self->on_ice_state();
    } else if (name == "ice-gathering-state") {
        GstWebRTCICEGatheringState s{};
        g_object_get(self->webrtc_, "ice-gathering-state", &s, nullptr);
        // Only the complete state is passed on, as nullopt, the end-of-candidates marker.
        if (s != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
        std::function<void(std::optional<std::string>)> handler;
        {
            std::lock_guard lock(self->mutex_);
            if (self->closed_) return;
            handler = self->handlers_.candidate;
        }
        if (handler) handler(std::nullopt);
    }
}

void GstPeer::on_pad_added_cb(GstElement*, GstPad* pad, gpointer data) {
    // Received media is never used, but every pad must lead somewhere.
    auto* self = static_cast<GstPeer*>(data);
    // Only source pads carry received media; they are sent into a fakesink.
    if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
    GstElement* sink = gst_element_factory_make("fakesink", nullptr);
    if (!sink) return;
    // Without sync and async, the fakesink neither waits on the clock nor holds the pipeline back
    // while it prerolls.
    g_object_set(sink, "sync", FALSE, "async", FALSE, nullptr);
    // The sink is added to the pipeline, so it is released along with it in close.
    gst_bin_add(GST_BIN(self->pipeline_), sink);
    GstPad* in = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, in);
    gst_object_unref(in);
    gst_element_sync_state_with_parent(sink);
}

void GstPeer::on_feedback_cb(GObject*, guint type, guint fbtype, guint, guint media, GstBuffer* fci, gpointer data) {
    auto* self = static_cast<GstPeer*>(data);
    // The FCI bytes are copied, so the buffer is unmapped before any handler runs.
    std::vector<std::uint8_t> bytes;
    if (fci) {
        GstMapInfo map;
        if (gst_buffer_map(fci, &map, GST_MAP_READ)) {
            bytes.assign(map.data, map.data + map.size);
            gst_buffer_unmap(fci, &map);
        }
    }
    VideoFeedback feedback = feedback_from(static_cast<std::uint8_t>(type), static_cast<std::uint8_t>(fbtype), bytes);
    (void)media;  // webrtcbin may give the stream an SSRC of its own; audio never asks for pictures
    // Only key-frame requests and REMB bit rates reach the handler; other feedback is dropped
    // here.
    if (!feedback.keyframe && !feedback.remb_bitrate) return;
    std::function<void(const VideoFeedback&)> handler;
    {
        std::lock_guard lock(self->mutex_);
        if (self->closed_) return;
        handler = self->handlers_.video_feedback;
    }
    if (handler) handler(feedback);
}

}  // namespace

Result<std::shared_ptr<Peer>> create_gst_peer(const PeerOptions& options, PeerHandlers handlers) {
    auto peer = std::make_shared<GstPeer>(std::move(handlers));
    // On a failed build the peer is dropped here, and its destructor closes whatever build made.
    if (auto s = peer->build(options); !s) return fail(s.error());
    // Started only after build succeeds and the shared_ptr exists, as weak_from_this requires.
    peer->start_watch();
    return std::shared_ptr<Peer>(std::move(peer));
}

}  // namespace zarvel::native_webrtc
