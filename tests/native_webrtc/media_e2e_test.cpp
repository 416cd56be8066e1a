// Media end to end in one process: a transport made by the offer command sends the microphone (a
// PulseAudio sine source started by the test) through a TURN relay on 127.0.0.1 to a receiving
// webrtcbin of the test, which counts and decodes what arrives.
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
#include "desktop/src/native_webrtc/voice.hpp"
#include "tests/native_webrtc/rtc_test_support.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::native_webrtc {
namespace {

using namespace std::chrono_literals;

// A PulseAudio server of the test's own whose input is a 440 Hz tone at 44.1 kHz.
class TonePulse {
public:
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
        for (int i = 0; i < 100 && !std::filesystem::exists(socket_); ++i) std::this_thread::sleep_for(50ms);
        std::this_thread::sleep_for(200ms);
    }
    ~TonePulse() { test::stop_process(pid_); }

private:
    test::TempDir home_;
    std::string socket_;
    std::optional<test::ScopedEnv> env_home_, env_runtime_, env_server_;
    pid_t pid_ = -1;
};

// The far end: a webrtcbin that answers and keeps every Opus packet that arrives.
class Receiver {
public:
    explicit Receiver(const std::string& turn_uri) {
        pipeline_ = gst_pipeline_new(nullptr);
        webrtc_ = gst_element_factory_make("webrtcbin", nullptr);
        gst_bin_add(GST_BIN(pipeline_), webrtc_);
        gst_util_set_object_arg(G_OBJECT(webrtc_), "bundle-policy", "max-bundle");
        gst_util_set_object_arg(G_OBJECT(webrtc_), "ice-transport-policy", "relay");
        gboolean ok = FALSE;
        g_signal_emit_by_name(webrtc_, "add-turn-server", turn_uri.c_str(), &ok);
        GObject* ice = nullptr;
        g_object_get(webrtc_, "ice-agent", &ice, nullptr);
        NiceAgent* agent = nullptr;
        g_object_get(ice, "agent", &agent, nullptr);
        NiceAddress a;
        nice_address_init(&a);
        nice_address_set_from_string(&a, "127.0.0.1");
        nice_agent_add_local_address(agent, &a);
        g_object_unref(agent);
        g_object_unref(ice);
        g_signal_connect(webrtc_, "on-ice-candidate", G_CALLBACK(+[](GstElement*, guint, gchar* c, gpointer self) {
                             auto* r = static_cast<Receiver*>(self);
                             std::lock_guard lock(r->mutex_);
                             r->candidates_.emplace_back(c);
                         }),
                         this);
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
        g_signal_emit_by_name(webrtc_, "add-ice-candidate", 0u, candidate.c_str());
    }
    std::vector<std::string> take_candidates() {
        std::lock_guard lock(mutex_);
        return std::exchange(candidates_, {});
    }
    std::vector<std::vector<std::uint8_t>> opus_packets() {
        std::lock_guard lock(mutex_);
        return opus_;
    }

private:
    void on_pad(GstPad* pad) {
        GstCaps* caps = gst_pad_get_current_caps(pad);
        const std::string encoding = caps ? gst_structure_get_string(gst_caps_get_structure(caps, 0), "encoding-name") : "";
        if (caps) gst_caps_unref(caps);
        GstElement* sink = gst_element_factory_make("appsink", nullptr);
        g_object_set(sink, "sync", FALSE, "emit-signals", TRUE, nullptr);
        GstElement* first = sink;
        if (encoding == "OPUS") {
            first = gst_element_factory_make("rtpopusdepay", nullptr);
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
        } else {
            gst_bin_add(GST_BIN(pipeline_), sink);
        }
        gst_element_sync_state_with_parent(sink);
        if (first != sink) gst_element_sync_state_with_parent(first);
        GstPad* in = gst_element_get_static_pad(first, "sink");
        gst_pad_link(pad, in);
        gst_object_unref(in);
    }

    GstElement* pipeline_;
    GstElement* webrtc_;
    std::mutex mutex_;
    std::vector<std::string> candidates_;
    std::vector<std::vector<std::uint8_t>> opus_;
};

TEST(NativeRtcMedia, MicrophoneToneArrivesAsOpusAtFiftyFramesASecond) {
    test::TurnServer relay;
    TonePulse pulse;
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

    Receiver receiver(relay.stack_uri());
    const std::string answer = receiver.answer((*offer)["localDescription"]["sdp"]);
    ASSERT_TRUE(native_rtc_set_remote_description(id, {"answer", answer}));

    const auto deadline = std::chrono::steady_clock::now() + 20s;
    std::string state;
    while (std::chrono::steady_clock::now() < deadline) {
        const auto drained = native_rtc_drain_ice(id);
        ASSERT_TRUE(drained);
        for (const auto& c : *drained) receiver.add_candidate(c["candidate"]);
        for (const auto& c : receiver.take_candidates()) {
            ZarvelNativeRtcIceCandidate ic;
            ic.candidate = c;
            ASSERT_TRUE(native_rtc_add_ice_candidate(id, ic));
        }
        if (receiver.opus_packets().size() > 10) break;
        std::this_thread::sleep_for(50ms);
    }
    ASSERT_GT(receiver.opus_packets().size(), 10u) << "no Opus arrived: " << native_rtc_stats(id)->dump();
    const std::size_t before = receiver.opus_packets().size();
    std::this_thread::sleep_for(2s);
    const auto packets = receiver.opus_packets();
    const double per_second = static_cast<double>(packets.size() - before) / 2.0;
    EXPECT_NEAR(per_second, 50.0, 6.0);

    // The packets decode to the tone.
    int error = 0;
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
    EXPECT_GT(std::sqrt(energy / static_cast<double>(samples)), 1000.0);

    auto stats = native_rtc_stats(id);
    ASSERT_TRUE(stats);
    EXPECT_GT((*stats)["audioEncodedFrames"].get<std::uint64_t>(), 100u);
    EXPECT_GT((*stats)["lastAudioLevel"].get<double>(), 0.05);
    EXPECT_EQ((*stats)["lastError"], nullptr);

    // Mute: silence from the next frames on.
    ASSERT_TRUE(native_rtc_set_audio_muted(id, true));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ((*native_rtc_stats(id))["lastAudioLevel"], 0.0) << native_rtc_stats(id)->dump();

    ASSERT_TRUE(native_rtc_close(id));
    // The worker thread named after the transport ends by itself.
    const std::string thread = std::string("zarvel-rtc-audio-" + id).substr(0, 15);
    bool gone = false;
    for (int i = 0; i < 50 && !gone; ++i) {
        gone = !test::thread_named(thread);
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_TRUE(gone);
}

}  // namespace
}  // namespace zarvel::native_webrtc
