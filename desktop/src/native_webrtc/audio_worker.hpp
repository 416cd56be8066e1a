#pragma once
// The microphone worker's parts that tests drive directly.
#include <memory>

#include "desktop/src/native_webrtc/mic.hpp"
#include "desktop/src/native_webrtc/voice.hpp"

namespace zarvel::native_webrtc {

// The audio device layer the worker opens (PulseAudio unless a test put its own in place).
using MicLayerFactory = std::unique_ptr<MicLayer> (*)();
void set_mic_layer_factory(MicLayerFactory factory);

// The worker's body (normally on its own thread).
void native_audio_worker(TransportPtr transport);
// The processing loop: blocks from the channel into frames until the transport closes or the channel
// has no sender left.
void run_native_voice_loop(NativeVoiceState& state, MicChannel& channel, VoiceEncoder& encoder, SampleTrack& track,
                           NativeRtcTransport& transport);

}  // namespace zarvel::native_webrtc
