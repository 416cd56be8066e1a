// Opening and running the encoder: device and library choice, scaling and conversion with
// libswscale, synthetic time stamps, Annex B output.
extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

#include <cstdio>
#include <filesystem>
#include <functional>

#include "common/log.hpp"
#include "desktop/src/mf_h264/annex_b.hpp"
#include "desktop/src/mf_h264/encoder_backends.hpp"
#include "desktop/src/mf_h264/encoder_rules.hpp"
#include "desktop/src/mf_h264/h264_encoder.hpp"

namespace zarvel::mf_h264 {

namespace {

// Tag for every diagnostic line this encoder writes.
constexpr std::string_view kTag = "h264";

// Lets unique_ptr free the converter with sws_freeContext.
struct SwsFree {
    void operator()(SwsContext* s) const { sws_freeContext(s); }
};

}  // namespace

struct H264EncoderState {
    std::string name;
    std::uint32_t source_width = 0, source_height = 0;
    std::uint32_t output_width = 0, output_height = 0;
    std::uint32_t bitrate = 0;
    std::uint32_t profile = 66;
    std::uint8_t frame_rate = 0;
    bool recording = false;
    // Set only when the encoder was opened with a device; the output size then differs from the
    // source size.
    bool has_scaler = false;
    std::int64_t sample_duration = 0;
    // Advances by sample_duration after each accepted picture and stops at INT64_MAX instead of
    // wrapping.
    std::int64_t sample_time = 0;
    // The count of pictures the backend has accepted, passed to push as the picture index.
    std::int64_t accepted = 0;
    // Set by a force_key_frame request; cleared only after a push succeeds.
    bool key_requested = false;
    std::shared_ptr<void> device;  // the hardware device, kept while its encoder lives
    std::unique_ptr<EncoderBackend> backend;
    std::unique_ptr<SwsContext, SwsFree> sws;
    // The input size and plane layout the cached converter was built for; a change in either
    // rebuilds it.
    std::uint32_t sws_width = 0, sws_height = 0;  // the picture size the converter was made for
    bool sws_nv12 = false;
};

H264Encoder::H264Encoder(std::unique_ptr<H264EncoderState> state) : state_(std::move(state)) {}
H264Encoder::H264Encoder(H264Encoder&&) noexcept = default;
H264Encoder& H264Encoder::operator=(H264Encoder&&) noexcept = default;
H264Encoder::~H264Encoder() = default;
const std::string& H264Encoder::name() const { return state_->name; }
std::uint32_t H264Encoder::source_width() const { return state_->source_width; }
std::uint32_t H264Encoder::source_height() const { return state_->source_height; }
std::uint32_t H264Encoder::output_width() const { return state_->output_width; }
std::uint32_t H264Encoder::output_height() const { return state_->output_height; }
std::uint32_t H264Encoder::bitrate() const { return state_->bitrate; }
std::uint32_t H264Encoder::profile() const { return state_->profile; }
std::uint8_t H264Encoder::frame_rate() const { return state_->frame_rate; }
bool H264Encoder::recording() const { return state_->recording; }
bool H264Encoder::hardware() const { return state_->backend->hardware(); }
bool H264Encoder::has_scaler() const { return state_->has_scaler; }
std::int64_t H264Encoder::sample_duration() const { return state_->sample_duration; }
std::int64_t H264Encoder::sample_time() const { return state_->sample_time; }

// Gives the opener and the free functions access to the private constructor and state.
struct H264EncoderAccess {
    static H264Encoder make(std::unique_ptr<H264EncoderState> s) { return H264Encoder(std::move(s)); }
    static H264EncoderState& state(H264Encoder& e) { return *e.state_; }
};

EncoderDevice default_encoder_device() {
    std::error_code ec;
    // Probes renderD128 through renderD135 and takes the first that exists; an error from exists
    // counts as absent.
    for (int n = 128; n < 136; ++n) {
        const std::string path = "/dev/dri/renderD" + std::to_string(n);
        if (std::filesystem::exists(path, ec)) return EncoderDevice{path};
    }
    return EncoderDevice{};
}

namespace {

// The output type with the profile retries: High, Main, Baseline when recording; the first accepted wins.
Result<std::unique_ptr<EncoderBackend>> open_with_profiles(
    H264EncoderState& s, const std::function<Result<std::unique_ptr<EncoderBackend>>(const BackendRequest&)>& open) {
    std::size_t count = 0;
    const std::uint32_t* profiles = profiles_to_try(s.recording, count);
    std::string last;
    for (std::size_t i = 0; i < count; ++i) {
        BackendRequest r{s.output_width, s.output_height, s.bitrate, effective_frame_rate(s.frame_rate),
                         s.recording, profiles[i]};
        auto b = open(r);
        if (b) {
            // Records the profile the backend accepted, replacing the default set at opening.
            s.profile = profiles[i];
            return b;
        }
        // Only the last refusal is kept; when recording, a refusal of all three profiles reports
        // the Baseline attempt.
        last = "SetOutputType: " + b.error();
    }
    return fail(last);
}

}  // namespace

Result<H264Encoder> open_h264_encoder(const H264EncoderConfig& config, const EncoderDevice* device) {
    // Both sizes must be non-zero, even though the output size is used only when a device is
    // given.
    if (config.output_width == 0 || config.output_height == 0 || config.source_width == 0 ||
        config.source_height == 0)
        return fail("Media Foundation H.264 encoder needs non-zero dimensions");

    auto s = std::make_unique<H264EncoderState>();
    s->source_width = config.source_width;
    s->source_height = config.source_height;
    s->bitrate = config.bitrate;
    s->frame_rate = config.frame_rate;
    s->recording = config.recording;
    // At 30 fps this is 333,333 units; at 0 fps the rate counts as 1, giving 10,000,000.
    s->sample_duration = sample_duration_for(config.frame_rate);
    s->profile = config.recording ? 100 : 66;

    // The scaler: only with a device; without one the picture is encoded at the capture size.
    s->output_width = config.source_width;
    s->output_height = config.source_height;
    if (device) {
        s->has_scaler = true;
        s->output_width = config.output_width;
        s->output_height = config.output_height;
    }
    // The check applies to the chosen size, so without a device an odd capture size such as
    // 1366x767 fails here.
    if (s->output_width % 2 != 0 || s->output_height % 2 != 0)
        return fail("Media Foundation H.264 encoder needs even dimensions, got " + std::to_string(s->output_width) +
                    "x" + std::to_string(s->output_height));

    // Hardware first: a vaapi device on the render node, unless the variable turns it off.
    if (device && !hardware_encoder_disabled()) {
        // When the render node cannot be opened, the software path follows with no diagnostic.
        if (auto hw = open_vaapi_device(device->render_node)) {
            std::string reason;
            if (!vaapi_encoder_present()) {
                reason = "no hardware H.264 encoder MFTs on this machine";
            } else {
                auto b = open_with_profiles(*s, [&](const BackendRequest& r) { return open_vaapi_backend(r, hw); });
                if (b) {
                    s->backend = std::move(*b);
                    // The device is kept only when its backend is used; otherwise it is released
                    // at the end of this block.
                    s->device = hw;
                } else {
                    reason = "h264_vaapi: " + b.error();
                }
            }
            if (!s->backend) diag(kTag, "Hardware H.264 encoder unavailable, using software: " + reason);
        }
    }

    // Software: libx264, then libopenh264.
    if (!s->backend) {
        const bool x264 = x264_encoder_present();
        const bool openh264 = openh264_encoder_present();
        if (!x264 && !openh264) return fail("Unable to create MF H.264 MFT: no software H.264 encoder is installed");
        std::string last;
        // libx264 is tried first; libopenh264 is tried only when libx264 is absent or refuses all
        // profiles, and last holds the error of whichever ran last.
        if (x264) {
            auto b = open_with_profiles(*s, open_x264_backend);
            if (b) s->backend = std::move(*b);
            else last = b.error();
        }
        if (!s->backend && openh264) {
            auto b = open_with_profiles(*s, open_openh264_backend);
            if (b) s->backend = std::move(*b);
            else last = b.error();
        }
        if (!s->backend) return fail(last);
    }
    s->name = s->backend->name();

    diag(kTag, "MF H.264 encoder ready: " + s->name + " (" + std::to_string(s->output_width) + "x" +
                    std::to_string(s->output_height) + " @ " + std::to_string(effective_frame_rate(s->frame_rate)) +
                    " fps, " + std::to_string(s->bitrate / 1000) + " kbps)");
    // From here on the backend is always set, which hardware() and the encode calls rely on.
    return H264EncoderAccess::make(std::move(s));
}

namespace {

// At the same size only the colours change: point sampling is twice as fast there; scaling uses the
// fast bilinear filter (both measured in bench/h264.cpp).
int converter_flags(const BgraImage& frame, const H264EncoderState& s) {
    // Point sampling is used only at an identical size, for example 1920x1080 into a 1920x1080
    // output.
    return frame.width == s.output_width && frame.height == s.output_height ? SWS_POINT : SWS_FAST_BILINEAR;
}

// Scales and converts one BGRA picture into the library's input planes.
Status convert(H264EncoderState& s, const BgraImage& frame) {
    // A 1920-wide picture needs a stride of at least 7680 bytes. The 16384 limit keeps the int
    // casts for libswscale in range.
    if (!frame.data || frame.width == 0 || frame.height == 0 || frame.stride < std::uint64_t{frame.width} * 4 ||
        frame.width > 16384 || frame.height > 16384)
        return fail("the picture is empty or malformed");
    // The planes are fetched before the converter check because their layout decides between NV12
    // and I420 output.
    auto planes = s.backend->writable_input();
    if (!planes) return fail(planes.error());
    if (!s.sws || s.sws_width != frame.width || s.sws_height != frame.height || s.sws_nv12 != planes->nv12) {
        // The old context is released into sws_getCachedContext, which either reuses or frees it,
        // and the returned one is owned again through reset.
        SwsContext* next = sws_getCachedContext(
            s.sws.release(), static_cast<int>(frame.width), static_cast<int>(frame.height), AV_PIX_FMT_BGRA,
            static_cast<int>(s.output_width), static_cast<int>(s.output_height),
            planes->nv12 ? AV_PIX_FMT_NV12 : AV_PIX_FMT_YUV420P, converter_flags(frame, s), nullptr, nullptr, nullptr);
        s.sws.reset(next);
        // On failure the converter stays null, so the next picture tries again to build one.
        if (!s.sws) return fail("the converter cannot take this picture size");
        s.sws_width = frame.width;
        s.sws_height = frame.height;
        s.sws_nv12 = planes->nv12;
    }
    const std::uint8_t* src[1] = {frame.data};
    const int src_stride[1] = {static_cast<int>(frame.stride)};
    const int rows = sws_scale(s.sws.get(), src, src_stride, 0, static_cast<int>(frame.height), planes->data,
                               planes->stride);
    // sws_scale returns the height of the slice it wrote; zero or less means nothing was
    // converted.
    if (rows <= 0) return fail("the converter failed");
    return {};
}

}  // namespace

Result<std::vector<AccessUnit>> encode_h264_frame(H264Encoder& encoder, const BgraImage& frame,
                                                  bool force_key_frame) {
    H264EncoderState& s = H264EncoderAccess::state(encoder);
    const bool hw = s.backend->hardware();
    if (auto c = convert(s, frame); !c) return fail("GPU scale/convert failed: " + c.error());
    // A forced key frame and a pending request are merged, so either one marks this picture as
    // key.
    const bool key = force_key_frame || s.key_requested;
    if (auto pushed = s.backend->push(s.accepted, key); !pushed)
        return fail((hw ? "Unable to push frame into hardware H.264 encoder: "
                        : "Unable to push frame into Media Foundation H.264 encoder: ") +
                    pushed.error());
    // Clearing only after a successful push keeps a pending request for the next picture when the
    // push fails.
    s.key_requested = false;
    ++s.accepted;
    // The index and time stamp advance only for accepted pictures, even if the drain below then
    // fails.
    s.sample_time = advance_sample_time(s.sample_time, s.sample_duration);
    // The drain may return no units for this picture or several.
    auto units = s.backend->drain();
    if (!units)
        return fail((hw ? "Unable to drain hardware H.264 output: " : "Unable to drain Media Foundation H.264 output: ") +
                    units.error());
    std::vector<AccessUnit> out;
    out.reserve(units->size());
    for (auto& u : *units)
        if (!u.empty()) out.push_back(to_annex_b(u));
    return out;
}

bool set_codec_property(H264Encoder& encoder, CodecProperty property, std::uint32_t value,
                        std::string_view display_name) {
    H264EncoderState& s = H264EncoderAccess::state(encoder);
    Status applied;
    switch (property) {
        case CodecProperty::mean_bit_rate:
            applied = s.backend->set_bitrate(value);
            // The stored bitrate changes only when the backend accepts the new rate.
            if (applied) s.bitrate = value;
            break;
        case CodecProperty::force_key_frame:
            // The request takes effect on the next encoded picture; any value other than 1 is
            // refused.
            if (value == 1) s.key_requested = true;
            else applied = fail("only 1 requests a key frame");
            break;
    }
    // A default-constructed Status counts as success, so an accepted key-frame request returns
    // true.
    if (applied) return true;
    diag(kTag, "MF H.264 codec property " + std::string(display_name) + " was not applied: " + applied.error());
    return false;
}

}  // namespace zarvel::mf_h264
