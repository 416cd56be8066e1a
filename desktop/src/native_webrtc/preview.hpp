#pragma once
// The share preview of a transport's outgoing video: the last access units kept while the front end
// polls, and the binary poll reply (a 16-byte little-endian header, then chunk headers and bytes).
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "desktop/src/native_webrtc/transport.hpp"

namespace zarvel::native_webrtc {

inline constexpr std::uint64_t kPreviewPollWindowMs = 2000;

// The access unit holds an IDR slice (NAL type 5 behind an Annex B start code).
bool annex_b_has_idr(std::span<const std::uint8_t> unit);

// Keeps a copy of the unit when the preview was polled within the last 2000 ms.
void push_native_preview_chunk(NativePreviewStore& store, std::span<const std::uint8_t> unit,
                               std::uint64_t now_ms = unix_time_millis());

// The poll of `zarvel_get_native_preview_chunks`; never fails (16 zero bytes for nothing to show).
std::vector<std::uint8_t> native_preview_chunks(std::string_view call_id, std::uint64_t since,
                                                std::uint64_t now_ms = unix_time_millis());

// The store counts as polled: its last poll is at most 1999 ms ago.
bool preview_polled_recently(const NativePreviewStore& store, std::uint64_t now_ms = unix_time_millis());

}  // namespace zarvel::native_webrtc
