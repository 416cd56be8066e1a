// AAC through FFmpeg's own "aac" encoder. It emits one priming packet first (its time stamp lies
// before 0); that packet is dropped, so that frame j covers samples j × 1024 onward and lines up
// with the video.
extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/channel_layout.h>
#include <libavutil/error.h>
#include <libavutil/opt.h>
}

#include <mutex>
#include <string>

#include "desktop/src/clips/clip_aac.hpp"

namespace zarvel::clips {

namespace {

// Samples per channel in each AVFrame; send() advances next_pts by the frame's count, so with the
// one-sample time base frame j gets pts j × 1024.
constexpr int kFrameSamples = 1024;   // stereo frames per AAC frame
// Even, so a left/right pair never straddles two chunks; a partly filled frame carries over
// between chunks and between calls.
constexpr std::size_t kChunk = 16384;  // samples fed per step

std::string av_text(int code) {
    char buf[AV_ERROR_MAX_STRING_SIZE] = {};
    av_strerror(code, buf, sizeof buf);
    return buf;
}

}  // namespace

struct AacEncoder::Codec {
    AVCodecContext* context = nullptr;
    AVFrame* frame = nullptr;
    AVPacket* packet = nullptr;
    int filled = 0;  // frames in `frame` not yet sent
    std::int64_t next_pts = 0;
    bool flushed = false;
    ~Codec() {
        av_packet_free(&packet);
        av_frame_free(&frame);
        avcodec_free_context(&context);
    }

    // Takes every packet ready until the encoder wants more input (EAGAIN) or has ended (EOF);
    // packets with negative pts, the priming output, are skipped, so the first copied packet is
    // frame 0.
    Status drain(AacFrames& out) {
        for (;;) {
            const int r = avcodec_receive_packet(context, packet);
            if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
            if (r < 0) return fail("AAC output: " + av_text(r));
            if (packet->size > 0 && packet->pts >= 0) out.emplace_back(packet->data, packet->data + packet->size);
            av_packet_unref(packet);
        }
    }

    // Stamps the frame with next_pts before advancing it: the third full frame gets pts 2048 and
    // leaves next_pts at 3072. filled is cleared even when sending fails.
    Status send(AacFrames& out) {
        frame->nb_samples = filled;
        frame->pts = next_pts;
        next_pts += filled;
        const int r = avcodec_send_frame(context, frame);
        filled = 0;
        if (r < 0) return fail("AAC input: " + av_text(r));
        // The encoder may still hold the buffer just sent; this gives the frame a buffer
        // encode_aac can write into again.
        if (int w = av_frame_make_writable(frame); w < 0) return fail(av_text(w));
        return drain(out);
    }
};

AacEncoder::AacEncoder(std::unique_ptr<Codec> codec, std::uint32_t rate) : codec_(std::move(codec)), sample_rate_(rate) {}
AacEncoder::AacEncoder(AacEncoder&&) noexcept = default;
AacEncoder& AacEncoder::operator=(AacEncoder&&) noexcept = default;
AacEncoder::~AacEncoder() = default;

Result<AacEncoder> open_aac_encoder(std::uint32_t sample_rate) {
    // The encoder's statistics lines are not for users; its errors come back as values.
    static std::once_flag quiet;
    // Lowers the library's global log level at most once per process and never raises it.
    std::call_once(quiet, [] {
        if (av_log_get_level() > AV_LOG_ERROR) av_log_set_level(AV_LOG_ERROR);
    });
    const AVCodec* aac = avcodec_find_encoder_by_name("aac");
    if (!aac) return fail("The AAC encoder is unavailable: no encoder named aac");
    auto codec = std::make_unique<AacEncoder::Codec>();
    codec->context = avcodec_alloc_context3(aac);
    codec->frame = av_frame_alloc();
    codec->packet = av_packet_alloc();
    if (!codec->context || !codec->frame || !codec->packet) return fail("The AAC encoder is unavailable: out of memory");
    AVCodecContext* c = codec->context;
    // Planar float: left and right samples go to separate planes, data[0] and data[1]; a time base
    // of one sample makes pts a sample count.
    c->sample_fmt = AV_SAMPLE_FMT_FLTP;
    c->sample_rate = static_cast<int>(sample_rate);
    c->bit_rate = 160000;
    c->profile = FF_PROFILE_AAC_LOW;
    c->time_base = AVRational{1, static_cast<int>(sample_rate)};
    av_channel_layout_default(&c->ch_layout, 2);
    AVDictionary* options = nullptr;
    av_dict_set(&options, "aac_coder", "fast", 0);
    const int r = avcodec_open2(c, aac, &options);
    av_dict_free(&options);
    if (r < 0) return fail("AAC input type: " + av_text(r));
    codec->frame->format = c->sample_fmt;
    codec->frame->nb_samples = kFrameSamples;
    codec->frame->sample_rate = c->sample_rate;
    if (int e = av_channel_layout_copy(&codec->frame->ch_layout, &c->ch_layout); e < 0) return fail(av_text(e));
    // Allocates the planes for kFrameSamples samples of the format and layout set just above,
    // which is why those come first.
    if (int e = av_frame_get_buffer(codec->frame, 0); e < 0) return fail(av_text(e));
    return AacEncoder(std::move(codec), sample_rate);
}

Result<AacFrames> encode_aac(AacEncoder& encoder, std::span<const std::int16_t> pcm) {
    AacFrames out;
    auto& c = *encoder.codec_;
    if (c.flushed) return fail("AAC input: the encoder was already flushed");
    for (std::size_t at = 0; at < pcm.size(); at += kChunk) {
        const auto chunk = pcm.subspan(at, std::min(kChunk, pcm.size() - at));
        // Stops before a lone last sample, so an odd count drops its final sample.
        for (std::size_t i = 0; i + 1 < chunk.size(); i += 2) {
            auto* left = reinterpret_cast<float*>(c.frame->data[0]);
            auto* right = reinterpret_cast<float*>(c.frame->data[1]);
            // Dividing by 32768 maps -32768..32767 onto -1.0 up to just under 1.0; 16384 becomes
            // 0.5.
            left[c.filled] = static_cast<float>(chunk[i]) / 32768.0f;
            right[c.filled] = static_cast<float>(chunk[i + 1]) / 32768.0f;
            if (++c.filled == kFrameSamples)
                if (Status s = c.send(out); !s) return fail(s.error());
        }
    }
    return out;
}

Result<AacFrames> flush_aac(AacEncoder& encoder) {
    AacFrames out;
    auto& c = *encoder.codec_;
    // A second flush yields no frames and no error.
    if (c.flushed) return out;
    c.flushed = true;
    // The last partial frame goes out with nb_samples = filled, say 300, and its pts still follows
    // the previous frame's.
    if (c.filled > 0)
        if (Status s = c.send(out); !s) return fail(s.error());
    // A null frame starts draining; EOF means draining had already begun, which is not treated as
    // a failure.
    if (int r = avcodec_send_frame(c.context, nullptr); r < 0 && r != AVERROR_EOF) return fail(av_text(r));
    // Draining runs until EOF, collecting the packets the encoder held back.
    if (Status s = c.drain(out); !s) return fail(s.error());
    return out;
}

}  // namespace zarvel::clips
