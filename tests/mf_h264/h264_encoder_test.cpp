/*
 * Tests the H.264 encoding path. It covers conversion of length-prefixed samples to Annex B and
 * splitting into NAL units, and the arithmetic for frame duration, key frame interval, peak
 * bitrate and saturating sample time. It checks that open_h264_encoder validates sizes and picks
 * the software encoder when ZARVEL_DISABLE_HW_ENCODER is set. Encoded streams are decoded with the
 * libavcodec helper to check profile, key frame placement, output size and sample time. Bitrate
 * and forced key frames are changed on a live encoder, and the libopenh264 backend is tested too.
 * EnvGuard sets the variable for one test and restores it.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "desktop/src/mf_h264/annex_b.hpp"
#include "desktop/src/mf_h264/encoder_backends.hpp"
#include "desktop/src/mf_h264/encoder_rules.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"
#include "tests/mf_h264/h264_decode.hpp"

namespace zarvel::mf_h264 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// ---- Annex B form and NAL units

struct AnnexCase {
    const char* what;
    Bytes in;
    Bytes out;
};

// Writes a 4-byte big-endian length followed by len fill bytes; for example, 300 becomes 00 00 01
// 2C.
Bytes prefixed(std::uint32_t len, std::uint8_t fill) {
    Bytes b = {static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
               static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    b.insert(b.end(), len, fill);
    return b;
}
// Writes a 4-byte start code followed by len fill bytes, which is the expected Annex B form of
// prefixed(len, fill).
Bytes coded(std::uint32_t len, std::uint8_t fill) {
    Bytes b = {0, 0, 0, 1};
    b.insert(b.end(), len, fill);
    return b;
}
Bytes cat(Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

// Only a sample made entirely of complete length-prefixed units is converted. A truncated unit,
// trailing bytes or a zero length leaves the whole input unchanged, including its valid first
// unit, as does input that is already Annex B.
TEST(AnnexB, SamplesComeOutWithStartCodes) {
    const Bytes already = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x65, 9};
    const Bytes three = {0, 0, 1, 0x65, 7, 7};
    const std::vector<AnnexCase> cases = {
        {"two length-prefixed units", cat(prefixed(3, 0x67), prefixed(2, 0x65)), cat(coded(3, 0x67), coded(2, 0x65))},
        // a 300-byte unit's prefix is 00 00 01 2C: it is still a length, not a start code
        {"unit of 256..511 bytes", cat(prefixed(300, 0x41), prefixed(5, 0x41)), cat(coded(300, 0x41), coded(5, 0x41))},
        {"already Annex B", already, already},
        {"three-byte start code", three, three},
        {"truncated last unit", cat(prefixed(3, 0x67), Bytes{0, 0, 0, 9, 0x65}), cat(prefixed(3, 0x67), Bytes{0, 0, 0, 9, 0x65})},
        {"trailing bytes", cat(prefixed(3, 0x67), Bytes{1, 2}), cat(prefixed(3, 0x67), Bytes{1, 2})},
        {"zero length", cat(Bytes{0, 0, 0, 0}, prefixed(2, 0x65)), cat(Bytes{0, 0, 0, 0}, prefixed(2, 0x65))},
        {"empty", {}, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(to_annex_b(c.in), c.out) << c.what;
}

TEST(AnnexB, NalUnitsAreSplitAtStartCodes) {
    // junk, AUD (4-byte code), SPS, PPS (3-byte code), IDR with trailing zeros, an empty unit
    const Bytes stream = {0xAA, 0, 0, 0, 1, 0x09, 0xF0, 0, 0, 0, 1, 0x67, 1, 2, 0, 0, 1, 0x68, 3,
                          0, 0, 1, 0x65, 4, 5, 0, 0, 0, 0, 1, 0, 0, 1, 0x41, 6};
    // The junk before the first start code is dropped, as are the zeros in front of the next start
    // code after the IDR. The empty unit between back-to-back codes is skipped, which leaves five
    // units.
    const auto units = annex_b_nal_units(stream);
    ASSERT_EQ(units.size(), 5u);
    EXPECT_EQ(Bytes(units[0].begin(), units[0].end()), (Bytes{0x09, 0xF0}));
    EXPECT_EQ(Bytes(units[1].begin(), units[1].end()), (Bytes{0x67, 1, 2}));
    EXPECT_EQ(Bytes(units[2].begin(), units[2].end()), (Bytes{0x68, 3}));
    EXPECT_EQ(Bytes(units[3].begin(), units[3].end()), (Bytes{0x65, 4, 5}));
    EXPECT_EQ(nal_type(units[4]), 1u);
    // A unit counts as key when its type, the low 5 bits, is 5: 0x65 is IDR. The second stream has
    // only type 1 (0x41) and an SPS (0x67), so it is not key.
    EXPECT_TRUE(access_unit_is_key_frame(stream));
    EXPECT_FALSE(access_unit_is_key_frame(Bytes{0, 0, 1, 0x41, 1, 0, 0, 1, 0x67}));
}

// ---- Arithmetic of the modes

TEST(EncoderRules, FrameRateZeroCountsAsOneAndPeaksSaturate) {
    // Frame rate 0 is treated as 1 frame per second, giving 10'000'000 ticks, and 30 fps gives
    // 10'000'000/30 = 333'333. The key frame interval is 3 s live and 1 s when recording. The
    // recording peak is 1.5 times the mean, capped at 2'147'483'647. Sample time saturates at
    // INT64_MAX.
    EXPECT_EQ(sample_duration_for(0), 10'000'000);
    EXPECT_EQ(sample_duration_for(30), 333'333);
    EXPECT_EQ(gop_size_for(0, false), 3u);
    EXPECT_EQ(gop_size_for(0, true), 1u);
    EXPECT_EQ(gop_size_for(60, false), 180u);
    EXPECT_EQ(gop_size_for(60, true), 60u);
    EXPECT_EQ(recording_peak_bitrate(3'000'000'000u), 2'147'483'647u);
    EXPECT_EQ(recording_peak_bitrate(4'000'000), 6'000'000u);
    EXPECT_EQ(advance_sample_time(INT64_MAX - 5, 333'333), INT64_MAX);
}

// ---- Opening

struct EnvGuard {
    // Remembers any old value, then sets the variable, or unsets it for null; the destructor puts
    // back the old value or unsets it again.
    explicit EnvGuard(const char* value) {
        if (const char* old = std::getenv("ZARVEL_DISABLE_HW_ENCODER")) saved = old;
        if (value) setenv("ZARVEL_DISABLE_HW_ENCODER", value, 1);
        else unsetenv("ZARVEL_DISABLE_HW_ENCODER");
    }
    ~EnvGuard() {
        if (saved) setenv("ZARVEL_DISABLE_HW_ENCODER", saved->c_str(), 1);
        else unsetenv("ZARVEL_DISABLE_HW_ENCODER");
    }
    std::optional<std::string> saved;
};

// Arguments in order are source width and height, output width and height, frames per second and
// recording, with bitrate defaulting to 1'000'000.
H264EncoderConfig config(std::uint32_t sw, std::uint32_t sh, std::uint32_t ow, std::uint32_t oh, std::uint8_t fps,
                         bool recording, std::uint32_t bitrate = 1'000'000) {
    return H264EncoderConfig{sw, sh, ow, oh, bitrate, fps, recording};
}

TEST(OpenH264Encoder, RefusesZeroAndOddSizes) {
    const EncoderDevice device{};
    struct Case {
        H264EncoderConfig cfg;
        const EncoderDevice* device;
        const char* error;
    };
    // A zero in either size fails before any check for odd sizes. With a device, the output size
    // must be even; without one, the source size must be even.
    const std::vector<Case> cases = {
        {config(0, 240, 320, 240, 30, false), &device, "Media Foundation H.264 encoder needs non-zero dimensions"},
        {config(320, 0, 320, 240, 30, true), &device, "Media Foundation H.264 encoder needs non-zero dimensions"},
        {config(320, 240, 0, 240, 30, false), nullptr, "Media Foundation H.264 encoder needs non-zero dimensions"},
        {config(320, 240, 320, 0, 30, false), nullptr, "Media Foundation H.264 encoder needs non-zero dimensions"},
        // without a device the capture size is encoded, so its oddness counts
        {config(321, 240, 320, 240, 30, false), nullptr, "Media Foundation H.264 encoder needs even dimensions, got 321x240"},
        {config(320, 240, 160, 91, 30, true), &device, "Media Foundation H.264 encoder needs even dimensions, got 160x91"},
    };
    for (const auto& c : cases) {
        auto enc = open_h264_encoder(c.cfg, c.device);
        ASSERT_FALSE(enc.has_value()) << c.error;
        EXPECT_EQ(enc.error(), c.error);
    }
    // with a device the scaler takes an odd capture to an even output
    auto ok = open_h264_encoder(config(321, 241, 160, 120, 30, false), &device);
    ASSERT_TRUE(ok.has_value()) << ok.error();
    EXPECT_TRUE(ok->has_scaler());
    EXPECT_EQ(ok->output_width(), 160u);
    // without one, the output size becomes the source size
    auto plain = open_h264_encoder(config(320, 240, 160, 120, 30, false), nullptr);
    ASSERT_TRUE(plain.has_value()) << plain.error();
    EXPECT_FALSE(plain->has_scaler());
    EXPECT_EQ(plain->output_width(), 320u);
    EXPECT_EQ(plain->output_height(), 240u);
}

// The empty string and "1" both disable hardware, so only the variable's presence matters.
TEST(OpenH264Encoder, VariableSkipsTheHardwarePathEvenWhenEmpty) {
    for (const char* value : {"", "1"}) {
        EnvGuard env(value);
        // a render node that is there: without the variable the vaapi device would be tried on it
        const EncoderDevice device{"/dev/null"};
        // Captures stderr to show that no hardware attempt or libva message appeared, and that the
        // ready line names libx264.
        testing::internal::CaptureStderr();
        auto enc = open_h264_encoder(config(64, 64, 64, 64, 30, false), &device);
        const std::string err = testing::internal::GetCapturedStderr();
        ASSERT_TRUE(enc.has_value()) << enc.error();
        EXPECT_FALSE(enc->hardware());
        EXPECT_EQ(enc->name(), "libx264");
        EXPECT_EQ(err.find("Hardware H.264 encoder unavailable"), std::string::npos) << err;
        EXPECT_EQ(err.find("libva"), std::string::npos) << "the render node was opened: " << err;
        EXPECT_NE(err.find("[h264] MF H.264 encoder ready: libx264 (64x64 @ 30 fps, 1000 kbps)"), std::string::npos)
            << err;
    }
    // Checked after the guards have restored the variable, so it compares the function with the
    // current environment.
    EXPECT_TRUE(hardware_encoder_disabled() == (std::getenv("ZARVEL_DISABLE_HW_ENCODER") != nullptr));
}

// ---- Encoding and decoding

struct EncodedRun {
    std::vector<AccessUnit> units;
    std::vector<int> key_inputs;  // which input frames produced a key access unit
};

// A frame is forced to be key when its index is in forced. Each frame must produce exactly one
// access unit, and key_inputs records which inputs produced a key unit.
EncodedRun encode_frames(H264Encoder& enc, std::uint32_t w, std::uint32_t h, int frames, const std::vector<int>& forced) {
    EncodedRun run;
    for (int n = 0; n < frames; ++n) {
        const auto px = test::test_picture(w, h, n);
        const bool force = std::find(forced.begin(), forced.end(), n) != forced.end();
        auto out = encode_h264_frame(enc, BgraImage{px.data(), w, h, w * 4}, force);
        EXPECT_TRUE(out.has_value()) << out.error();
        if (!out) break;
        EXPECT_EQ(out->size(), 1u) << "frame " << n;  // no frame is held back
        for (auto& u : *out) {
            if (access_unit_is_key_frame(u)) run.key_inputs.push_back(n);
            run.units.push_back(std::move(u));
        }
    }
    return run;
}

struct ModeCase {
    bool recording;
    std::uint8_t fps;
    int frames;
    std::vector<int> forced;
    int profile;
    std::vector<int> keys;
};

// At 5 fps live, the group is 15 frames, so a forced key at 7 restarts the count and the next key
// is at 22. At 10 fps recording, the group is 10 frames, so forcing 3 gives keys at 13 and 23.
TEST(EncodeH264Frame, BothModesDecodeWithTheirProfileGroupsAndForcedKeys) {
    EnvGuard env("1");
    const EncoderDevice device{};
    const std::vector<ModeCase> cases = {
        // live: Baseline, a key frame every 3 s; a forced one starts the next group
        {false, 5, 35, {7}, 66, {0, 7, 22}},
        {false, 5, 31, {}, 66, {0, 15, 30}},
        // recording: High, a key frame every second
        {true, 10, 25, {3}, 100, {0, 3, 13, 23}},
        {true, 10, 21, {}, 100, {0, 10, 20}},
    };
    for (const auto& c : cases) {
        auto enc = open_h264_encoder(config(320, 240, 160, 120, c.fps, c.recording), &device);
        ASSERT_TRUE(enc.has_value()) << enc.error();
        EXPECT_EQ(enc->profile(), static_cast<std::uint32_t>(c.profile));
        const EncodedRun run = encode_frames(*enc, 320, 240, c.frames, c.forced);
        EXPECT_EQ(run.key_inputs, c.keys) << "recording " << c.recording;
        // every key access unit carries its parameter sets
        for (const auto& u : run.units) {
            if (!access_unit_is_key_frame(u)) continue;
            bool sps = false, pps = false;
            for (auto nal : annex_b_nal_units(u)) {
                sps = sps || nal_type(nal) == 7;
                pps = pps || nal_type(nal) == 8;
            }
            EXPECT_TRUE(sps && pps);
        }
        // Every frame must decode, in the profile the encoder reported, at the 160x120 output size
        // rather than the 320x240 source.
        const auto report = test::decode_h264(run.units);
        EXPECT_EQ(report.error, "");
        EXPECT_EQ(report.profile, c.profile);
        ASSERT_EQ(report.pictures.size(), static_cast<std::size_t>(c.frames));
        for (const auto& p : report.pictures) {
            EXPECT_EQ(p.width, 160);
            EXPECT_EQ(p.height, 120);
        }
    }
}

TEST(EncodeH264Frame, ThousandFramesAt30FpsAdvanceTheSampleTime) {
    EnvGuard env("1");
    auto enc = open_h264_encoder(config(16, 16, 16, 16, 30, false), nullptr);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    // 1000 frames of 333'333 each add up to 333'333'000.
    EXPECT_EQ(enc->sample_duration(), 333'333);
    const auto px = test::test_picture(16, 16, 1);
    for (int n = 0; n < 1000; ++n) ASSERT_TRUE(encode_h264_frame(*enc, BgraImage{px.data(), 16, 16, 64}, false));
    EXPECT_EQ(enc->sample_time(), 333'333'000);
}

TEST(EncodeH264Frame, PicturesOfAnotherSizeAreScaledAndBadOnesRefused) {
    EnvGuard env("1");
    const EncoderDevice device{};
    auto enc = open_h264_encoder(config(320, 240, 160, 120, 10, true), &device);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    std::vector<AccessUnit> units;
    // The middle picture is 333x101, a size other than the configured source, and it must still
    // come out scaled to 160 wide.
    for (auto [w, h] : {std::pair{320u, 240u}, std::pair{333u, 101u}, std::pair{320u, 240u}}) {
        const auto px = test::test_picture(w, h, static_cast<int>(w));
        auto out = encode_h264_frame(*enc, BgraImage{px.data(), w, h, w * 4}, false);
        ASSERT_TRUE(out.has_value()) << out.error();
        units.insert(units.end(), out->begin(), out->end());
    }
    const auto report = test::decode_h264(units);
    ASSERT_EQ(report.pictures.size(), 3u);
    EXPECT_EQ(report.pictures[1].width, 160);
    const std::int64_t before = enc->sample_time();
    // Null pixel data is refused with a GPU scale/convert error, and the sample time stays where
    // it was.
    auto bad = encode_h264_frame(*enc, BgraImage{nullptr, 320, 240, 1280}, false);
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error().rfind("GPU scale/convert failed: ", 0), 0u) << bad.error();
    EXPECT_EQ(enc->sample_time(), before);  // a refused frame does not advance time
}

TEST(SetCodecProperty, BitRateChangesInPlaceAndKeyFramesOnRequest) {
    EnvGuard env("1");
    auto enc = open_h264_encoder(config(320, 240, 320, 240, 30, false, 4'000'000), nullptr);
    ASSERT_TRUE(enc.has_value()) << enc.error();
    auto bytes = [&](int from, int count) {
        std::size_t total = 0;
        for (int n = from; n < from + count; ++n) {
            const auto px = test::test_picture(320, 240, n);
            auto out = encode_h264_frame(*enc, BgraImage{px.data(), 320, 240, 1280}, false);
            EXPECT_TRUE(out.has_value());
            for (const auto& u : *out) total += u.size();
        }
        return total;
    };
    // Each measurement is preceded by 30 frames that are not counted, so the encoder can settle at
    // the new rate. Going from 4'000'000 to 250'000 is a 16-fold cut, and the test expects at
    // least four times fewer bytes.
    bytes(0, 30);
    const std::size_t high = bytes(30, 30);
    EXPECT_TRUE(set_codec_property(*enc, CodecProperty::mean_bit_rate, 250'000, "AVEncCommonMeanBitRate"));
    EXPECT_EQ(enc->bitrate(), 250'000u);
    bytes(60, 30);
    const std::size_t low = bytes(90, 30);
    EXPECT_LT(low * 4, high) << "high " << high << " low " << low;

    // A value of 1 makes the very next frame a single key access unit.
    EXPECT_TRUE(set_codec_property(*enc, CodecProperty::force_key_frame, 1, "AVEncVideoForceKeyFrame"));
    const auto px = test::test_picture(320, 240, 5);
    auto out = encode_h264_frame(*enc, BgraImage{px.data(), 320, 240, 1280}, false);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(out->size(), 1u);
    EXPECT_TRUE(access_unit_is_key_frame((*out)[0]));

    testing::internal::CaptureStderr();
    // Any other value is refused and leaves a line on stderr saying it was not applied.
    EXPECT_FALSE(set_codec_property(*enc, CodecProperty::force_key_frame, 2, "AVEncVideoForceKeyFrame"));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[h264] MF H.264 codec property AVEncVideoForceKeyFrame was not applied: only 1 requests a key frame\n");
}

// ---- The libopenh264 fallback

TEST(OpenH264Fallback, BaselineOnlyEncodesDecodableKeyedStream) {
    // The backend refuses profile 100 and accepts profile 66, the last request field.
    ASSERT_TRUE(openh264_encoder_present());
    BackendRequest high{160, 120, 500'000, 10, true, 100};
    EXPECT_FALSE(open_openh264_backend(high).has_value());
    BackendRequest base = high;
    base.profile = 66;
    auto b = open_openh264_backend(base);
    ASSERT_TRUE(b.has_value()) << b.error();
    std::vector<AccessUnit> units;
    std::vector<int> keys;
    for (int n = 0; n < 15; ++n) {
        auto planes = (*b)->writable_input();
        ASSERT_TRUE(planes.has_value());
        // The luma plane holds a diagonal ramp that moves with n. Both 80x60 chroma planes are
        // filled with 128.
        for (int y = 0; y < 120; ++y)
            for (int x = 0; x < 160; ++x) planes->data[0][y * planes->stride[0] + x] = static_cast<std::uint8_t>(x + n * 9 + y);
        for (int p = 1; p < 3; ++p)
            for (int y = 0; y < 60; ++y)
                for (int x = 0; x < 80; ++x) planes->data[p][y * planes->stride[p] + x] = 128;
        ASSERT_TRUE((*b)->push(n, n == 4).has_value());
        auto out = (*b)->drain();
        ASSERT_TRUE(out.has_value());
        for (auto& u : *out) {
            if (access_unit_is_key_frame(u)) keys.push_back(n);
            units.push_back(std::move(u));
        }
    }
    // A forced key at 4 restarts the 10-frame group, so the next key comes at 14.
    EXPECT_EQ(keys, (std::vector<int>{0, 4, 14}));  // a forced key starts the next group
    // Changing the bitrate after encoding has started must succeed.
    EXPECT_TRUE((*b)->set_bitrate(200'000).has_value());
    const auto report = test::decode_h264(units);
    EXPECT_EQ(report.profile, 66);
    ASSERT_EQ(report.pictures.size(), 15u);
    EXPECT_EQ(report.pictures[0].width, 160);
}

}  // namespace
}  // namespace zarvel::mf_h264
