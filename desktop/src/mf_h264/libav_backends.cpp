// The libavcodec encoders: h264_vaapi on a render node and libx264 in software.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/error.h>
#include <libavutil/frame.h>
#include <libavutil/hwcontext.h>
#include <libavutil/opt.h>
}

#include <climits>
#include <cstdio>
#include <cstdlib>

#include "desktop/src/mf_h264/encoder_backends.hpp"
#include "desktop/src/mf_h264/encoder_rules.hpp"

namespace zarvel::mf_h264 {

// Turns a negative libav error code into its library text followed by the code in hex; a code of
// -11, for example, shows as 0xFFFFFFF5. When the library has no text for it, only the hex in
// brackets is returned.
std::string codec_error_text(int code) {
    char text[AV_ERROR_MAX_STRING_SIZE] = {0};
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    if (av_strerror(code, text, sizeof text) < 0 || text[0] == 0) return std::string("(") + hex + ")";
    return std::string(text) + " (" + hex + ")";
}

// Only the presence of the variable counts, so setting it to any value, even an empty one,
// switches the hardware encoder off.
bool hardware_encoder_disabled() { return std::getenv("ZARVEL_DISABLE_HW_ENCODER") != nullptr; }

namespace {

struct ContextFree {
    void operator()(AVCodecContext* c) const { avcodec_free_context(&c); }
};
struct FrameFree {
    void operator()(AVFrame* f) const { av_frame_free(&f); }
};
struct PacketFree {
    void operator()(AVPacket* p) const { av_packet_free(&p); }
};
using ContextPtr = std::unique_ptr<AVCodecContext, ContextFree>;
using FramePtr = std::unique_ptr<AVFrame, FrameFree>;
using PacketPtr = std::unique_ptr<AVPacket, PacketFree>;

// Rate fields are ints in libavcodec, so larger values are capped: 3,000,000,000 becomes INT_MAX.
int clamp_int(std::uint64_t v) { return v > INT_MAX ? INT_MAX : static_cast<int>(v); }

// Rate control of both libraries: constant bit rate when live, peak-constrained variable when recording.
void set_rates(AVCodecContext* c, std::uint32_t bitrate, bool recording) {
    // The peak comes from recording_peak_bitrate only in recording mode; when live, the peak
    // equals the target, which gives constant bit rate.
    const std::uint32_t peak = recording ? recording_peak_bitrate(bitrate) : bitrate;
    c->bit_rate = bitrate;
    c->rc_max_rate = peak;
    // The rate buffer holds one second of peak bits, because the peak is in bits per second.
    c->rc_buffer_size = clamp_int(peak);
}

void set_common(AVCodecContext* c, const BackendRequest& r) {
    c->width = static_cast<int>(r.width);
    c->height = static_cast<int>(r.height);
    // A time base of 1/frame_rate makes each pts count whole frames, so push can pass the frame
    // index as pts without converting it.
    c->time_base = AVRational{1, static_cast<int>(r.frame_rate)};
    c->framerate = AVRational{static_cast<int>(r.frame_rate), 1};
    c->sample_aspect_ratio = AVRational{1, 1};
    c->gop_size = static_cast<int>(gop_size_for(static_cast<std::uint8_t>(r.frame_rate), r.recording));
    // Making the minimum key-frame spacing equal to the GOP size keeps key frames at a fixed
    // spacing.
    c->keyint_min = c->gop_size;
    // Without B-frames nothing is reordered, so packets leave the encoder in the order their
    // pictures went in.
    c->max_b_frames = 0;
    set_rates(c, r.bitrate, r.recording);
}

// Wraps one opened libavcodec context. The caller fills the planes from writable_input, then calls
// push, then drain. held_ keeps packets taken out early so that drain still returns everything
// oldest first.
class LibavBackend final : public EncoderBackend {
public:
    LibavBackend(std::string name, bool hardware, ContextPtr ctx, FramePtr input, bool recording)
        : name_(std::move(name)), hardware_(hardware), ctx_(std::move(ctx)), input_(std::move(input)),
          packet_(av_packet_alloc()), recording_(recording) {}

    const std::string& name() const override { return name_; }
    bool hardware() const override { return hardware_; }

    Result<InputPlanes> writable_input() override {
        // If the frame's buffer is still shared with the encoder, av_frame_make_writable first
        // gives it a private copy, so writing the next picture cannot change one still queued.
        if (const int err = av_frame_make_writable(input_.get()); err < 0) return fail(codec_error_text(err));
        InputPlanes p;
        p.nv12 = input_->format == AV_PIX_FMT_NV12;
        // NV12 has two planes (luma, then interleaved chroma) and YUV420P has three, so only those
        // entries are filled.
        for (int i = 0; i < (p.nv12 ? 2 : 3); ++i) {
            p.data[i] = input_->data[i];
            p.stride[i] = input_->linesize[i];
        }
        return p;
    }

    Status push(std::int64_t index, bool key_frame) override {
        AVFrame* send = input_.get();
        FramePtr hw;
        // For vaapi, the software NV12 picture is copied into a surface from the context's pool on
        // every push. The local frame is released when push returns.
        if (hardware_) {
            hw.reset(av_frame_alloc());
            if (!hw) return fail(codec_error_text(AVERROR(ENOMEM)));
            if (int err = av_hwframe_get_buffer(ctx_->hw_frames_ctx, hw.get(), 0); err < 0)
                return fail(codec_error_text(err));
            if (int err = av_hwframe_transfer_data(hw.get(), input_.get(), 0); err < 0)
                return fail(codec_error_text(err));
            send = hw.get();
        }
        send->pts = index;
        // AV_PICTURE_TYPE_I asks for an intra picture, and with forced-idr set libx264 makes it an
        // IDR. NONE leaves the choice to the encoder.
        send->pict_type = key_frame ? AV_PICTURE_TYPE_I : AV_PICTURE_TYPE_NONE;
        int err = avcodec_send_frame(ctx_.get(), send);
        if (err == AVERROR(EAGAIN)) {
            // The library wants its output taken first; keep it for the next drain.
            auto early = drain();
            // An error from draining is returned at once and the picture is not sent.
            if (!early) return fail(early.error());
            // drain already began with the old held_, so assigning here loses no earlier packets.
            held_ = std::move(*early);
            err = avcodec_send_frame(ctx_.get(), send);
        }
        if (err < 0) return fail(codec_error_text(err));
        return {};
    }

    Result<std::vector<AccessUnit>> drain() override {
        // Packets held back during push come first, which keeps the result oldest first.
        std::vector<AccessUnit> out = std::move(held_);
        held_.clear();
        for (;;) {
            const int err = avcodec_receive_packet(ctx_.get(), packet_.get());
            // EAGAIN means the encoder needs more input and EOF means it has been flushed; either
            // way the collection ends without error.
            if (err == AVERROR(EAGAIN) || err == AVERROR_EOF) return out;
            if (err < 0) return fail(codec_error_text(err));
            // Empty packets are skipped, so every returned access unit has at least one byte.
            if (packet_->size > 0) out.emplace_back(packet_->data, packet_->data + packet_->size);
            // Unreferencing clears the packet so the same AVPacket can be reused on the next pass.
            av_packet_unref(packet_.get());
        }
    }

    Status set_bitrate(std::uint32_t bitrate) override {
        // libx264 takes new rates in place before its next picture; the vaapi encoder fixes them at open.
        if (hardware_) return fail(codec_error_text(AVERROR(ENOSYS)));
        set_rates(ctx_.get(), bitrate, recording_);
        return {};
    }

private:
    std::string name_;
    bool hardware_;
    ContextPtr ctx_;
    FramePtr input_;
    PacketPtr packet_;
    bool recording_;
    std::vector<AccessUnit> held_;
};

FramePtr make_input(AVPixelFormat fmt, const BackendRequest& r, int& err) {
    FramePtr f(av_frame_alloc());
    if (!f) {
        err = AVERROR(ENOMEM);
        return nullptr;
    }
    f->format = fmt;
    f->width = static_cast<int>(r.width);
    f->height = static_cast<int>(r.height);
    // Alignment 0 lets libavutil choose the plane alignment, so the line sizes may be larger than
    // the width.
    err = av_frame_get_buffer(f.get(), 0);
    if (err < 0) return nullptr;
    return f;
}

const char* x264_profile_name(std::uint32_t profile) {
    // Any value other than 100 or 77 falls back to baseline.
    return profile == 100 ? "high" : profile == 77 ? "main" : "baseline";
}

}  // namespace

bool vaapi_encoder_present() { return avcodec_find_encoder_by_name("h264_vaapi") != nullptr; }
bool x264_encoder_present() { return avcodec_find_encoder_by_name("libx264") != nullptr; }

// An empty render node, or a failure to create the device, gives null. The void pointer hides
// AVBufferRef from callers, and the deleter drops the reference.
std::shared_ptr<void> open_vaapi_device(const std::string& render_node) {
    if (render_node.empty()) return nullptr;
    AVBufferRef* dev = nullptr;
    if (av_hwdevice_ctx_create(&dev, AV_HWDEVICE_TYPE_VAAPI, render_node.c_str(), nullptr, 0) < 0) return nullptr;
    return std::shared_ptr<void>(dev, [](void* p) {
        auto* ref = static_cast<AVBufferRef*>(p);
        av_buffer_unref(&ref);
    });
}

Result<std::unique_ptr<EncoderBackend>> open_vaapi_backend(const BackendRequest& r,
                                                           const std::shared_ptr<void>& device) {
    const AVCodec* codec = avcodec_find_encoder_by_name("h264_vaapi");
    if (!codec || !device) return fail(codec_error_text(AVERROR_ENCODER_NOT_FOUND));
    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return fail(codec_error_text(AVERROR(ENOMEM)));
    set_common(c.get(), r);
    c->pix_fmt = AV_PIX_FMT_VAAPI;
    // Any profile other than 100 or 77 becomes Constrained Baseline.
    c->profile = r.profile == 100 ? FF_PROFILE_H264_HIGH
                 : r.profile == 77 ? FF_PROFILE_H264_MAIN
                                   : FF_PROFILE_H264_CONSTRAINED_BASELINE;
    AVBufferRef* frames = av_hwframe_ctx_alloc(static_cast<AVBufferRef*>(device.get()));
    if (!frames) return fail(codec_error_text(AVERROR(ENOMEM)));
    auto* fc = reinterpret_cast<AVHWFramesContext*>(frames->data);
    fc->format = AV_PIX_FMT_VAAPI;
    fc->sw_format = AV_PIX_FMT_NV12;
    fc->width = c->width;
    fc->height = c->height;
    // The pool starts with 8 surfaces at the encoded size, and push takes one from it for each
    // picture.
    fc->initial_pool_size = 8;
    if (int err = av_hwframe_ctx_init(frames); err < 0) {
        // Until it is assigned to hw_frames_ctx below, the frames reference belongs to this
        // function, so it is released here on failure.
        av_buffer_unref(&frames);
        return fail(codec_error_text(err));
    }
    c->hw_frames_ctx = frames;  // the context owns it now
    av_opt_set(c->priv_data, "rc_mode", r.recording ? "VBR" : "CBR", 0);
    // async_depth 1 keeps at most one picture in flight in the vaapi encoder.
    av_opt_set_int(c->priv_data, "async_depth", 1, 0);
    if (int err = avcodec_open2(c.get(), codec, nullptr); err < 0) return fail(codec_error_text(err));
    int err = 0;
    // The software NV12 frame at the output size is where writable_input's planes point; push
    // uploads it into a surface.
    FramePtr input = make_input(AV_PIX_FMT_NV12, r, err);
    if (!input) return fail(codec_error_text(err));
    return std::unique_ptr<EncoderBackend>(
        new LibavBackend("h264_vaapi", true, std::move(c), std::move(input), r.recording));
}

Result<std::unique_ptr<EncoderBackend>> open_x264_backend(const BackendRequest& r) {
    const AVCodec* codec = avcodec_find_encoder_by_name("libx264");
    if (!codec) return fail(codec_error_text(AVERROR_ENCODER_NOT_FOUND));
    ContextPtr c(avcodec_alloc_context3(codec));
    if (!c) return fail(codec_error_text(AVERROR(ENOMEM)));
    set_common(c.get(), r);
    c->pix_fmt = AV_PIX_FMT_YUV420P;
    // A thread count of 0 lets libavcodec choose the number of threads.
    c->thread_count = 0;
    // Low latency in both modes: every picture comes out of the call that put it in, so callers can
    // pair outputs with their capture times. No scene-cut key frames: the groups stay exact.
    av_opt_set(c->priv_data, "preset", "veryfast", 0);
    av_opt_set(c->priv_data, "tune", "zerolatency", 0);
    av_opt_set(c->priv_data, "profile", x264_profile_name(r.profile), 0);
    av_opt_set_int(c->priv_data, "forced-idr", 1, 0);
    // repeat-headers makes libx264 write SPS and PPS again before every key frame, so each key
    // access unit can be decoded on its own.
    av_opt_set(c->priv_data, "x264-params", "scenecut=0:repeat-headers=1", 0);
    if (int err = avcodec_open2(c.get(), codec, nullptr); err < 0) return fail(codec_error_text(err));
    int err = 0;
    FramePtr input = make_input(AV_PIX_FMT_YUV420P, r, err);
    if (!input) return fail(codec_error_text(err));
    return std::unique_ptr<EncoderBackend>(
        new LibavBackend("libx264", false, std::move(c), std::move(input), r.recording));
}

}  // namespace zarvel::mf_h264
