#pragma once
// The real suppressor and encoder of the voice chain: libspeexdsp's preprocessor (denoise with its
// speech probability) on 480-sample frames at 48 kHz, and libopus at 48 kHz mono for voice.
#include <cstdint>
#include <memory>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/voice.hpp"

namespace zarvel::native_webrtc {

SuppressorFactory speex_suppressor_factory();

// 48 kHz mono VoIP at `bitrate` bit/s, complexity 6, voice signal, in-band FEC, 5 % expected loss,
// variable bit rate and discontinuous transmission.
Result<std::unique_ptr<VoiceEncoder>> open_native_opus_encoder(std::uint32_t bitrate);

}  // namespace zarvel::native_webrtc
