// libopenh264 called directly: the software fallback, Baseline only.
#include <wels/codec_api.h>

#include <cstdio>
#include <cstring>

#include "desktop/src/mf_h264/encoder_backends.hpp"
#include "desktop/src/mf_h264/encoder_rules.hpp"

namespace zarvel::mf_h264 {

namespace {

// openh264 returns only a numeric code, so the message carries that code in hex.
std::string wels_error(int code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
    return std::string("openh264 refused the request (") + hex + ")";
}

// OpenH264 rate fields are ints, so values above 0x7FFFFFFF are capped there.
int clamp_int(std::uint64_t v) { return v > 0x7FFFFFFFull ? 0x7FFFFFFF : static_cast<int>(v); }

// Encodes one picture per push call. Each EncodeFrame returns its output before it returns, so
// every access unit is put into ready_ at once and drain simply hands the list over.
class OpenH264Backend final : public EncoderBackend {
public:
    OpenH264Backend(ISVCEncoder* enc, const BackendRequest& r)
        : enc_(enc), width_(static_cast<int>(r.width)), height_(static_cast<int>(r.height)),
          frame_rate_(r.frame_rate), picture_(r.width * r.height * 3 / 2) {}
    ~OpenH264Backend() override {
        // The encoder is uninitialized before it is destroyed, in that order.
        enc_->Uninitialize();
        WelsDestroySVCEncoder(enc_);
    }
    // Copies are deleted because each backend owns its raw encoder pointer and destroys it in the
    // destructor.
    OpenH264Backend(const OpenH264Backend&) = delete;
    OpenH264Backend& operator=(const OpenH264Backend&) = delete;

    const std::string& name() const override { return name_; }
    bool hardware() const override { return false; }

    Result<InputPlanes> writable_input() override {
        InputPlanes p;
        const std::size_t luma = static_cast<std::size_t>(width_) * height_;
        p.data[0] = picture_.data();
        p.data[1] = picture_.data() + luma;
        // The planes lie one after another in picture_: U begins after the luma and V a quarter of
        // the luma size after U, each with half the luma stride.
        p.data[2] = picture_.data() + luma + luma / 4;
        p.stride[0] = width_;
        p.stride[1] = p.stride[2] = width_ / 2;
        return p;
    }

    Status push(std::int64_t index, bool key_frame) override {
        // ForceIntraFrame is set before EncodeFrame so that the next encoded picture is the intra
        // one.
        if (key_frame) enc_->ForceIntraFrame(true);
        SSourcePicture pic{};
        pic.iColorFormat = videoFormatI420;
        pic.iPicWidth = width_;
        pic.iPicHeight = height_;
        auto planes = writable_input();
        for (int i = 0; i < 3; ++i) {
            pic.pData[i] = planes->data[i];
            pic.iStride[i] = planes->stride[i];
        }
        // OpenH264 timestamps are in milliseconds: index 90 at 30 fps gives 90 * 1000 / 30 = 3000.
        pic.uiTimeStamp = index * 1000 / frame_rate_;
        SFrameBSInfo info{};
        if (const int rc = enc_->EncodeFrame(&pic, &info); rc != cmResultSuccess) return fail(wels_error(rc));
        // A skipped or invalid picture produces no bytes; the push still succeeds, with nothing
        // added.
        if (info.eFrameType == videoFrameTypeSkip || info.eFrameType == videoFrameTypeInvalid) return {};
        AccessUnit au;
        au.reserve(static_cast<std::size_t>(info.iFrameSizeInBytes));
        for (int l = 0; l < info.iLayerNum; ++l) {
            const SLayerBSInfo& layer = info.sLayerInfo[l];
            std::size_t bytes = 0;
            // The NAL lengths of a layer add up to that layer's bytes in pBsBuf, and the layers
            // are appended in order into one access unit.
            for (int n = 0; n < layer.iNalCount; ++n) bytes += static_cast<std::size_t>(layer.pNalLengthInByte[n]);
            au.insert(au.end(), layer.pBsBuf, layer.pBsBuf + bytes);
        }
        if (!au.empty()) ready_.push_back(std::move(au));
        return {};
    }

    Result<std::vector<AccessUnit>> drain() override {
        std::vector<AccessUnit> out = std::move(ready_);
        ready_.clear();
        return out;
    }

    Status set_bitrate(std::uint32_t bitrate) override {
        SBitrateInfo info{};
        info.iLayer = SPATIAL_LAYER_ALL;
        // The new rate is applied to all spatial layers.
        info.iBitrate = clamp_int(bitrate);
        if (const int rc = enc_->SetOption(ENCODER_OPTION_BITRATE, &info); rc != cmResultSuccess)
            return fail(wels_error(rc));
        return {};
    }

private:
    std::string name_ = "libopenh264";
    ISVCEncoder* enc_;
    int width_;
    int height_;
    std::uint32_t frame_rate_;
    std::vector<std::uint8_t> picture_;
    std::vector<AccessUnit> ready_;
};

}  // namespace

// Creates a throwaway encoder and destroys it straight away, only to learn whether the library can
// make one.
bool openh264_encoder_present() {
    ISVCEncoder* enc = nullptr;
    if (WelsCreateSVCEncoder(&enc) != 0 || !enc) return false;
    WelsDestroySVCEncoder(enc);
    return true;
}

Result<std::unique_ptr<EncoderBackend>> open_openh264_backend(const BackendRequest& r) {
    // This library writes Constrained Baseline only.
    if (r.profile != 66) return fail(wels_error(cmUnsupportedData));
    ISVCEncoder* enc = nullptr;
    if (const int rc = WelsCreateSVCEncoder(&enc); rc != 0 || !enc) return fail(wels_error(rc));
    SEncParamExt p;
    // The parameters are zeroed before GetDefaultParams fills in the library's own defaults, and
    // the fields below then override those defaults.
    std::memset(&p, 0, sizeof p);
    enc->GetDefaultParams(&p);
    const std::uint32_t peak = r.recording ? recording_peak_bitrate(r.bitrate) : r.bitrate;
    p.iUsageType = SCREEN_CONTENT_REAL_TIME;
    p.iPicWidth = static_cast<int>(r.width);
    p.iPicHeight = static_cast<int>(r.height);
    p.iTargetBitrate = clamp_int(r.bitrate);
    p.iMaxBitrate = clamp_int(peak);
    p.iRCMode = RC_BITRATE_MODE;
    p.fMaxFrameRate = static_cast<float>(r.frame_rate);
    p.uiIntraPeriod = gop_size_for(static_cast<std::uint8_t>(r.frame_rate), r.recording);
    // CONSTANT_ID keeps the same SPS and PPS ids in every parameter set the encoder writes.
    p.eSpsPpsIdStrategy = CONSTANT_ID;
    // Frame skipping is turned off so that the rate control does not drop pictures to hold the
    // rate.
    p.bEnableFrameSkip = false;
    p.iMultipleThreadIdc = 1;
    p.iSpatialLayerNum = 1;
    p.iTemporalLayerNum = 1;
    SSpatialLayerConfig& layer = p.sSpatialLayers[0];
    layer.iVideoWidth = p.iPicWidth;
    layer.iVideoHeight = p.iPicHeight;
    layer.fFrameRate = p.fMaxFrameRate;
    layer.iSpatialBitrate = p.iTargetBitrate;
    layer.iMaxSpatialBitrate = p.iMaxBitrate;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.sSliceArgument.uiSliceMode = SM_SINGLE_SLICE;
    if (const int rc = enc->InitializeExt(&p); rc != cmResultSuccess) {
        // Initialization failed, so the encoder is destroyed here, before any backend takes
        // ownership of it.
        WelsDestroySVCEncoder(enc);
        return fail(wels_error(rc));
    }
    int format = videoFormatI420;
    // I420 matches the three-plane layout that writable_input hands out.
    enc->SetOption(ENCODER_OPTION_DATAFORMAT, &format);
    return std::unique_ptr<EncoderBackend>(new OpenH264Backend(enc, r));
}

}  // namespace zarvel::mf_h264
