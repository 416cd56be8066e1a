// Media end to end in one process: a transport made by the offer command sends the microphone (a
// PulseAudio sine source started by the test) through a TURN relay on 127.0.0.1 to a receiving
// webrtcbin of the test, which counts and decodes what arrives; the screen video comes from synthetic
// frames and from live capture of the test's X display (Xvfb).
#include <fcntl.h>
#include <gst/app/gstappsink.h>
#include <gst/gst.h>
#include <gst/sdp/sdp.h>
#include <gtest/gtest.h>
#include <opus/opus.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>
#include <nice/agent.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <thread>

#include "common/runtime.hpp"
#include "desktop/src/native_webrtc/commands.hpp"
#include "desktop/src/native_webrtc/preview.hpp"
#include "desktop/src/native_webrtc/setup.hpp"
#include "desktop/src/native_webrtc/video_worker.hpp"
#include "desktop/src/native_webrtc/voice.hpp"
#include "desktop/src/win_capture/native_capture.hpp"
#include "platform/windows.hpp"
#include "tests/native_webrtc/rtc_test_support.hpp"
#include "tests/support/test_support.hpp"
#include "tests/support/x_windows/x_test_windows.hpp"

namespace zarvel::native_webrtc {
namespace {

using namespace std::chrono_literals;

// A PulseAudio server of the test's own whose input is a 440 Hz tone at 44.1 kHz.
class TonePulse {
public:
    // Gives the server its own temporary home and runtime directory, starts pulseaudio in the
    // foreground with anonymous access on a socket inside that directory, and sets PULSE_SERVER to
    // that socket. HOME and XDG_RUNTIME_DIR are set before the spawn so the child process starts
    // with them.
    TonePulse() : home_(), socket_((home_.path() / "native").string()) {
        const std::string h = home_.path().string();
        env_home_.emplace("HOME", h);
        env_runtime_.emplace("XDG_RUNTIME_DIR", h);
        pid_ = test::spawn_process({"pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                                    "--use-pid-file=no",
                                    "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket_,
                                    // A 440 Hz tone played into a null sink, captured through a source
                                    // over its monitor (the sine source module delivers 2 s blocks).
                                    "--load=module-null-sink sink_name=test rate=44100",
                                    "--load=module-sine sink=test frequency=440",
                                    "--load=module-remap-source source_name=tone master=test.monitor",
                                    "--load=module-default-device-restore", "--load=module-always-sink"},
                                   (home_.path() / "pulse.log").string());
        env_server_.emplace("PULSE_SERVER", "unix:" + socket_);
        // Polls for the socket file up to 100 times at 50 ms, about 5 s. If the file never appears
        // the loop just ends and raises nothing. A further 200 ms then passes before any client
        // connects.
        for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(200ms);
    }
    // The destructor body runs before the members are destroyed. So the server stops before the
    // environment entries and the temporary directory go away.
    ~TonePulse() { test::stop_process(pid_); }

private:
    // Declared before socket_ because members are built in declaration order, and socket_'s
    // initializer reads home_.path().
    test::TempDir home_;
    std::string socket_;
    // These are optional so the constructor body can fill them after home_ exists. Being declared
    // after home_, they are destroyed before it.
    std::optional<test::ScopedEnv> env_home_, env_runtime_, env_server_;
    pid_t pid_ = -1;
};

// The far end: a webrtcbin that answers and keeps every Opus packet that arrives.
class Receiver {
public:
    // Only relay candidates are used, and all media is bundled onto one transport. Loopback is
    // added to the libnice agent so candidates are gathered on 127.0.0.1. The pipeline goes to
    // PLAYING before any negotiation starts.
    explicit Receiver(const std::string& turn_uri) {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
        gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn_uri.c_str(), &ok);
        GObject* ice = nullptr;
        // g_object_get hands back references, which is why both the ICE object and the agent are
        // unreferenced once the address is added.
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        NiceAddress a;
        nice_address_init(&a);
        nice_address_set_from_string(&a, "127.0.0.1");
        nice_agent_add_local_address(agent, &a);
        g_object_unref(agent);
        g_object_unref(ice);
        // The unary plus turns the captureless lambda into a plain function pointer that
        // G_CALLBACK accepts. Candidates may arrive on another thread, so they are appended under
        // mutex_.
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer self) {
                             auto* r = static_cast<Receiver*>(self);
                             std::lock_guard lock(r->mutex_);
                             r->candidates_.emplace_back(c);
                         }),
                         this);
        // Fires once for each incoming stream. on_pad then builds the branch that consumes it.
        g_signal_connect(webrtc_, "pad-added", G_CALLBACK(+[](GstElement*, GstPad* pad, gpointer self) {
                             static_cast<Receiver*>(self)->on_pad(pad);
                         }),
                         this);
        gst_element_set_state(pipeline_, GST_STATE_PLAYING);
    }
    ~Receiver() {
        gst_element_set_state(pipeline_, GST_STATE_NULL);
        gst_object_unref(pipeline_);
    }

    // Runs three promise round trips in order: set the remote offer, create an answer from it,
    // then set that answer as local. Returns the answer's SDP text. create-answer needs the remote
    // description already in place, so the order cannot change.
    std::string answer(const std::string& offer_sdp) {
        GstSDPMessage* sdp = nullptr;
        gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp);
        auto* offer = gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
        GstPromise* p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-remote-description", offer, p);
        gst_promise_wait(p);
        gst_promise_unref(p);
        gst_webrtc_session_description_free(offer);
        p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "create-answer", nullptr, p);
        gst_promise_wait(p);
        GstWebRTCSessionDescription* answer = nullptr;
        // The reply structure belongs to the promise, so the answer is copied out before the
        // unref; that copy is freed below.
        gst_structure_get(gst_promise_get_reply(p), "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
        gst_promise_unref(p);
        p = gst_promise_new();
        g_signal_emit_by_name(webrtc_, "set-local-description", answer, p);
        gst_promise_wait(p);
        gst_promise_unref(p);
        gchar* text = gst_sdp_message_as_text(answer->sdp);
        std::string out = text;
        g_free(text);
        gst_webrtc_session_description_free(answer);
        return out;
    }
    void add_candidate(const std::string& candidate) {
        // mline index 0 is always passed; with max-bundle every stream shares the first transport.
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    }
    std::vector<std::string> take_candidates() {
        std::lock_guard lock(mutex_);
        // Swaps the list out for an empty one, so each gathered candidate is handed over exactly
        // once.
        return std::exchange(candidates_, {});
    }
    // One received H.264 access unit: when it arrived and whether it holds an IDR slice.
    struct Unit {
        std::chrono::steady_clock::time_point at;
        bool idr;
    };
    std::vector<Unit> units() {
        std::lock_guard lock(mutex_);
        // Returns a copy made under the lock, so callers can iterate it while the streaming
        // callback keeps appending.
        return units_;
    }
    // The picture counter and size are atomics and are read without mutex_.
    int pictures() const { return pictures_.load(); }
    std::pair<int, int> picture_size() const { return {picture_width_.load(), picture_height_.load()}; }
    // Asks the sender for a key frame the way a decoder does: an upstream force-key-unit event,
    // which the RTP session turns into a picture loss indication.
    void request_key_frame() {
        // depay_ is set only in the H264 branch of on_pad, so this must be called only after a
        // video pad has been linked.
        GstPad* pad = gst_element_get_static_pad(depay_, "sink");
        gst_pad_push_event(pad, gst_event_new_custom(GST_EVENT_CUSTOM_UPSTREAM,
                                                     gst_structure_new("GstForceKeyUnit", "all-headers",
                                                                       G_TYPE_BOOLEAN, TRUE, nullptr)));
        gst_object_unref(pad);
    }
    // Each entry is the full payload of one depayloaded Opus packet.
    std::vector<std::vector<std::uint8_t>> opus_packets() {
        std::lock_guard lock(mutex_);
        return opus_;
    }

private:
    // Picks a branch by the encoding-name in the pad's current caps. Pads without caps get an
    // empty name and fall into the last branch. OPUS runs through a depayloader into an appsink
    // that stores packets. H264 runs through a depayloader, then an access-unit caps filter, then
    // a tee with two queued branches: one appsink records units, the other decodes and counts
    // pictures. Any other encoding feeds a bare appsink, so the pad is still linked.
    void on_pad(GstPad* pad) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        const std::string encoding = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name") : "";
        if (caps) gst_caps_unref(caps);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        // With sync off, samples are delivered as soon as they arrive rather than at their clock
        // time. The recorded arrival times therefore follow the network.
        g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, nullptr);
        GstElement* first = sink;
        if (encoding == "OPUS") {
            first = gst_element_factory_make("rtpopusdepay", nullptr);
            // Runs on the streaming thread. It copies the mapped bytes into opus_ under the lock
            // and then releases the sample.
            g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer self) {
                                 GstSample* sample = gst_app_sink_pull_sample(s);
                                 GstBuffer* b = gst_sample_get_buffer(sample);
                                 GstMapInfo m;
                                 gst_buffer_map(b, &m, GST_MAP_READ);
                                 auto* r = static_cast<Receiver*>(self);
                                 {
                                     std::lock_guard lock(r->mutex_);
                                     r->opus_.emplace_back(m.data, m.data + m.size);
                                 }
                                 gst_buffer_unmap(b, &m);
                                 gst_sample_unref(sample);
                                 return GST_FLOW_OK;
                             }),
                             this);
            gst_bin_add_many(GST_BIN(pipeline_), first, sink, nullptr);
            gst_element_link(first, sink);
        } else if (encoding == "H264") {
            first = gst_element_factory_make("rtph264depay", nullptr);
            depay_ = first;
            GstElement* filter = gst_element_factory_make("capsfilter", nullptr);
            // With alignment=au, each buffer is one whole access unit. So each new-sample below is
            // one frame, and annex_b_has_idr sees all of that frame's NAL units.
            GstCaps* au = gst_caps_from_string("video/x-h264,stream-format=byte-stream,alignment=au");
            g_object_set(filter, "caps", au, nullptr);
            gst_caps_unref(au);
            // The queues after the tee give each branch its own streaming thread. The recording
            // and decoding branches then do not wait on each other.
            GstElement* tee = gst_element_factory_make("tee", nullptr);
            GstElement* q1 = gst_element_factory_make("queue", nullptr);
            GstElement* q2 = gst_element_factory_make("queue", nullptr);
            GstElement* decoder = gst_element_factory_make("avdec_h264", nullptr);
            GstElement* pictures = gst_element_factory_make("appsink", nullptr);
            g_object_set(pictures, "sync", FALSE, "emit-signals", TRUE, nullptr);
            // Connected on sink, the recording appsink of the first tee branch, not on the
            // pictures appsink.
            g_signal_connect(sink, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer self) {
                                 GstSample* sample = gst_app_sink_pull_sample(s);
                                 GstBuffer* b = gst_sample_get_buffer(sample);
                                 GstMapInfo m;
                                 gst_buffer_map(b, &m, GST_MAP_READ);
                                 auto* r = static_cast<Receiver*>(self);
                                 const bool idr = annex_b_has_idr(std::span<const std::uint8_t>(m.data, m.size));
                                 {
                                     std::lock_guard lock(r->mutex_);
                                     r->units_.push_back({std::chrono::steady_clock::now(), idr});
                                 }
                                 gst_buffer_unmap(b, &m);
                                 gst_sample_unref(sample);
                                 return GST_FLOW_OK;
                             }),
                             this);
            // Takes the width and height from the decoded sample's caps each time. picture_size
            // therefore reports the last decoded size, and every sample adds one to the count.
            g_signal_connect(pictures, "new-sample", G_CALLBACK(+[](GstAppSink* s, gpointer self) {
                                 GstSample* sample = gst_app_sink_pull_sample(s);
                                 auto* r = static_cast<Receiver*>(self);
                                 if (GstCaps* caps = gst_sample_get_caps(sample)) {
                                     const GstStructure* st = gst_caps_get_structure(caps, 0);
                                     int size[2] = {};
                                     gst_structure_get_int(st, "width", &size[0]);
                                     gst_structure_get_int(st, "height", &size[1]);
                                     r->picture_width_ = size[0];
                                     r->picture_height_ = size[1];
                                 }
                                 ++r->pictures_;
                                 gst_sample_unref(sample);
                                 return GST_FLOW_OK;
                             }),
                             this);
            gst_bin_add_many(GST_BIN(pipeline_), first, filter, tee, q1, sink, q2, decoder, pictures, nullptr);
            gst_element_link_many(first, filter, tee, nullptr);
            gst_element_link_many(tee, q1, sink, nullptr);
            gst_element_link_many(tee, q2, decoder, pictures, nullptr);
            // Elements added to a running pipeline must be brought to its state. Going from the
            // sinks upstream means no element pushes into one still in NULL.
            for (GstElement* e : {pictures, decoder, q2, q1, tee, filter}) gst_element_sync_state_with_parent(e);
        } else {
            gst_bin_add(GST_BIN(pipeline_), sink);
        }
        gst_element_sync_state_with_parent(sink);
        // The first element is started only after its downstream sink, and the webrtc pad is
        // linked last, so data meets running elements.
        if (first != sink) gst_element_sync_state_with_parent(first);
        GstPad* in = gst_element_get_static_pad(first, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }

    // The pipeline owns webrtc_ and every branch element, so unreferencing it alone releases them
    // all.
    GstElement* pipeline_;
    GstElement* webrtc_;
    // Guards candidates_, opus_ and units_, which streaming and signal threads write while the
    // test thread reads.
    std::mutex mutex_;
    std::vector<std::string> candidates_;
    std::vector<std::vector<std::uint8_t>> opus_;
    std::vector<Unit> units_;
    std::atomic<int> pictures_{0};
    std::atomic<int> picture_width_{0}, picture_height_{0};
    GstElement* depay_ = nullptr;
};

// Synthetic screen frames at 30 frames a second for the video worker (a moving gradient).
class MovingPicture : public NativeVideoSource {
public:
    // The producer thread starts in the initializer list. thread_ is the last member, so the
    // mutex, condition variable, frame slot and stop flag already exist when run() begins.
    MovingPicture() : thread_([this] { run(); }) {}
    ~MovingPicture() override { finish(); }
    // Waits up to `wait` for a frame, for a stop, or for the caller's closed flag, then takes the
    // newest frame and clears the slot. Only one frame is held, so frames not taken in time are
    // overwritten. closed is reported only once stopped with nothing left. A timeout returns no
    // frame with closed false.
    Result<Take> take(const std::atomic<bool>& closed, std::chrono::milliseconds wait) override {
        std::unique_lock lock(mutex_);
        ready_.wait_for(lock, wait, [&] { return latest_.has_value() || stop_ || closed.load(); });
        Take t;
        t.frame = std::exchange(latest_, std::nullopt);
        t.closed = stop_ && !t.frame;
        return t;
    }
    void finish() override {
        {
            std::lock_guard lock(mutex_);
            stop_ = true;
            ready_.notify_all();
        }
        // The joinable check makes a second finish, such as the destructor's after an explicit
        // call, a no-op.
        if (thread_.joinable()) thread_.join();
    }

private:
    // Makes a 640x360 four-byte-per-pixel frame every 33 ms, about 30 a second. For byte i, the
    // column is i/4 % 640 and the row is i/2560, since a row is 2560 bytes. Each byte is (column +
    // 4·seq) XOR row, cut to 8 bits, and all four bytes of a pixel share one value. For example,
    // seq 1 and i=4 (column 1, row 0) gives 5. The 4-per-frame shift keeps the picture changing
    // for the encoder.
    void run() {
        for (std::uint64_t seq = 0;; ++seq) {
            auto pixels = std::make_shared<std::vector<std::uint8_t>>(640 * 360 * 4);
            for (std::size_t i = 0; i < pixels->size(); ++i)
                (*pixels)[i] = static_cast<std::uint8_t>((i / 4 % 640 + seq * 4) ^ (i / 2560));
            NativeVideoFrame f;
            f.image = {pixels->data(), 640, 360, 640 * 4};
            // The shared pointer in texture keeps the pixel buffer alive for as long as image
            // points into it.
            f.texture = pixels;
            f.captured_at_ms = unix_time_millis();
            f.sequence = seq;
            {
                std::lock_guard lock(mutex_);
                // Checked under the lock, so no frame is published after finish has set stop_.
                if (stop_) return;
                latest_ = std::move(f);
                ready_.notify_one();
            }
            std::this_thread::sleep_for(33ms);
        }
    }
    std::mutex mutex_;
    std::condition_variable ready_;
    std::optional<NativeVideoFrame> latest_;
    bool stop_ = false;
    std::thread thread_;
};

// Has the starter signature expected by set_native_video_source_starter. The transport is ignored
// and every call gets a fresh synthetic source.
std::unique_ptr<NativeVideoSource> moving_picture(TransportPtr) {
    return std::make_unique<MovingPicture>();
}

// Relays candidates until `done` holds (at most 20 s).
template <class F>
bool connect_until(const std::string& id, Receiver& receiver, F done) {
    // Every 50 ms, gives the receiver the transport's new candidates and the transport the
    // receiver's. A failed drain or add returns false at once. done is checked after each round
    // and once more at the deadline.
    const auto deadline = std::chrono::steady_clock::now() + 20s;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto drained = native_rtc_drain_ice(id);
        if (!drained) return false;
        for (const auto& c : *drained) receiver.add_candidate(c["candidate"]);
        for (const auto& c : receiver.take_candidates()) {
            ZarvelNativeRtcIceCandidate ic;
            ic.candidate = c;
            if (!native_rtc_add_ice_candidate(id, ic)) return false;
        }
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// Polls up to 100 times at 20 ms, about 2 s, until no thread carries that name.
bool eventually_gone(const std::string& thread) {
    for (int i = 0; i < 100; ++i) {
        if (!test::thread_named(thread)) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(NativeRtcMedia, MicrophoneToneArrivesAsOpusAtFiftyFramesASecond) {
    test::TurnServer relay;
    TonePulse pulse;
    // gst_init may be called again by later tests; repeated calls have no further effect.
    gst_init(nullptr, nullptr);

    ZarvelNativeRtcCreateRequest request;
    request.call_id = "media";
    request.audio_enabled = true;
    request.ice_servers = {relay.server()};
    auto offer = native_rtc_create_offer(request);
    ASSERT_TRUE(offer) << offer.error();
    const std::string id = (*offer)["transportId"];
    // A steady tone is what a suppressor removes: let it through with a fixed gate.
    ASSERT_TRUE(native_rtc_set_audio_tuning(id, 1.0f, -60.0f, false, false));

    // The receiver gets the same relay, so both ends reach each other only through relay
    // candidates.
    Receiver receiver(relay.stack_uri());
    const std::string answer = receiver.answer((*offer)["localDescription"]["sdp"]);
    ASSERT_TRUE(native_rtc_set_remote_description(id, {"answer", answer}));

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string state;
    // The same exchange as connect_until, written inline so ASSERT can end this test directly.
    while (std::chrono::steady_clock::now() < deadline) {
        const auto drained = native_rtc_drain_ice(id);
        ASSERT_TRUE(drained);
        for (const auto& c : *drained) receiver.add_candidate(c["candidate"]);
        for (const auto& c : receiver.take_candidates()) {
            ZarvelNativeRtcIceCandidate ic;
            ic.candidate = c;
            ASSERT_TRUE(native_rtc_add_ice_candidate(id, ic));
        }
        // More than 10 packets counts as media flowing. The rate is measured only after that
        // point.
        if (receiver.opus_packets().size() > 10) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(receiver.opus_packets().size(), 10u) << "no Opus arrived: " << native_rtc_stats(id)->dump();
    const std::size_t before = receiver.opus_packets().size();
    std::this_thread::sleep_for(2s);
    const auto packets = receiver.opus_packets();
    // Fifty packets a second means 20 ms Opus frames, which is 960 samples at 48 kHz. A rate
    // within ±6 passes.
    const double per_second = static_cast<double>(packets.size() - before) / 2.0;
    EXPECT_NEAR(per_second, 50.0, 6.0);

    // The packets decode to the tone.
    int error = 0;
    // Mono at 48 kHz. Every packet counted after the warm-up must decode to exactly 960 samples,
    // one 20 ms frame.
    OpusDecoder* decoder = opus_decoder_create(48000, 1, &error);
    std::vector<std::int16_t> pcm(960);
    double energy = 0;
    std::size_t samples = 0;
    for (std::size_t i = before; i < packets.size(); ++i) {
        const int n = opus_decode(decoder, packets[i].data(), static_cast<opus_int32>(packets[i].size()), pcm.data(), 960, 0);
        ASSERT_EQ(n, 960);
        for (int k = 0; k < n; ++k) energy += static_cast<double>(pcm[k]) * pcm[k];
        samples += static_cast<std::size_t>(n);
    }
    opus_decoder_destroy(decoder);
    // The RMS of all decoded samples must exceed 1000 on the 16-bit scale. Near-silent output
    // stays far below that.
    EXPECT_GT(std::sqrt(energy / static_cast<double>(samples)), 1000.0);

    auto stats = native_rtc_stats(id);
    ASSERT_TRUE(stats);
    EXPECT_GT((*stats)["audioEncodedFrames"].get<std::uint64_t>(), 100u);
    EXPECT_GT((*stats)["lastAudioLevel"].get<double>(), 0.05);
    EXPECT_EQ((*stats)["lastError"], nullptr);

    // Mute: silence from the next frames on.
    ASSERT_TRUE(native_rtc_set_audio_muted(id, true));
    std::this_thread::sleep_for(300ms);
    // After 300 ms muted, the reported level must be exactly zero.
    EXPECT_EQ((*native_rtc_stats(id))["lastAudioLevel"], 0.0) << native_rtc_stats(id)->dump();

    ASSERT_TRUE(native_rtc_close(id));
    // The worker thread named after the transport ends by itself.
    const std::string thread = std::string("zarvel-rtc-audio-" + id).substr(0, 15);
    bool gone = false;
    // Polls up to 50 times at 20 ms, about 1 s.
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = !test::thread_named(thread);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

TEST(NativeRtcMedia, ScreenVideoArrivesAsDecodableH264AndPictureLossGivesAKeyFrame) {
    test::TurnServer relay;
    gst_init(nullptr, nullptr);
    // Replaces the real capture source with MovingPicture for this transport; it is reset to null
    // at the end.
    set_native_video_source_starter(&moving_picture);

    ZarvelNativeRtcCreateRequest request;
    request.call_id = "video";
    request.source_id = "screen:0";
    request.kind = "screen";
    request.bitrate = 1000000;
    request.ice_servers = {relay.server()};
    auto offer = native_rtc_create_offer(request);
    ASSERT_TRUE(offer) << offer.error();
    const std::string id = (*offer)["transportId"];
    Receiver receiver(relay.stack_uri());
    ASSERT_TRUE(native_rtc_set_remote_description(id, {"answer", receiver.answer((*offer)["localDescription"]["sdp"])}));
    // More than 30 decoded pictures, roughly one second of frames at 30 a second.
    ASSERT_TRUE(connect_until(id, receiver, [&] { return receiver.pictures() > 30; }))
        << "no decoded pictures: " << native_rtc_stats(id)->dump();
    // The pictures condition guarantees units are non-empty, so front() has an element.
    EXPECT_TRUE(receiver.units().front().idr);  // the stream starts with a key frame

    // Past the first key frame's 500 ms, between the periodic ones (every 3 s): a picture loss
    // indication is answered by a key frame within a few frames.
    const std::size_t before = receiver.units().size();
    // The time is taken before the request, so the measured delay includes the whole round trip
    // through the RTP session.
    const auto asked = std::chrono::steady_clock::now();
    receiver.request_key_frame();
    std::optional<std::chrono::steady_clock::time_point> answered;
    // Polls up to 100 times at 20 ms. Within a poll the last IDR after `before` wins, and the loop
    // stops at the first poll that finds one.
    for (int i = 0; i < 100 && !answered; ++i) {
        std::this_thread::sleep_for(20ms);
        const auto units = receiver.units();
        for (std::size_t k = before; k < units.size(); ++k)
            if (units[k].idr) answered = units[k].at;
    }
    ASSERT_TRUE(answered) << "no key frame after the picture loss indication";
    // The key frame must arrive within 700 ms of the request.
    EXPECT_LT(*answered - asked, 700ms);

    auto stats = native_rtc_stats(id);
    ASSERT_TRUE(stats);
    EXPECT_GT((*stats)["encodedFrames"].get<std::uint64_t>(), 10u);
    EXPECT_EQ((*stats)["lastError"], nullptr);
    // The preview poll sees the same stream.
    const auto chunks = native_preview_chunks("video", 0);
    // Must return 16 chunks for index 0.
    EXPECT_EQ(chunks.size(), 16u);
    std::this_thread::sleep_for(300ms);
    const auto polled = native_preview_chunks("video", 1);
    ASSERT_GT(polled.size(), 16u);
    // Bytes 4 and 5, read as a little-endian 16-bit value, must equal 640, the width of the
    // synthetic frames.
    EXPECT_EQ(polled[4] | polled[5] << 8, 640);

    ASSERT_TRUE(native_rtc_close(id));
    const std::string thread = std::string("zarvel-rtc-video-" + id).substr(0, 15);
    EXPECT_TRUE(eventually_gone(thread));
    // Resets the starter, so later tests use the real capture path.
    set_native_video_source_starter(nullptr);
}

// The real capture path: a window drawn on the Xvfb screen is captured (frames only as it changes),
// encoded and reaches the far end as H.264 that decodes, at the transport's size limit.
TEST(NativeRtcMedia, XvfbScreenWithAWindowArrivesAsDecodableH264) {
    test::TurnServer relay;
    gst_init(nullptr, nullptr);
    test::TestWindows x;
    ASSERT_TRUE(x.ok());
    // A 960x540 window at the screen origin gives the capture something to show.
    const auto win = x.create({.title = "shared", .x = 0, .y = 0, .width = 960, .height = 540, .color = 0xFFFFFF});
    x.sync();
    auto monitors = platform::windows::list_monitors();
    ASSERT_TRUE(monitors && !monitors->empty());
    // Uses the real capture path rather than a synthetic source.
    win_capture::install_native_capture();

    ZarvelNativeRtcCreateRequest request;
    request.call_id = "xvfb";
    request.kind = "screen";
    request.source_id = "screen:999999";  // the share source check knows the live screens
    request.ice_servers = {relay.server()};
    // A monitor id that does not exist must be refused with this exact message.
    auto refused = native_rtc_create_offer(request);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "Selected screen is no longer available");

    request.source_id = "screen:" + std::to_string(monitors->front().id);
    request.bitrate = 2000000;
    auto offer = native_rtc_create_offer(request);
    ASSERT_TRUE(offer) << offer.error();
    const std::string id = (*offer)["transportId"];

    // Something moves in the window, about 30 times a second.
    std::atomic<bool> drawing{true};
    // The painter opens its own TestWindows rather than sharing x. Each 33 ms it clears a 960x100
    // band at y=200, then draws a 100x100 square at x=i. The square moves 8 px each time and wraps
    // at 800, so its right edge stays at or below 892, inside the window.
    std::thread painter([&] {
        test::TestWindows own;
        for (std::int16_t i = 0; drawing; i = static_cast<std::int16_t>((i + 8) % 800)) {
            own.fill_rect(win, 0xFFFFFF, 0, 200, 960, 100);
            own.fill_rect(win, 0xC02020, i, 200, 100, 100);
            std::this_thread::sleep_for(33ms);
        }
    });
    // Stops and joins the painter on every way out of the test, including early returns from a
    // failed ASSERT. Destroying a still-joinable std::thread would end the process.
    struct Ender {
        std::thread& thread;
        std::atomic<bool>& drawing;
        ~Ender() {
            drawing = false;
            if (thread.joinable()) thread.join();
        }
    } ender{painter, drawing};

    // Built after the painter starts, so the screen is already changing when negotiation begins.
    Receiver receiver(relay.stack_uri());
    ASSERT_TRUE(native_rtc_set_remote_description(id, {"answer", receiver.answer((*offer)["localDescription"]["sdp"])}));
    ASSERT_TRUE(connect_until(id, receiver, [&] { return receiver.pictures() > 30; }))
        << "no decoded pictures: " << native_rtc_stats(id)->dump();
    EXPECT_TRUE(receiver.units().front().idr);
    // 1920x1080 fitted into the default limit of 1280x720.
    EXPECT_EQ(receiver.picture_size(), (std::pair<int, int>{1280, 720}));

    auto stats = native_rtc_stats(id);
    ASSERT_TRUE(stats);
    // The real path needs more than 20 encoded frames.
    EXPECT_GT((*stats)["encodedFrames"].get<std::uint64_t>(), 20u);
    EXPECT_EQ((*stats)["lastError"], nullptr) << stats->dump();
    // The transport must still report itself running before it is closed.
    EXPECT_EQ((*stats)["running"], true);

    ASSERT_TRUE(native_rtc_close(id));
    EXPECT_TRUE(eventually_gone(std::string("zarvel-rtc-video-" + id).substr(0, 15)));
    // Closing must also end the capture worker thread, not only the video thread.
    EXPECT_TRUE(eventually_gone(std::string("zarvel-rtc-capture-" + id).substr(0, 15)));
    set_native_video_source_starter(nullptr);
    // Clears the share-source check, so later offers are not checked against these live screens.
    set_share_source_check(nullptr);
}

}  // namespace
}  // namespace zarvel::native_webrtc
