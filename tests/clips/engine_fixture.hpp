#pragma once
// A replay engine without threads: its ring is filled by the test (pictures of a real H.264 stream
// at chosen engine times, sound blocks), so that saving and recording read what a running engine
// would have stored.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>

#include "desktop/src/clip_engine/clip_engine.hpp"
#include "tests/clips/media_fixture.hpp"

namespace zarvel::clips::testing {

using clip_engine::ClipAudioBlock;
using clip_engine::ClipEngine;
using clip_engine::ClipRing;
using clip_engine::ClipVideoSample;

// Ten seconds of 320 × 240 at 30 pictures a second, a key frame every second.
inline const H264Clip& ten_seconds() {
    static const H264Clip clip = [] {
        char tmpl[] = "/tmp/zarvel-h264-XXXXXX";
        const fs::path d = ::mkdtemp(tmpl);
        H264Clip c = make_h264(d, 320, 240, 10.0, 30);
        fs::remove_all(d);
        return c;
    }();
    return clip;
}

// An engine that started `age` ago, replaying `seconds`.
inline ClipEngine fake_engine(std::uint32_t seconds, std::chrono::microseconds age) {
    ClipEngine e;
    e.settings.seconds = seconds;
    e.settings.fps = 30;
    e.started = std::chrono::steady_clock::now() - age;
    e.stop = std::make_shared<std::atomic<bool>>(false);
    e.ring = std::make_shared<Poisonable<ClipRing>>();
    e.recording = std::make_unique<Poisonable<std::optional<clip_engine::RecordingHandle>>>();
    return e;
}

// Stores pictures first..last of the clip, picture i at base + i × 33,333 µs.
inline void store_video(ClipEngine& e, const H264Clip& clip, std::size_t first, std::size_t last, std::int64_t base) {
    auto ring = e.ring->lock();
    ASSERT_TRUE(ring);
    (*ring)->sps = clip.sps;
    (*ring)->pps = clip.pps;
    (*ring)->width = 320;
    (*ring)->height = 240;
    for (std::size_t i = first; i < last && i < clip.samples.size(); ++i) {
        if ((*ring)->video.empty() && !clip.samples[i].keyframe) continue;
        ClipVideoSample s;
        s.data = std::make_shared<const std::vector<std::uint8_t>>(clip.samples[i].data);
        s.micros = base + static_cast<std::int64_t>(i) * 33333;
        s.keyframe = clip.samples[i].keyframe;
        (*ring)->video_bytes += s.data->size();
        (*ring)->video.push_back(std::move(s));
    }
}

// A block of `frames` stereo frames of a constant value at engine time micros.
inline ClipAudioBlock block(std::int64_t micros, std::size_t frames, std::int16_t value) {
    ClipAudioBlock b;
    b.micros = micros;
    b.samples.assign(frames * 2, value);
    return b;
}

}  // namespace zarvel::clips::testing
