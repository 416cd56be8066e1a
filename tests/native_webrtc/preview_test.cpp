// The preview store and its binary poll reply.
#include <gtest/gtest.h>

#include "desktop/src/native_webrtc/preview.hpp"

namespace zarvel::native_webrtc {
namespace {

// Only needed so the video transport has a video_track, which is what marks it as the video
// transport of its call.
struct NullTrack : SampleTrack {
    Status write_sample(std::span<const std::uint8_t>, std::chrono::nanoseconds) override { return {}; }
};

// Reads eight bytes as a little-endian integer by shifting in the highest byte first.
std::uint64_t u64_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = v << 8 | b[at + i];
    return v;
}
std::uint32_t u32_at(const std::vector<std::uint8_t>& b, std::size_t at) {
    // The top byte is widened before the shift by 24, so a high bit cannot overflow an int.
    return static_cast<std::uint32_t>(b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<std::uint32_t>(b[at + 3]) << 24);
}

TEST(NativePreview, KeyFrameScan) {
    // H.264 Annex B units with 4- and 3-byte start codes. 0x65 has NAL type 5 (an IDR slice),
    // while 0x67 (SPS), 0x68 (PPS) and 0x41 (type 1) are not key frames.
    const std::vector<std::uint8_t> idr = {0, 0, 0, 1, 0x67, 1, 2, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x65, 9};
    const std::vector<std::uint8_t> plain = {0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 3, 0, 0, 1, 0x41, 9};
    EXPECT_TRUE(annex_b_has_idr(idr));
    EXPECT_FALSE(annex_b_has_idr(plain));
    // A start code with no header byte after it is not an IDR.
    EXPECT_FALSE(annex_b_has_idr(std::vector<std::uint8_t>{0, 0, 1}));
    EXPECT_FALSE(annex_b_has_idr(std::vector<std::uint8_t>{0, 0, 0, 1}));
}

TEST(NativePreview, StoresOnlyWhilePolled) {
    NativePreviewStore store;
    const std::vector<std::uint8_t> unit = {0, 0, 1, 0x41};
    push_native_preview_chunk(store, unit, 5000);
    // Nothing has polled yet, so the chunk is discarded and no sequence number is used up.
    EXPECT_TRUE((*store.chunks.lock())->empty());  // never polled
    EXPECT_EQ(store.next_sequence.load(), 1u);
    store.last_poll_ms.store(10000);
    // With the last poll at 10000, a push at 11999 (1999 ms later) is kept, and one at 12000 (2000
    // ms later) is discarded.
    push_native_preview_chunk(store, unit, 11999);
    push_native_preview_chunk(store, unit, 12000);
    EXPECT_EQ((*store.chunks.lock())->size(), 1u);
    // 101 chunks would be held, so the oldest are dropped down to 90. The chunk at 11999 took
    // sequence 1 and these took 2 to 101, which leaves 12 to 101.
    for (int i = 0; i < 100; ++i) push_native_preview_chunk(store, unit, 10001);
    auto chunks = store.chunks.lock();
    EXPECT_EQ((*chunks)->size(), 90u);
    EXPECT_EQ((*chunks)->front().sequence, 12u);
    EXPECT_EQ((*chunks)->back().sequence, 101u);
}

TEST(NativePreview, PollReplyIsByteExact) {
    reset_native_registry_for_tests();
    // An unknown call gets a 16-byte header of zeros: no chunks and no frame size.
    EXPECT_EQ(native_preview_chunks("none", 0), std::vector<std::uint8_t>(16, 0));

    auto audio = std::make_shared<NativeRtcTransport>();
    audio->transport_id = "a";
    audio->call_id = "call";
    auto video = std::make_shared<NativeRtcTransport>();
    video->transport_id = "v";
    video->call_id = "call";
    video->video_track = std::make_shared<NullTrack>();
    ASSERT_TRUE(store_native_transport(audio));
    ASSERT_TRUE(store_native_transport(video));
    **video->preview.frame_size.lock() = FrameSize{1280, 720};

    auto first = native_preview_chunks("call", 0, 50000);
    // The header is little-endian: a count of 0, width 1280 (0x500), height 720 (0x2D0) and a zero
    // word. Polling with nothing stored asks for a key frame and stamps the poll time on the video
    // transport only.
    EXPECT_EQ(first, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 5, 0, 0, 0xD0, 2, 0, 0, 0, 0, 0, 0}));
    EXPECT_TRUE(video->preview.keyframe_requested.load());
    EXPECT_EQ(video->preview.last_poll_ms.load(), 50000u);
    EXPECT_EQ(audio->preview.last_poll_ms.load(), 0u);

    for (std::uint8_t i = 1; i <= 9; ++i) {
        // Nine small units; the fifth carries an IDR slice header.
        std::vector<std::uint8_t> unit = {0, 0, 1, static_cast<std::uint8_t>(i == 5 ? 0x65 : 0x41), i};
        push_native_preview_chunk(video->preview, unit, 50001);
    }
    video->preview.keyframe_requested.store(false);
    // Asking from sequence 7 returns chunks 7, 8 and 9. Since chunks were available, no key frame
    // is requested.
    auto reply = native_preview_chunks("call", 7, 50002);
    EXPECT_FALSE(video->preview.keyframe_requested.load());
    // Each entry is an 8-byte sequence, a 1-byte key-frame flag, a 4-byte length and the unit's 5
    // bytes: 18 bytes after the 16-byte header.
    ASSERT_EQ(reply.size(), 16u + 3 * (13 + 5));
    EXPECT_EQ(u32_at(reply, 0), 3u);
    EXPECT_EQ(u32_at(reply, 4), 1280u);
    EXPECT_EQ(u32_at(reply, 8), 720u);
    EXPECT_EQ(u32_at(reply, 12), 0u);
    for (int k = 0; k < 3; ++k) {
        const std::size_t at = 16 + k * 18;
        EXPECT_EQ(u64_at(reply, at), 7u + k);
        EXPECT_EQ(reply[at + 8], 0);
        EXPECT_EQ(u32_at(reply, at + 9), 5u);
        // The unit's last byte is i, which equals the sequence number here, so it confirms the
        // entries come back in order.
        EXPECT_EQ(reply[at + 13 + 4], 7 + k);
    }
    auto all = native_preview_chunks("call", 0, 50003);
    EXPECT_EQ(u32_at(all, 0), 9u);
    EXPECT_EQ(all[16 + 4 * 18 + 8], 1);  // sequence 5 holds an IDR slice
    // A start past the newest sequence gives a valid reply with a count of 0.
    EXPECT_EQ(u32_at(native_preview_chunks("call", 100, 50004), 0), 0u);

    // Only closed or audio-only transports of the call: one of them still answers.
    video->closed.store(true);
    EXPECT_GE(native_preview_chunks("call", 0, 50005).size(), 16u);
    // With the video store's lock poisoned and the audio transport removed, the reply falls back
    // to the all-zero header instead of an error.
    video->preview.chunks.poison();
    ASSERT_TRUE(remove_native_transport("a"));
    EXPECT_EQ(native_preview_chunks("call", 0, 50006), std::vector<std::uint8_t>(16, 0));
    reset_native_registry_for_tests();
}

}  // namespace
}  // namespace zarvel::native_webrtc
