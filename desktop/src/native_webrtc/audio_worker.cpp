// The microphone worker of a transport (thread zarvel-rtc-audio-<id>): it opens the chosen microphone,
// then turns its blocks into Opus frames on the audio track until the transport closes or the
// capture ends.
#include <atomic>
#include <thread>

#include "common/log.hpp"
#include "common/thread.hpp"
#include "desktop/src/native_webrtc/audio_worker.hpp"
#include "desktop/src/native_webrtc/commands.hpp"
#include "desktop/src/native_webrtc/mic.hpp"
#include "desktop/src/native_webrtc/voice.hpp"
#include "desktop/src/native_webrtc/voice_codecs.hpp"

namespace zarvel::native_webrtc {

namespace {
// Null means no override, so make_layer falls back to the PulseAudio layer; it is atomic because a
// test may store a factory while a worker thread loads it.
std::atomic<MicLayerFactory> g_layer{nullptr};

// Read once per worker, so a factory set later only affects workers started after it.
std::unique_ptr<MicLayer> make_layer() {
    auto f = g_layer.load();
    return f ? f() : pulse_mic_layer();
}
}  // namespace

void set_mic_layer_factory(MicLayerFactory factory) {
    g_layer.store(factory);
}

// Returns without a word when the transport has no audio track; every failure before the loop is
// recorded on the transport and ends the worker.
void native_audio_worker(TransportPtr t) {
    if (!t->audio_track) return;
    auto layer = make_layer();
    auto device = choose_native_microphone(*layer, t->audio_device_id);
    if (!device) return record_native_transport_error(*t, device.error());
    auto config = choose_native_mic_config(*layer, *device);
    if (!config) return record_native_transport_error(*t, config.error());
    // At least one channel, so a configuration reporting 0 channels still gives the input
    // converter a nonzero count.
    const std::uint16_t channels = std::max<std::uint16_t>(config->channels, 1);
    auto channel = std::make_shared<MicChannel>();
    auto sender = std::make_shared<MicChannel::Sender>(channel);
    std::weak_ptr<NativeRtcTransport> weak = t;
    auto on_error = [weak](std::string e) {
        if (auto tt = weak.lock()) record_native_transport_error(*tt, "Native microphone stream error: " + e);
    };

    // For i24 the error is recorded and the stream is opened as f32 with a callback that ignores
    // every block, so that stream never feeds the channel.
    auto build = [&](std::optional<std::uint32_t> frames,
                     std::shared_ptr<MicChannel::Sender> s) -> Result<std::unique_ptr<CaptureStream>> {
        if (config->format == SampleFormat::i24) {
            record_native_transport_error(*t, "Unsupported native microphone sample format: i24");
            InputConfig f32 = *config;
            f32.format = SampleFormat::f32;
            return layer->build(*device, f32, frames, [](std::span<const std::uint8_t>) {}, on_error);
        }
        return layer->build(*device, *config, frames,
                            native_mic_input(config->format, channels, std::move(s), weak), on_error);
    };
    std::unique_ptr<CaptureStream> stream;
    // First try with a 480-frame buffer and a copy of the sender; if it succeeds, the original is
    // dropped. If it fails, the second try lets the layer pick the buffer size and takes the
    // original sender itself.
    if (auto first = build(480, std::make_shared<MicChannel::Sender>(*sender))) {
        stream = std::move(*first);
        sender.reset();
    } else {
        auto second = build(std::nullopt, std::move(sender));
        if (!second) return record_native_transport_error(*t, "Unable to start native microphone stream: " + second.error());
        stream = std::move(*second);
    }
    // On either path the worker holds no sender afterwards, so the channel's closed state depends
    // only on the senders the stream holds.
    sender.reset();
    if (auto s = stream->play(); !s)
        return record_native_transport_error(*t, "Unable to play native microphone stream: " + s.error());

    auto encoder = open_native_opus_encoder(t->audio_bitrate);
    if (!encoder) return record_native_transport_error(*t, "Unable to create Opus encoder: " + encoder.error());
    NativeVoiceState state(config->rate, speex_suppressor_factory());
    run_native_voice_loop(state, *channel, **encoder, *t->audio_track, *t);
    // Reached once the transport has closed or the channel reports closed.
    channel->close_receiver();
}

// The 100 ms receive timeout lets the loop see the transport's closed flag at least that often.
// Each block is drained into whole kVoiceFrame frames, and an encode failure pauses 20 ms before
// the next frame.
void run_native_voice_loop(NativeVoiceState& state, MicChannel& channel, VoiceEncoder& encoder, SampleTrack& track,
                           NativeRtcTransport& t) {
    std::vector<float> block;
    while (!t.closed.load()) {
        const auto r = channel.receive(block, std::chrono::milliseconds(100));
        if (r == MicChannel::Received::closed) return;
        if (r == MicChannel::Received::timeout) continue;
        take_native_block(state, block);
        while (state.pending.size() >= kVoiceFrame && !t.closed.load()) {
            if (process_native_voice_frame(state, encoder, track, t).encode_failed)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    }
}

// The detached thread holds the TransportPtr until the worker returns; for transport id "7" it is
// named "zarvel-rtc-audio-7".
void start_native_audio_worker(TransportPtr t) {
    if (!t->audio_enabled || !t->audio_track) return;
    try {
        const std::string name = "zarvel-rtc-audio-" + t->transport_id;
        std::thread([t = std::move(t), name]() mutable {
            set_current_thread_name(name);
            native_audio_worker(std::move(t));
        }).detach();
    } catch (const std::system_error&) {
        // No thread, no audio for this transport; nothing else is reported.
    }
}

}  // namespace zarvel::native_webrtc
