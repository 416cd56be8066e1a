// The H.264 path at 1080p: BGRA pictures scaled, converted and encoded by our encoder, next to bare
// libx264 (with the same settings) on the same pictures, converted beforehand or by libswscale in the loop.
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <benchmark/benchmark.h>
#include <x264.h>

#include <cstdint>
#include <vector>

#include "bench/desktop_pictures.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"
#include "platform/windows.hpp"

namespace {

using Picture = std::vector<std::uint8_t>;
// The number of pictures each benchmark cycles through.
constexpr int kPictures = 30;

// The pictures at one size, made once (bench/desktop_pictures.hpp).
const std::vector<Picture>& pictures(std::uint32_t w, std::uint32_t h) {
    // Holds one size at a time. Asking for another size rebuilds the cache in place, which
    // invalidates references from earlier calls. With the registration order below, the 1920x1080
    // set is built, replaced for 2560x1440, then built again for the live run.
    static std::vector<Picture> cache;
    static std::uint32_t cw = 0, ch = 0;
    if (cw == w && ch == h) return cache;
    cache = zarvel::bench::desktop_pictures(w, h, kPictures);
    cw = w;
    ch = h;
    return cache;
}

void ours(benchmark::State& state, std::uint32_t sw, std::uint32_t sh, std::uint32_t ow, std::uint32_t oh,
          std::uint8_t fps, bool recording, std::uint32_t bitrate) {
    // Set with overwrite before the encoder opens and never unset.
    setenv("ZARVEL_DISABLE_HW_ENCODER", "1", 1);
    const auto& pics = pictures(sw, sh);
    const zarvel::mf_h264::EncoderDevice device{};
    // The source is sw×sh and the output ow×oh, so any scaling happens inside the encoder.
    auto enc = zarvel::mf_h264::open_h264_encoder({sw, sh, ow, oh, bitrate, fps, recording}, &device);
    if (!enc) {
        state.SkipWithError(enc.error().c_str());
        return;
    }
    std::size_t bytes = 0;
    int n = 0;
    for (auto _ : state) {
        // Cycles through the 30 pictures; the rows are tightly packed at sw × 4 bytes.
        const auto& p = pics[n++ % kPictures];
        auto out = zarvel::mf_h264::encode_h264_frame(*enc, {p.data(), sw, sh, sw * 4}, false);
        if (!out) {
            state.SkipWithError(out.error().c_str());
            return;
        }
        // Adds up the size of every output unit of this picture.
        for (const auto& u : *out) bytes += u.size();
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    // Average bits per picture times fps. For example, 25,000 bytes a picture at 60 gives 25,000 ×
    // 8 × 60 / 1000 = 12,000 kbit/s.
    state.counters["kbit_per_s_at_rate"] =
        static_cast<double>(bytes) * 8 * fps / 1000 / static_cast<double>(state.iterations());
}

// Capture -> scale -> encode: each picture is grabbed from the X screen (MIT-SHM) and an equally large
// desktop-like picture is encoded (an idle Xvfb screen would make the encoder's work trivial).
// Needs a display of at least 1920x1080 (xvfb-run -s "-screen 0 1920x1080x24").
void capture_then_encode(benchmark::State& state, bool encode) {
    using namespace zarvel::platform::windows;
    setenv("ZARVEL_DISABLE_HW_ENCODER", "1", 1);
    // Captures the top-left 1920x1080 of the screen.
    auto capture = Capture::open_area(Rect{0, 0, 1920, 1080});
    if (!capture) {
        state.SkipWithError(("no screen to capture: " + capture.error()).c_str());
        return;
    }
    const auto& pics = pictures(1920, 1080);
    const zarvel::mf_h264::EncoderDevice device{};
    auto enc = zarvel::mf_h264::open_h264_encoder({1920, 1080, 1920, 1080, 12'000'000, 60, true}, &device);
    if (!enc) {
        state.SkipWithError(enc.error().c_str());
        return;
    }
    Image image;
    int n = 0;
    for (auto _ : state) {
        // Any failed grab ends the run as an error.
        if (auto g = capture->grab(image); !g) {
            state.SkipWithError(g.error().c_str());
            return;
        }
        benchmark::DoNotOptimize(image.bgra.data());
        // Without encode, only the grab is timed.
        if (!encode) continue;
        // Encodes a desktop picture of the same size rather than the grabbed image, whose pixels
        // are only kept alive.
        const auto& p = pics[n++ % kPictures];
        auto out = zarvel::mf_h264::encode_h264_frame(*enc, {p.data(), 1920, 1080, 1920 * 4}, false);
        if (!out) {
            state.SkipWithError(out.error().c_str());
            return;
        }
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

// Bare libx264 with the settings our recording mode gives it.
void bare_x264(benchmark::State& state, std::uint32_t w, std::uint32_t h, std::uint8_t fps, std::uint32_t bitrate,
               bool convert_in_loop) {
    const auto& pics = pictures(w, h);
    x264_param_t param;
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    param.i_width = static_cast<int>(w);
    param.i_height = static_cast<int>(h);
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = fps;
    param.i_fps_den = 1;
    // A key frame every fps pictures, which is one a second; scene cuts are off so none are added.
    param.i_keyint_max = fps;
    param.i_keyint_min = fps;
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    // Converts bits per second to kbit per second: 12,000,000 gives 12,000.
    param.rc.i_bitrate = static_cast<int>(bitrate / 1000);
    // 1.5 times the bitrate, 18,000 kbit/s for 12 Mbit/s, also used as the buffer size.
    param.rc.i_vbv_max_bitrate = static_cast<int>(bitrate * 3 / 2 / 1000);
    param.rc.i_vbv_buffer_size = param.rc.i_vbv_max_bitrate;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    x264_param_apply_profile(&param, "high");
    x264_t* enc = x264_encoder_open(&param);
    if (!enc) {
        state.SkipWithError("x264_encoder_open failed");
        return;
    }
    SwsContext* sws = sws_getContext(static_cast<int>(w), static_cast<int>(h), AV_PIX_FMT_BGRA, static_cast<int>(w),
                                     static_cast<int>(h), AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr, nullptr);
    // All 30 pictures are converted to I420 before the loop, so the pre-converted variant times
    // only encoding.
    std::vector<x264_picture_t> converted(kPictures);
    for (int i = 0; i < kPictures; ++i) {
        x264_picture_alloc(&converted[i], X264_CSP_I420, static_cast<int>(w), static_cast<int>(h));
        const std::uint8_t* src[1] = {pics[i].data()};
        const int stride[1] = {static_cast<int>(w * 4)};
        sws_scale(sws, src, stride, 0, static_cast<int>(h), converted[i].img.plane, converted[i].img.i_stride);
    }
    x264_picture_t out_pic;
    x264_nal_t* nals = nullptr;
    int nal_count = 0;
    std::int64_t pts = 0;
    int n = 0;
    for (auto _ : state) {
        x264_picture_t& pic = converted[n % kPictures];
        // The in-loop variant converts again into the same picture buffers before each encode.
        if (convert_in_loop) {
            const std::uint8_t* src[1] = {pics[n % kPictures].data()};
            const int stride[1] = {static_cast<int>(w * 4)};
            sws_scale(sws, src, stride, 0, static_cast<int>(h), pic.img.plane, pic.img.i_stride);
        }
        ++n;
        // Timestamps rise by one per picture, independent of which buffer is reused.
        pic.i_pts = pts++;
        const int size = x264_encoder_encode(enc, &nals, &nal_count, &pic, &out_pic);
        benchmark::DoNotOptimize(size);
    }
    state.SetItemsProcessed(state.iterations());
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    for (auto& p : converted) x264_picture_clean(&p);
    sws_freeContext(sws);
    x264_encoder_close(enc);
}

// Recording benchmarks encode at 12 Mbit/s; the live benchmark scales 1080p to 720p at 30 fps and
// 4 Mbit/s.
void BM_Ours_Recording_1080p60(benchmark::State& s) { ours(s, 1920, 1080, 1920, 1080, 60, true, 12'000'000); }
void BM_Ours_Recording_1440p_to_1080p(benchmark::State& s) { ours(s, 2560, 1440, 1920, 1080, 60, true, 12'000'000); }
void BM_Ours_Live_1080p_to_720p30(benchmark::State& s) { ours(s, 1920, 1080, 1280, 720, 30, false, 4'000'000); }
void BM_BareX264_1080p60_PreConverted(benchmark::State& s) { bare_x264(s, 1920, 1080, 60, 12'000'000, false); }
void BM_BareX264_1080p60_SwscaleInLoop(benchmark::State& s) { bare_x264(s, 1920, 1080, 60, 12'000'000, true); }

void BM_Capture_1080p(benchmark::State& s) { capture_then_encode(s, false); }
void BM_Ours_Capture_Scale_Encode_1080p60(benchmark::State& s) { capture_then_encode(s, true); }

// Real time with at least 3 s per benchmark; the order decides how often pictures() rebuilds its
// cache.
BENCHMARK(BM_Capture_1080p)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Ours_Capture_Scale_Encode_1080p60)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Ours_Recording_1080p60)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_BareX264_1080p60_PreConverted)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_BareX264_1080p60_SwscaleInLoop)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Ours_Recording_1440p_to_1080p)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();
BENCHMARK(BM_Ours_Live_1080p_to_720p30)->Unit(benchmark::kMillisecond)->MinTime(3)->UseRealTime();

}  // namespace
