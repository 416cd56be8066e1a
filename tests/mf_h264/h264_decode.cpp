extern "C" {
#include <libavcodec/avcodec.h>
}

#include "tests/mf_h264/h264_decode.hpp"

namespace zarvel::test {

// Each access unit is sent as one packet, and every frame that is ready is drained after each
// send. A null packet at the end flushes the frames the decoder still holds. Only the first
// refused packet is recorded as the error, and decoding continues after it.
DecodeReport decode_h264(const std::vector<std::vector<std::uint8_t>>& access_units) {
    DecodeReport report;
    const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
    AVCodecContext* ctx = avcodec_alloc_context3(codec);
    // One decoder thread is used for decoding.
    ctx->thread_count = 1;
    if (avcodec_open2(ctx, codec, nullptr) < 0) {
        report.error = "decoder did not open";
        avcodec_free_context(&ctx);
        return report;
    }
    AVPacket* pkt = av_packet_alloc();
    AVFrame* frame = av_frame_alloc();
    auto receive = [&] {
        while (avcodec_receive_frame(ctx, frame) == 0) {
            report.pictures.push_back({frame->width, frame->height, frame->key_frame != 0});
            av_frame_unref(frame);
        }
    };
    for (const auto& au : access_units) {
        // The packet is allocated to the access unit's size and filled by copying, and it is
        // unreferenced after each send so it can be reused.
        av_new_packet(pkt, static_cast<int>(au.size()));
        std::copy(au.begin(), au.end(), pkt->data);
        if (avcodec_send_packet(ctx, pkt) < 0 && report.error.empty()) report.error = "decoder refused a packet";
        av_packet_unref(pkt);
        receive();
    }
    avcodec_send_packet(ctx, nullptr);
    receive();
    // Only the low byte is kept because libavcodec ORs constraint flags into higher bits. For
    // example, Constrained Baseline 66 | 512 = 578 gives 578 & 0xFF = 66.
    report.profile = ctx->profile & 0xFF;
    av_frame_free(&frame);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
    return report;
}

// Channel 0 holds 16-pixel bars alternating between 200 and 30, shifted 7 pixels per n. For
// example, x=9 with n=1 gives (9+7)/16 = 1, which is odd, so the value is 30. Channel 1 is a
// top-to-bottom ramp, channel 2 is the high byte of a seed advanced once per pixel, and alpha is
// 255.
std::vector<std::uint8_t> test_picture(std::uint32_t width, std::uint32_t height, int n) {
    std::vector<std::uint8_t> px(std::size_t{width} * height * 4);
    // The seed's start depends on n, so each n gives a different noise sequence, while the same n
    // always reproduces the same picture.
    std::uint32_t seed = 0x9E3779B9u * static_cast<std::uint32_t>(n + 1);
    for (std::uint32_t y = 0; y < height; ++y)
        for (std::uint32_t x = 0; x < width; ++x) {
            seed = seed * 1664525u + 1013904223u;
            std::uint8_t* p = &px[(std::size_t{y} * width + x) * 4];
            const bool bar = ((x + static_cast<std::uint32_t>(n) * 7) / 16) % 2 == 0;
            p[0] = static_cast<std::uint8_t>(bar ? 200 : 30);
            p[1] = static_cast<std::uint8_t>((y * 255) / (height ? height : 1));
            p[2] = static_cast<std::uint8_t>(seed >> 24);
            p[3] = 255;
        }
    return px;
}

}  // namespace zarvel::test
