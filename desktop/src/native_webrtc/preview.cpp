/*
 * Keeps recent H.264 access units of a transport's outgoing video only while the front end polls,
 * and packs those at or after a sequence number into the binary poll reply. Each poll stamps
 * last_poll_ms, which lets push_native_preview_chunk keep units for the next 2000 ms.
 */
#include "desktop/src/native_webrtc/preview.hpp"

namespace zarvel::native_webrtc {

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

void put_u64(std::vector<std::uint8_t>& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Read as a header whose count, width, height and reserved word are all zero.
std::vector<std::uint8_t> nothing() {
    return std::vector<std::uint8_t>(16, 0);
}

}  // namespace

// Scans for 4- and 3-byte start codes and tests the low five bits of the following byte for type
// 5. One IDR anywhere marks the unit as a keyframe.
bool annex_b_has_idr(std::span<const std::uint8_t> u) {
    if (u.size() < 4) return false;
    std::size_t p = 0;
    while (p + 3 < u.size()) {
        if (u[p] == 0 && u[p + 1] == 0 && u[p + 2] == 0 && u[p + 3] == 1) {
            p += 4;
        } else if (u[p] == 0 && u[p + 1] == 0 && u[p + 2] == 1) {
            p += 3;
        } else {
            ++p;
            continue;
        }
        if (p < u.size() && (u[p] & 0x1F) == 5) return true;
    }
    return false;
}

bool preview_polled_recently(const NativePreviewStore& store, std::uint64_t now_ms) {
    const std::uint64_t last = store.last_poll_ms.load();
    // A clock that stepped back counts as 0 ms elapsed. With last = 10000, now = 11999 is recent
    // but 12000 is not.
    return (now_ms > last ? now_ms - last : 0) < kPreviewPollWindowMs;
}

void push_native_preview_chunk(NativePreviewStore& store, std::span<const std::uint8_t> unit, std::uint64_t now_ms) {
    if (!preview_polled_recently(store, now_ms)) return;
    const std::uint64_t sequence = store.next_sequence.fetch_add(1);
    NativePreviewChunk chunk{std::vector<std::uint8_t>(unit.begin(), unit.end()), sequence, annex_b_has_idr(unit)};
    // The sequence number is taken before the lock. After the push, only the newest
    // kPreviewChunkLimit chunks remain.
    auto chunks = store.chunks.lock();
    if (!chunks) return;
    (*chunks)->push_back(std::move(chunk));
    while ((*chunks)->size() > kPreviewChunkLimit) (*chunks)->pop_front();
}

std::vector<std::uint8_t> native_preview_chunks(std::string_view call_id, std::uint64_t since, std::uint64_t now_ms) {
    auto found = find_native_transport_for_call(call_id);
    if (!found || !*found) return nothing();
    NativePreviewStore& store = (*found)->preview;
    store.last_poll_ms.store(now_ms);
    // since = 0 marks a first poll: it requests a keyframe and returns every kept chunk from
    // sequence 1.
    if (since == 0) store.keyframe_requested.store(true);
    FrameSize size;
    if (auto s = store.frame_size.lock()) size = **s;
    auto chunks = store.chunks.lock();
    if (!chunks) return nothing();
    const std::uint64_t from = since == 0 ? 1 : since;
    // This first pass sizes the reply: 16 header bytes, plus per chunk 13 bytes (u64 sequence,
    // keyframe byte, u32 length) and its data. Chunks of 100 and 50 bytes give 16+113+63 = 192.
    std::size_t total = 16, count = 0;
    for (const auto& c : **chunks)
        if (c.sequence >= from) {
            total += 13 + c.bytes.size();
            ++count;
        }
    std::vector<std::uint8_t> out;
    out.reserve(total);
    put_u32(out, static_cast<std::uint32_t>(count));
    put_u32(out, size.width);
    put_u32(out, size.height);
    put_u32(out, 0);
    for (const auto& c : **chunks) {
        if (c.sequence < from) continue;
        put_u64(out, c.sequence);
        out.push_back(c.keyframe ? 1 : 0);
        put_u32(out, static_cast<std::uint32_t>(c.bytes.size()));
        out.insert(out.end(), c.bytes.begin(), c.bytes.end());
    }
    return out;
}

}  // namespace zarvel::native_webrtc
