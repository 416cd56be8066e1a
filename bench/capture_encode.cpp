// Live capture -> scale -> encode at 1080p: a capture session on the X screen (frames on change, into
// the frame slot) feeding our encoder on another thread, as the native video path and the clip
// recorder run it; next to bare libx264 (+ libswscale) on the same captured frames.
// Needs a 1920x1080 display: xvfb-run -a -s "-screen 0 1920x1080x24" scripts/bench capture_encode
extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <benchmark/benchmark.h>
#include <x264.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

#include "bench/desktop_pictures.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"
#include "desktop/src/win_capture/capture_session.hpp"
#include "platform/windows.hpp"

namespace {

namespace wc = zarvel::win_capture;
using namespace std::chrono_literals;
// The first monitor must be this wide, and Painter draws pictures of this size.
constexpr std::uint32_t kW = 1920, kH = 1080;
// The number of pictures Painter cycles through, and also the most frames kept for the bare
// encoder.
constexpr int kPictures = 30;

// Shows the pictures in turn on a full-screen window of its own connection, at most 60 a second.
class Painter {
public:
    // Connects to the display named by the environment. On a connection error it returns before
    // starting the thread, which leaves ok() false.
    Painter() : pictures_(zarvel::bench::desktop_pictures(kW, kH, kPictures)) {
        c_ = xcb_connect(nullptr, nullptr);
        if (xcb_connection_has_error(c_)) return;
        xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
        window_ = xcb_generate_id(c_);
        const std::uint32_t values[] = {1};
        // Override-redirect (value 1) keeps the window manager from moving or decorating the
        // window, so it covers 1920x1080 from 0,0.
        xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, kW, kH, 0,
                          XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, XCB_CW_OVERRIDE_REDIRECT, values);
        xcb_map_window(c_, window_);
        gc_ = xcb_generate_id(c_);
        xcb_create_gc(c_, gc_, window_, 0, nullptr);
        depth_ = screen->root_depth;
        xcb_flush(c_);
        // The thread starts last, once the window and graphics context exist.
        thread_ = std::thread([this] { run(); });
    }
    // Stops and joins the thread before closing the connection, because run() uses that
    // connection.
    ~Painter() {
        stop_ = true;
        if (thread_.joinable()) thread_.join();
        xcb_disconnect(c_);
    }
    // True only when the constructor got as far as starting the thread.
    bool ok() const { return thread_.joinable(); }

private:
    void run() {
        for (int n = 0; !stop_; ++n) {
            const auto start = std::chrono::steady_clock::now();
            const auto& p = pictures_[n % kPictures];
            // Sends each picture in bands of 32 rows, 1920 × 32 × 4 = 245,760 bytes each, instead
            // of one 8,294,400-byte request. Since 1080 = 33 × 32 + 24, the last band has 24 rows.
            for (std::uint32_t y = 0; y < kH; y += 32) {
                const std::uint32_t rows = std::min<std::uint32_t>(32, kH - y);
                xcb_put_image(c_, XCB_IMAGE_FORMAT_Z_PIXMAP, window_, gc_, kW, static_cast<std::uint16_t>(rows), 0,
                              static_cast<std::int16_t>(y), 0, depth_, kW * rows * 4, &p[std::size_t{y} * kW * 4]);
            }
            // A get-input-focus round trip returns only after the server has handled the earlier
            // puts, so the picture is drawn before the wait starts.
            free(xcb_get_input_focus_reply(c_, xcb_get_input_focus(c_), nullptr));  // drawn
            // Waiting until 16 ms after the start caps the rate at about 62 pictures a second
            // (1000 / 16 = 62.5).
            std::this_thread::sleep_until(start + 16ms);
        }
    }
    std::vector<std::vector<std::uint8_t>> pictures_;
    xcb_connection_t* c_ = nullptr;
    xcb_window_t window_ = 0;
    xcb_gcontext_t gc_ = 0;
    // Replaced by the root depth once connected.
    std::uint8_t depth_ = 24;
    // Written by the destructor and read by run() on the painter thread.
    std::atomic<bool> stop_{false};
    std::thread thread_;
};

// What the capture delivered, kept for the bare encoder.
std::mutex g_kept_mutex;
// Filled by the capture callback on the capture thread and copied by bare_x264_on_captured; both
// sides hold g_kept_mutex.
std::vector<wc::FrameTexture> g_kept;

void capture_scale_encode(benchmark::State& state, std::uint32_t ow, std::uint32_t oh, bool recording,
                          std::uint32_t bitrate) {
    // Set with overwrite before the encoder opens and never unset, so it stays set for the rest of
    // the process.
    setenv("ZARVEL_DISABLE_HW_ENCODER", "1", 1);
    Painter painter;
    auto monitors = zarvel::platform::windows::list_monitors();
    // Only the first monitor's width is checked against 1920.
    if (!painter.ok() || !monitors || monitors->empty() || monitors->front().bounds.width != kW) {
        state.SkipWithError("needs a 1920x1080 X display");
        return;
    }
    wc::NativeVideoFrameSlot slot;
    std::atomic<bool> stop{false};
    std::atomic<std::uint64_t> captured{0};
    // The capture session runs on its own thread until stop is set. Each frame is counted,
    // possibly kept, and written into slot, where the timed loop takes it.
    std::thread capture([&] {
        (void)wc::run_capture_session(
            {"screen:" + std::to_string(monitors->front().id), "screen", 60}, wc::create_capture_device().value(),
            [&] { return stop.load(); },
            [&](wc::CapturedFrame f) {
                ++captured;
                {
                    std::lock_guard lock(g_kept_mutex);
                    // Keeps only even sequence numbers, up to 30 frames across all runs.
                    if (g_kept.size() < kPictures && f.sequence % 2 == 0) g_kept.push_back(f.texture);
                }
                (void)wc::write_native_video_frame(slot, {std::move(f), false});
            });
    });
    const zarvel::mf_h264::EncoderDevice device{};
    std::optional<zarvel::mf_h264::H264Encoder> enc;
    // Never set, so only the 2 s timeout can end a wait.
    std::atomic<bool> never{false};
    for (auto _ : state) {
        auto take = wc::take_native_video_frame(slot, never, 2s);
        // If no frame arrives within 2 s, the run ends as an error.
        if (!take || !take->entry) {
            state.SkipWithError("no frame came");
            break;
        }
        const wc::FrameBuffer& b = *take->entry->frame.texture;
        // The encoder opens on the first frame, because its source width and height come from that
        // frame.
        if (!enc) {
            auto opened = zarvel::mf_h264::open_h264_encoder({b.width, b.height, ow, oh, bitrate, 60, recording}, &device);
            if (!opened) {
                state.SkipWithError(opened.error().c_str());
                break;
            }
            enc.emplace(std::move(*opened));
        }
        auto out = zarvel::mf_h264::encode_h264_frame(*enc, {b.bgra.data(), b.width, b.height, b.stride}, false);
        benchmark::DoNotOptimize(out);
    }
    // The capture thread holds slot, stop and captured by reference. It must be stopped and joined
    // before they leave scope.
    stop = true;
    capture.join();
    // Encoded pictures per second of real time. captured_fps counts every frame the callback saw,
    // whether or not the loop took it.
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    state.counters["captured_fps"] = benchmark::Counter(static_cast<double>(captured.load()), benchmark::Counter::kIsRate);
}

// Bare libx264 with the settings of our recording mode, converting each captured frame in the loop.
void bare_x264_on_captured(benchmark::State& state) {
    // Frames exist only if a capture benchmark ran earlier in the same process; the registration
    // order below puts the recording capture first.
    std::vector<wc::FrameTexture> frames;
    {
        std::lock_guard lock(g_kept_mutex);
        frames = g_kept;
    }
    if (frames.empty()) {
        state.SkipWithError("run the capture benchmark first (no captured frames)");
        return;
    }
    x264_param_t param;
    // Recording settings: 60 fps, and a key frame every 60 pictures (one a second) with scene cuts
    // off. There are no B-frames, and the average bitrate is 12,000 kbit/s, matching the
    // 12,000,000 bit/s of the recording benchmark. The VBV limit and buffer are 18,000, which is
    // 1.5 times that.
    x264_param_default_preset(&param, "veryfast", "zerolatency");
    param.i_width = kW;
    param.i_height = kH;
    param.i_csp = X264_CSP_I420;
    param.i_fps_num = 60;
    param.i_fps_den = 1;
    param.i_keyint_max = param.i_keyint_min = 60;
    param.i_scenecut_threshold = 0;
    param.i_bframe = 0;
    param.rc.i_rc_method = X264_RC_ABR;
    param.rc.i_bitrate = 12'000;
    param.rc.i_vbv_max_bitrate = param.rc.i_vbv_buffer_size = 18'000;
    param.b_repeat_headers = 1;
    param.b_annexb = 1;
    x264_param_apply_profile(&param, "high");
    x264_t* enc = x264_encoder_open(&param);
    // Point sampling at equal sizes converts BGRA to I420 without scaling.
    SwsContext* sws = sws_getContext(kW, kH, AV_PIX_FMT_BGRA, kW, kH, AV_PIX_FMT_YUV420P, SWS_POINT, nullptr, nullptr,
                                     nullptr);
    x264_picture_t pic, out_pic;
    x264_picture_alloc(&pic, X264_CSP_I420, kW, kH);
    x264_nal_t* nals = nullptr;
    int count = 0;
    std::int64_t pts = 0;
    for (auto _ : state) {
        // pts cycles through the kept frames. Each frame is converted at its own stride, but the
        // converter is fixed to 1920x1080.
        const wc::FrameBuffer& b = *frames[static_cast<std::size_t>(pts) % frames.size()];
        const std::uint8_t* src[1] = {b.bgra.data()};
        const int stride[1] = {static_cast<int>(b.stride)};
        sws_scale(sws, src, stride, 0, kH, pic.img.plane, pic.img.i_stride);
        pic.i_pts = pts++;
        benchmark::DoNotOptimize(x264_encoder_encode(enc, &nals, &count, &pic, &out_pic));
    }
    state.counters["fps"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
    x264_picture_clean(&pic);
    sws_freeContext(sws);
    x264_encoder_close(enc);
}

// The recording case keeps 1080p and sets 12 Mbit/s; the live case scales to 720p at 4 Mbit/s.
void BM_CaptureScaleEncode_Recording_1080p60(benchmark::State& s) {
    capture_scale_encode(s, 1920, 1080, true, 12'000'000);
}
void BM_CaptureScaleEncode_Live_1080p_to_720p(benchmark::State& s) {
    capture_scale_encode(s, 1280, 720, false, 4'000'000);
}
void BM_BareX264_Recording_1080p60_SameCapturedFrames(benchmark::State& s) { bare_x264_on_captured(s); }

// Real time is used because each iteration waits on the capture thread; each benchmark runs at
// least 4 s.
BENCHMARK(BM_CaptureScaleEncode_Recording_1080p60)->Unit(benchmark::kMillisecond)->MinTime(4)->UseRealTime();
BENCHMARK(BM_BareX264_Recording_1080p60_SameCapturedFrames)->Unit(benchmark::kMillisecond)->MinTime(4)->UseRealTime();
BENCHMARK(BM_CaptureScaleEncode_Live_1080p_to_720p)->Unit(benchmark::kMillisecond)->MinTime(4)->UseRealTime();

}  // namespace
