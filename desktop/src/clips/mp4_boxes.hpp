#pragma once
// MP4 (ISO base media file) boxes: the one box code that the clip file writer builds with and the
// bounded box reader parses with.
//
// Writing: a BoxBuilder appends big-endian fields to a byte string and closes each box by patching
// its size. Reading: read_mp4_header walks the top-level boxes of an open file through an 8 KiB read
// buffer, checks every size (32- and 64-bit) against the file, reads the movie box whole up to a cap
// and parses it with fixed nesting and no recursion; every count is checked against the bytes that
// hold it, so a damaged or hostile file costs at most the cap.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::clips::mp4 {

// A four-character code as a big-endian number ("moov" → 0x6d6f6f76).
constexpr std::uint32_t fourcc(const char (&s)[5]) {
    return (std::uint32_t(std::uint8_t(s[0])) << 24) | (std::uint32_t(std::uint8_t(s[1])) << 16) |
           (std::uint32_t(std::uint8_t(s[2])) << 8) | std::uint32_t(std::uint8_t(s[3]));
}
std::string fourcc_text(std::uint32_t code);

// --- shared box code --------------------------------------------------------------------------------

struct BoxHeader {
    std::uint32_t type = 0;
    std::uint64_t size = 0;         // of the whole box, header included
    std::uint32_t header_size = 0;  // 8, or 16 with a 64-bit size
};

// The header of the box that starts at bytes[0], inside a space of `available` bytes (the box may
// not run past it). A 32-bit size of 0 means "to the end of the space". Fails for a size smaller
// than its header or larger than the space.
Result<BoxHeader> parse_box_header(std::span<const std::uint8_t> bytes, std::uint64_t available);

// Appends big-endian fields and nested boxes to a byte string.
class BoxBuilder {
public:
    void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
    void u16(std::uint16_t v);
    void u24(std::uint32_t v);
    void u32(std::uint32_t v);
    void u64(std::uint64_t v);
    void bytes(std::span<const std::uint8_t> b);
    void text(std::string_view s) { out_.append(s); }
    void zeros(std::size_t n) { out_.append(n, '\0'); }

    // Opens a box (32-bit size, patched when it is closed); returns its start for close().
    std::size_t open(std::uint32_t type);
    // Opens a full box: version and 24-bit flags follow the header.
    std::size_t open_full(std::uint32_t type, std::uint8_t version, std::uint32_t flags);
    void close(std::size_t start);

    std::size_t size() const { return out_.size(); }
    const std::string& data() const { return out_; }
    std::string take() { return std::move(out_); }

private:
    std::string out_;
};

// The header bytes of a box of this total size: 8 bytes, or 16 with a 64-bit size when it is larger
// than 32 bits hold (or when `wide` is set, so that the size can be patched later either way).
std::string box_header(std::uint32_t type, std::uint64_t size, bool wide = false);

// --- what the reader reports ------------------------------------------------------------------------

// One run of the time-to-sample table: `count` samples each lasting `delta`.
struct TimeRun {
    std::uint32_t count = 0;
    std::uint32_t delta = 0;
};

struct Mp4Track {
    std::uint32_t track_id = 0;
    std::uint32_t width = 0;  // from the track header (integer part of 16.16); 0 for sound
    std::uint32_t height = 0;
    std::uint32_t handler = 0;  // "vide", "soun", ...
    std::uint32_t timescale = 0;
    std::uint64_t duration = 0;       // in the media time scale
    std::uint64_t track_duration = 0;  // in the movie time scale (track header)
    std::string language;              // "und"
    bool has_edit_list = false;
    // Sample tables, only with Mp4Detail::tables.
    std::uint32_t sample_entry = 0;  // "avc1", "mp4a"
    std::uint16_t entry_width = 0, entry_height = 0;             // avc1
    std::uint16_t channels = 0, sample_bits = 0;                 // mp4a
    std::uint32_t entry_rate = 0;                                // mp4a, integer Hz
    std::vector<std::uint8_t> avc_config;                        // avcC payload
    std::vector<std::uint8_t> audio_config;                      // AudioSpecificConfig from esds
    std::uint8_t object_type = 0;                                // esds objectTypeIndication
    std::uint32_t max_bitrate = 0, avg_bitrate = 0;              // esds
    std::vector<TimeRun> times;
    std::vector<std::uint32_t> sizes;  // empty when every sample has the uniform size
    std::uint32_t uniform_sample_size = 0;
    std::uint64_t uniform_sample_count = 0;
    std::optional<std::vector<std::uint32_t>> sync;  // 1-based sample numbers; none: every sample
    bool has_composition_offsets = false;
    std::vector<std::uint64_t> chunk_offsets;
    bool wide_offsets = false;  // co64 rather than stco
    struct ChunkRun {
        std::uint32_t first_chunk = 0, samples_per_chunk = 0, description = 0;
    };
    std::vector<ChunkRun> chunk_runs;

    std::uint64_t sample_count() const;
};

struct Mp4Info {
    std::uint32_t major_brand = 0;
    std::uint32_t minor_version = 0;
    std::vector<std::uint32_t> compatible_brands;
    std::vector<std::uint32_t> top_level;  // types of the top-level boxes, in file order
    std::uint32_t movie_timescale = 0;
    std::uint64_t movie_duration = 0;
    std::vector<Mp4Track> tracks;
};

enum class Mp4Detail { header, tables };

// The movie box is read whole only up to this size.
inline constexpr std::uint64_t kMovieBoxCap = 64ull * 1024 * 1024;

// Reads the top-level boxes and the movie box of an open file of `size` bytes through an 8 KiB read
// buffer. With Mp4Detail::header only the movie header and the track headers are taken.
Result<Mp4Info> read_mp4_header(int fd, std::uint64_t size, Mp4Detail detail = Mp4Detail::header);
// The same over bytes in memory (the fuzz target and tests).
Result<Mp4Info> read_mp4_bytes(std::span<const std::uint8_t> file, Mp4Detail detail = Mp4Detail::header);

// The movie duration in milliseconds, overflow-safe; 0 for a time scale of 0.
std::uint64_t duration_ms(std::uint64_t duration, std::uint32_t timescale);

}  // namespace zarvel::clips::mp4
