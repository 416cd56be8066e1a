#pragma once
// H.264 byte-stream helpers: Annex B form, NAL unit walking, key-frame and parameter-set lookup.
#include <cstdint>
#include <span>
#include <vector>

namespace zarvel::mf_h264 {

// The bytes of one encoder sample in Annex B form. A sample that starts with 00 00 00 01 is returned
// unchanged; otherwise it is read as 4-byte big-endian length-prefixed NAL units, and returned
// unchanged when that reading does not consume it exactly (so 00 00 01 streams stay as they are).
std::vector<std::uint8_t> to_annex_b(std::span<const std::uint8_t> sample);

// The NAL units of an Annex B stream, in order: each runs from just after a 00 00 01 start code to
// the next start code (its trailing zero bytes removed) or to the end; empty units are left out and
// bytes before the first start code are ignored.
std::vector<std::span<const std::uint8_t>> annex_b_nal_units(std::span<const std::uint8_t> stream);

inline unsigned nal_type(std::span<const std::uint8_t> nal) { return nal.empty() ? 0u : nal[0] & 0x1Fu; }

// True when the access unit holds an IDR slice (NAL type 5).
bool access_unit_is_key_frame(std::span<const std::uint8_t> access_unit);

}  // namespace zarvel::mf_h264
