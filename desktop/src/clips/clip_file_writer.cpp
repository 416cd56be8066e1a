/*
 * Writes an MP4 file with one H.264 track and an optional AAC track, streaming media into a
 * ".part" file beside the final path. create writes the ftyp box and a 16-byte mdat header. Each
 * sample is appended through an 8 KiB buffer while its duration, size, sync flag and chunk go into
 * the in-memory Track tables. finish() appends the moov box built from those tables, patches
 * mdat's 64-bit size, syncs and closes. commit then renames the part file to the final name
 * without replacing anything, while discard, or destroying an uncommitted writer, deletes it.
 */
#include "desktop/src/clips/clip_file_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <system_error>
#include <thread>

#include "common/files_at.hpp"
#include "desktop/src/clips/mp4_boxes.hpp"

namespace zarvel::clips {

using mp4::fourcc;

ClipWording save_wording() {
    return {"Couldn't write the clip: ", "Couldn't save the clip: "};
}
ClipWording recording_wording() {
    return {"Couldn't write the recording: ", "Couldn't save the recording: "};
}

fs::path part_path_for(const fs::path& final_path) {
    fs::path p = final_path;
    p += ".part";
    return p;
}

// renameat2 with RENAME_NOREPLACE fails with EEXIST instead of overwriting an existing target; the
// errno text becomes the error.
Status move_no_replace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
        return fail(std::error_code(errno, std::generic_category()).message());
    return {};
}

// Microseconds since start on a 90 kHz clock, truncated and clamped at 0 for earlier times:
// 1,000,000 µs gives 90000 and 33,333 µs gives 2999. The 128-bit product cannot overflow.
std::uint64_t video_tick(std::int64_t micros, std::int64_t start) {
    const std::int64_t d = micros > start ? micros - start : 0;
    return static_cast<std::uint64_t>(static_cast<unsigned __int128>(d) * 90000u / 1000000u);
}

// Never 0 and never past 32 bits: ticks 3000 then 6000 give 3000, a repeated or backward tick
// gives 1.
std::uint32_t video_duration(std::uint64_t tick, std::uint64_t next_tick) {
    if (next_tick <= tick) return 1;
    const std::uint64_t d = next_tick - tick;
    return d > std::numeric_limits<std::uint32_t>::max() ? std::numeric_limits<std::uint32_t>::max()
                                                         : static_cast<std::uint32_t>(d);
}

namespace {

// Reads the bits of an SPS (emulation prevention bytes removed) far enough for the extension fields
// of the High profiles.
class SpsBits {
public:
    // Drops emulation prevention bytes, a 0x03 after two zero bytes, and resets the zero count, so
    // 00 00 03 00 00 03 loses both 03s; byte 0 is the NAL header and is skipped.
    explicit SpsBits(std::span<const std::uint8_t> nal) {
        int zeros = 0;
        for (std::size_t i = 1; i < nal.size(); ++i) {  // past the NAL header
            if (zeros >= 2 && nal[i] == 3) {
                zeros = 0;
                continue;
            }
            zeros = nal[i] == 0 ? zeros + 1 : 0;
            rbsp_.push_back(nal[i]);
        }
    }
    // Reads the most significant bit first; false once past the end, leaving v unchanged.
    bool bit(std::uint32_t& v) {
        if (pos_ >= rbsp_.size() * 8) return false;
        v = (rbsp_[pos_ / 8] >> (7 - pos_ % 8)) & 1;
        ++pos_;
        return true;
    }
    bool bits(int n, std::uint32_t& v) {
        v = 0;
        for (int i = 0; i < n; ++i) {
            std::uint32_t b = 0;
            if (!bit(b)) return false;
            v = (v << 1) | b;
        }
        return true;
    }
    // Unsigned Exp-Golomb: n leading zero bits, a 1, then n more bits; 00101 gives n = 2 and rest
    // = 1, so v = 3. More than 31 leading zeros is rejected, as 1u << 32 would not fit.
    bool ue(std::uint32_t& v) {
        int leading = 0;
        std::uint32_t b = 0;
        while (true) {
            if (!bit(b)) return false;
            if (b) break;
            if (++leading > 31) return false;
        }
        std::uint32_t rest = 0;
        if (!bits(leading, rest)) return false;
        v = (1u << leading) - 1 + rest;
        return true;
    }

private:
    std::vector<std::uint8_t> rbsp_;
    std::size_t pos_ = 0;
};

bool high_profile(std::uint8_t profile) {
    return profile == 100 || profile == 110 || profile == 122 || profile == 144;
}

}  // namespace

// Builds the avcC record from SPS and PPS NAL units that still carry their header byte, which is
// why the profile, constraint flags and level are sps[1] to sps[3]. create checks that the SPS has
// at least four bytes and that both sizes fit 16 bits.
std::vector<std::uint8_t> avc_configuration(std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps) {
    mp4::BoxBuilder b;
    const std::uint8_t profile = sps.size() > 1 ? sps[1] : 0;
    b.u8(1);
    b.u8(profile);
    b.u8(sps.size() > 2 ? sps[2] : 0);
    b.u8(sps.size() > 3 ? sps[3] : 0);
    b.u8(0xff);  // 4-byte NAL unit lengths
    b.u8(0xe1);  // one SPS
    b.u16(static_cast<std::uint16_t>(sps.size()));
    b.bytes(sps);
    b.u8(1);  // one PPS
    b.u16(static_cast<std::uint16_t>(pps.size()));
    b.bytes(pps);
    // High profiles need chroma format and bit depths appended, so the SPS is parsed: profile,
    // constraints and level (24 bits), the SPS id, chroma_format_idc, the separate colour plane
    // flag when that is 3, then both bit depths minus 8. If any read runs out, the extension is
    // left out.
    if (high_profile(profile)) {
        SpsBits bits(sps);
        std::uint32_t skip = 0, id = 0, chroma = 1, luma8 = 0, chroma8 = 0;
        if (bits.bits(24, skip) && bits.ue(id) && bits.ue(chroma) && (chroma != 3 || bits.bit(skip)) &&
            bits.ue(luma8) && bits.ue(chroma8)) {
            // The upper bits are reserved ones: chroma format 1 gives 0xfd, and a depth field of 0
            // (8 bits) gives 0xf8.
            b.u8(static_cast<std::uint8_t>(0xfc | (chroma & 3)));
            b.u8(static_cast<std::uint8_t>(0xf8 | (luma8 & 7)));
            b.u8(static_cast<std::uint8_t>(0xf8 | (chroma8 & 7)));
            b.u8(0);  // no SPS extensions
        }
    }
    const std::string& d = b.data();
    return {d.begin(), d.end()};
}

// AudioSpecificConfig: 5 bits object type 2 (AAC LC), 4 bits sampling frequency index, 4 bits
// channel configuration 2, 3 zero bits. 44100 Hz uses index 4 and every other rate index 3, the 48
// kHz entry; 48000 gives 0x11 0x90 and 44100 gives 0x12 0x10.
std::vector<std::uint8_t> aac_audio_config(std::uint32_t sample_rate) {
    const std::uint32_t index = sample_rate == 44100 ? 4 : 3;
    const std::uint32_t v = (2u << 11) | (index << 7) | (2u << 3);
    return {static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)};
}

namespace {

constexpr std::size_t kWriteBuffer = 8192;
// ISO 639 language code packed as three 5-bit letters, each minus 0x60.
constexpr std::uint16_t kLanguageUnd = ((('u' - 0x60) << 10) | (('n' - 0x60) << 5) | ('d' - 0x60));
// The ftyp box create writes: 8 header bytes, then major brand, minor version and four brands at 4
// bytes each, so mdat starts at byte 32.
constexpr std::uint64_t kFileTypeSize = 32;
// The mdat header: a 4-byte size, the type and an 8-byte large size.
constexpr std::uint64_t kMediaHeaderSize = 16;

std::string errno_text(int e) {
    return std::error_code(e, std::generic_category()).message();
}

// One track's sample tables, filled by State::sample and turned into boxes by track_box.
struct Track {
    std::uint32_t id = 0;
    bool video = true;
    std::uint32_t timescale = 0;
    std::uint32_t width = 0, height = 0;
    std::vector<std::uint8_t> config;  // avcC or AudioSpecificConfig
    std::vector<std::uint32_t> durations;
    std::vector<std::uint32_t> sizes;
    // Sample numbers count from 1: sample() pushes the size first, so sizes.size() is the new
    // sample's number.
    std::vector<std::uint32_t> sync;  // 1-based, video only
    struct Chunk {
        std::uint64_t offset;
        std::uint32_t samples;
    };
    // Runs of this track's samples stored back to back in the file, each with its starting offset.
    std::vector<Chunk> chunks;
    // In the track's own timescale units.
    std::uint64_t duration() const {
        std::uint64_t d = 0;
        for (auto x : durations) d += x;
        return d;
    }
};

void matrix(mp4::BoxBuilder& b) {
    // Identity matrix: 1.0 in 16.16 fixed point for the first two diagonal entries and 1.0 in 2.30
    // for the last.
    const std::uint32_t m[9] = {0x00010000, 0, 0, 0, 0x00010000, 0, 0, 0, 0x40000000};
    for (auto v : m) b.u32(v);
}

// Track time to milliseconds, the movie timescale: 900000 ticks at 90000 give 10000; the 128-bit
// product keeps large values from overflowing.
std::uint64_t to_movie_time(std::uint64_t duration, std::uint32_t timescale) {
    return timescale == 0 ? 0 : static_cast<std::uint64_t>(static_cast<unsigned __int128>(duration) * 1000u / timescale);
}

// Writes a time (creation/modification, both 0), then a duration, in the version that fits.
void times(mp4::BoxBuilder& b, bool wide, std::uint32_t timescale_or_id, std::uint64_t duration, bool track_header) {
    if (wide) {
        b.u64(0);
        b.u64(0);
        b.u32(timescale_or_id);
        // Only tkhd has a reserved word between the track id and the duration.
        if (track_header) b.u32(0);
        b.u64(duration);
    } else {
        b.u32(0);
        b.u32(0);
        b.u32(timescale_or_id);
        if (track_header) b.u32(0);
        b.u32(static_cast<std::uint32_t>(duration));
    }
}

// Descriptor lengths are single bytes. With a 2-byte config, dec_len = 13 fixed bytes + 2 for the
// DecoderSpecificInfo tag and length + 2 = 17, and es_len = 3 (ES id and flags) + 2 + 17 + 3 for
// the SLConfigDescriptor = 25.
void esds(mp4::BoxBuilder& b, const Track& t) {
    const std::size_t box = b.open_full(fourcc("esds"), 0, 0);
    const auto asc_len = static_cast<std::uint8_t>(t.config.size());
    const std::uint8_t dec_len = static_cast<std::uint8_t>(13 + 2 + asc_len);
    const std::uint8_t es_len = static_cast<std::uint8_t>(3 + 2 + dec_len + 3);
    b.u8(3);  // ES_Descriptor
    b.u8(es_len);
    b.u16(static_cast<std::uint16_t>(t.id));
    b.u8(0);
    b.u8(4);  // DecoderConfigDescriptor
    b.u8(dec_len);
    b.u8(0x40);  // MPEG-4 audio
    b.u8(0x15);  // audio stream
    b.u24(0);
    b.u32(160000);  // declared maximum and average bit rate
    b.u32(160000);
    b.u8(5);  // DecoderSpecificInfo
    b.u8(asc_len);
    b.bytes(t.config);
    b.u8(6);  // SLConfigDescriptor
    b.u8(1);
    b.u8(2);
    b.close(box);
}

void sample_entry(mp4::BoxBuilder& b, const Track& t) {
    if (t.video) {
        const std::size_t e = b.open(fourcc("avc1"));
        b.zeros(6);
        b.u16(1);  // data reference
        b.zeros(16);
        b.u16(static_cast<std::uint16_t>(t.width));
        b.u16(static_cast<std::uint16_t>(t.height));
        // 72 dpi horizontal and vertical resolution in 16.16 fixed point.
        b.u32(0x00480000);
        b.u32(0x00480000);
        b.u32(0);
        b.u16(1);  // frames per sample
        b.zeros(32);
        // Depth 24, followed by pre_defined -1.
        b.u16(0x0018);
        b.u16(0xffff);
        const std::size_t c = b.open(fourcc("avcC"));
        b.bytes(t.config);
        b.close(c);
        b.close(e);
    } else {
        const std::size_t e = b.open(fourcc("mp4a"));
        b.zeros(6);
        b.u16(1);
        b.zeros(8);
        b.u16(2);   // channels
        b.u16(16);  // sample size
        b.u16(0);
        b.u16(0);
        // Sample rate as 16.16 fixed point; add_audio_track caps it at 0xffff, so the shift loses
        // no bits.
        b.u32(t.timescale << 16);
        esds(b, t);
        b.close(e);
    }
}

void sample_table(mp4::BoxBuilder& b, const Track& t) {
    const std::size_t stbl = b.open(fourcc("stbl"));
    std::size_t box = b.open_full(fourcc("stsd"), 0, 0);
    b.u32(1);
    sample_entry(b, t);
    b.close(box);

    // Time to sample, in runs of equal durations.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
    // Durations 3000, 3000, 3001 become the runs (2, 3000) and (1, 3001).
    for (auto d : t.durations) {
        if (!runs.empty() && runs.back().second == d)
            ++runs.back().first;
        else
            runs.emplace_back(1, d);
    }
    box = b.open_full(fourcc("stts"), 0, 0);
    b.u32(static_cast<std::uint32_t>(runs.size()));
    for (auto [count, delta] : runs) {
        b.u32(count);
        b.u32(delta);
    }
    b.close(box);

    if (t.video) {
        box = b.open_full(fourcc("stss"), 0, 0);
        b.u32(static_cast<std::uint32_t>(t.sync.size()));
        for (auto s : t.sync) b.u32(s);
        b.close(box);
    }

    // Sample to chunk, in runs of chunks with the same number of samples.
    std::vector<std::pair<std::uint32_t, std::uint32_t>> chunk_runs;
    // A run starts only when the per-chunk count changes: chunks of 1, 1 and 3 samples give (1, 1)
    // and (3, 3), each pointing at sample description 1.
    for (std::size_t i = 0; i < t.chunks.size(); ++i) {
        if (chunk_runs.empty() || chunk_runs.back().second != t.chunks[i].samples)
            chunk_runs.emplace_back(static_cast<std::uint32_t>(i + 1), t.chunks[i].samples);
    }
    box = b.open_full(fourcc("stsc"), 0, 0);
    b.u32(static_cast<std::uint32_t>(chunk_runs.size()));
    for (auto [first, samples] : chunk_runs) {
        b.u32(first);
        b.u32(samples);
        b.u32(1);
    }
    b.close(box);

    box = b.open_full(fourcc("stsz"), 0, 0);
    // When all sizes match, only that size and the count are written; an empty track writes size 0
    // and count 0.
    const bool uniform = !t.sizes.empty() && std::all_of(t.sizes.begin(), t.sizes.end(),
                                                         [&](std::uint32_t s) { return s == t.sizes.front(); });
    b.u32(uniform ? t.sizes.front() : 0);
    b.u32(static_cast<std::uint32_t>(t.sizes.size()));
    if (!uniform)
        for (auto s : t.sizes) b.u32(s);
    b.close(box);

    // The whole offset table switches to 64 bits once any chunk starts past 4 GiB.
    const bool wide = std::any_of(t.chunks.begin(), t.chunks.end(), [](const Track::Chunk& c) {
        return c.offset > std::numeric_limits<std::uint32_t>::max();
    });
    box = b.open_full(wide ? fourcc("co64") : fourcc("stco"), 0, 0);
    b.u32(static_cast<std::uint32_t>(t.chunks.size()));
    for (const auto& c : t.chunks) {
        if (wide)
            b.u64(c.offset);
        else
            b.u32(static_cast<std::uint32_t>(c.offset));
    }
    b.close(box);
    b.close(stbl);
}

void track_box(mp4::BoxBuilder& b, const Track& t) {
    const std::uint64_t media_duration = t.duration();
    // mvhd uses timescale 1000, so tkhd durations are in milliseconds.
    const std::uint64_t movie_duration = to_movie_time(media_duration, t.timescale);
    const std::size_t trak = b.open(fourcc("trak"));

    const bool wide_tkhd = movie_duration > std::numeric_limits<std::uint32_t>::max();
    // Flags 3: track enabled and used in the movie.
    std::size_t box = b.open_full(fourcc("tkhd"), wide_tkhd ? 1 : 0, 3);  // enabled, in the movie
    times(b, wide_tkhd, t.id, movie_duration, true);
    b.zeros(8);
    b.u16(0);                                        // layer
    b.u16(0);                                        // alternate group
    // Audio gets volume 1.0 in 8.8 fixed point, video 0.
    b.u16(t.video ? 0 : 0x0100);                     // volume
    b.u16(0);
    matrix(b);
    // Width and height in 16.16 fixed point.
    b.u32(t.video ? t.width << 16 : 0);
    b.u32(t.video ? t.height << 16 : 0);
    b.close(box);

    const std::size_t mdia = b.open(fourcc("mdia"));
    const bool wide_mdhd = media_duration > std::numeric_limits<std::uint32_t>::max();
    box = b.open_full(fourcc("mdhd"), wide_mdhd ? 1 : 0, 0);
    times(b, wide_mdhd, t.timescale, media_duration, false);
    b.u16(kLanguageUnd);
    b.u16(0);
    b.close(box);

    box = b.open_full(fourcc("hdlr"), 0, 0);
    b.u32(0);
    b.u32(t.video ? fourcc("vide") : fourcc("soun"));
    b.zeros(12);
    // A length of 13 includes the terminating null of the 12-letter name.
    b.text(t.video ? std::string_view("VideoHandler", 13) : std::string_view("SoundHandler", 13));
    b.close(box);

    const std::size_t minf = b.open(fourcc("minf"));
    if (t.video) {
        box = b.open_full(fourcc("vmhd"), 0, 1);
        b.zeros(8);
    } else {
        box = b.open_full(fourcc("smhd"), 0, 0);
        b.zeros(4);
    }
    b.close(box);
    const std::size_t dinf = b.open(fourcc("dinf"));
    box = b.open_full(fourcc("dref"), 0, 0);
    b.u32(1);
    const std::size_t url = b.open_full(fourcc("url "), 0, 1);  // the data is in this file
    b.close(url);
    b.close(box);
    b.close(dinf);
    sample_table(b, t);
    b.close(minf);
    b.close(mdia);
    b.close(trak);
}

}  // namespace

struct ClipFileWriter::State {
    fs::path final_path;
    fs::path part_path;
    ClipWording wording;
    files::Fd fd;
    std::string buffer;          // the 8 KiB write buffer
    std::uint64_t offset = 0;    // bytes written to the file or the buffer
    std::vector<Track> tracks;   // video first
    int last_track = -1;         // the track of the last sample written
    std::uint64_t last_end = 0;  // the file offset after that sample
    bool finished = false;
    bool committed = false;

    // Closes the descriptor, then removes a part file nobody committed; commit and discard set
    // committed, which keeps the destructor from touching it.
    ~State() {
        if (!committed && !part_path.empty()) {
            fd = files::Fd();
            ::unlink(part_path.c_str());
        }
    }

    Status flush() {
        if (buffer.empty()) return {};
        Status s = files::write_all(fd.get(), buffer);
        buffer.clear();
        return s;
    }
    // Keeps file order: a sample that does not fit flushes the buffer first, then is buffered if
    // under 8 KiB or written straight through otherwise. With 8000 bytes buffered, 500 bytes flush
    // and are buffered, 10000 bytes flush and go direct. offset grows only on success.
    Status write(std::span<const std::uint8_t> bytes) {
        if (buffer.size() + bytes.size() <= kWriteBuffer) {
            buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        } else {
            if (Status s = flush(); !s) return s;
            if (bytes.size() >= kWriteBuffer) {
                // Large samples go straight to the file.
                if (Status s = files::write_all(fd.get(), {reinterpret_cast<const char*>(bytes.data()), bytes.size()}); !s)
                    return s;
            } else {
                buffer.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
            }
        }
        offset += bytes.size();
        return {};
    }
    Status write(std::string_view bytes) {
        return write(std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
    }

    // A sample joins the track's last chunk only when that track also wrote the previous sample
    // and it ends where this one starts; a sample of the other track in between starts a new
    // chunk.
    Status sample(int track, std::span<const std::uint8_t> bytes, std::uint32_t duration, bool sync) {
        if (!fd || finished) return fail("the file is already finished");
        if (bytes.size() > std::numeric_limits<std::uint32_t>::max()) return fail("the sample is too large");
        Track& t = tracks[static_cast<std::size_t>(track)];
        // The sample's file offset, taken before the write moves offset.
        const std::uint64_t at = offset;
        if (Status s = write(bytes); !s) return s;
        if (last_track == track && last_end == at && !t.chunks.empty())
            ++t.chunks.back().samples;
        else
            t.chunks.push_back({at, 1});
        last_track = track;
        last_end = offset;
        t.durations.push_back(duration);
        t.sizes.push_back(static_cast<std::uint32_t>(bytes.size()));
        if (t.video && sync) t.sync.push_back(static_cast<std::uint32_t>(t.sizes.size()));
        return {};
    }
};

ClipFileWriter::ClipFileWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ClipFileWriter::ClipFileWriter(ClipFileWriter&&) noexcept = default;
ClipFileWriter& ClipFileWriter::operator=(ClipFileWriter&&) noexcept = default;
ClipFileWriter::~ClipFileWriter() = default;

Result<ClipFileWriter> ClipFileWriter::create(const fs::path& final_path, std::uint32_t width, std::uint32_t height,
                                              std::span<const std::uint8_t> sps, std::span<const std::uint8_t> pps,
                                              ClipWording wording) {
    auto state = std::make_unique<State>();
    state->final_path = final_path;
    state->wording = std::move(wording);
    const fs::path part = part_path_for(final_path);
    // Exclusive creation fails if the part file already exists, so no existing file is reused.
    auto fd = files::create_exclusive(part, 0644);
    if (!fd) return fail(state->wording.write + fd.error());
    // Set only after creation succeeds, so the destructor never removes a file this writer did not
    // create.
    state->part_path = part;
    state->fd = std::move(*fd);
    state->buffer.reserve(kWriteBuffer);

    mp4::BoxBuilder head;
    const std::size_t ftyp = head.open(fourcc("ftyp"));
    head.u32(fourcc("isom"));
    head.u32(512);
    for (auto brand : {fourcc("isom"), fourcc("iso2"), fourcc("avc1"), fourcc("mp41")}) head.u32(brand);
    head.close(ftyp);
    // The media data box, its 64-bit size patched at the end.
    std::string header = head.take() + mp4::box_header(fourcc("mdat"), kMediaHeaderSize, true);
    if (Status s = state->write(header); !s) return fail("mp4: " + s.error());

    // Checked after the header is written; failing here destroys the state, whose destructor
    // removes the new part file.
    if (width > 0xffff || height > 0xffff || sps.size() < 4 || sps.size() > 0xffff || pps.empty() || pps.size() > 0xffff)
        return fail("mp4 video track: the picture size or parameter sets are out of range");
    Track video;
    video.id = 1;
    video.video = true;
    video.timescale = 90000;
    video.width = width;
    video.height = height;
    video.config = avc_configuration(sps, pps);
    state->tracks.push_back(std::move(video));
    return ClipFileWriter(std::move(state));
}

Status ClipFileWriter::add_audio_track(std::uint32_t sample_rate) {
    // Only as the second track and before finish; it gets track id 2.
    if (state_->tracks.size() != 1 || state_->finished) return fail("mp4 audio track: the track can't be added now");
    if (sample_rate == 0 || sample_rate > 0xffff) return fail("mp4 audio track: the sample rate is out of range");
    Track audio;
    audio.id = 2;
    audio.video = false;
    audio.timescale = sample_rate;
    audio.config = aac_audio_config(sample_rate);
    state_->tracks.push_back(std::move(audio));
    return {};
}

// The time stamp argument is unused; a duration of 0 becomes 1.
Status ClipFileWriter::write_video_sample(std::uint64_t, std::uint32_t duration, bool sync,
                                          std::span<const std::uint8_t> bytes) {
    if (Status s = state_->sample(0, bytes, duration == 0 ? 1 : duration, sync); !s)
        return fail("mp4 video sample: " + s.error());
    return {};
}

Status ClipFileWriter::write_audio_frame(std::uint64_t j, std::span<const std::uint8_t> bytes) {
    if (state_->tracks.size() < 2) return fail("mp4 audio sample: there is no audio track");
    // j must equal the audio frames written so far: after frames 0, 1 and 2 only j = 3 is
    // accepted.
    if (j != state_->tracks[1].sizes.size()) return fail("mp4 audio sample: frames must come in order");
    // Each AAC frame spans 1024 samples in a timescale of the sample rate; stss is written only
    // for video.
    if (Status s = state_->sample(1, bytes, 1024, true); !s) return fail("mp4 audio sample: " + s.error());
    return {};
}

Status ClipFileWriter::finish() {
    State& st = *state_;
    if (st.finished || !st.fd) return fail("mp4 finish: the file is already finished");
    // moov follows the last sample, so this offset is also where mdat ends.
    const std::uint64_t moov_at = st.offset;
    mp4::BoxBuilder b;
    const std::size_t moov = b.open(fourcc("moov"));
    std::uint64_t movie_duration = 0;
    // The movie lasts as long as its longest track, in milliseconds.
    for (const auto& t : st.tracks) movie_duration = std::max(movie_duration, to_movie_time(t.duration(), t.timescale));
    const bool wide = movie_duration > std::numeric_limits<std::uint32_t>::max();
    const std::size_t mvhd = b.open_full(fourcc("mvhd"), wide ? 1 : 0, 0);
    times(b, wide, 1000, movie_duration, false);
    b.u32(0x00010000);  // rate 1.0
    b.u16(0x0100);      // volume 1.0
    b.zeros(10);
    matrix(b);
    b.zeros(24);
    b.u32(static_cast<std::uint32_t>(st.tracks.size() + 1));  // next track id
    b.close(mvhd);
    for (const auto& t : st.tracks) track_box(b, t);
    b.close(moov);
    // A box larger than 4 GiB would not fit the 32-bit size moov is written with.
    if (b.size() > std::numeric_limits<std::uint32_t>::max()) return fail("mp4 finish: the movie box is too large");
    if (Status s = st.write(b.data()); !s) return fail("mp4 finish: " + s.error());
    if (Status s = st.flush(); !s) return fail(st.wording.write + s.error());
    // The media data box's 64-bit size.
    mp4::BoxBuilder size;
    // mdat runs from byte 32 to moov, so its size is moov_at − 32, and its large size field sits
    // at byte 40. The flush above puts those bytes in the file before this pwrite.
    size.u64(moov_at - kFileTypeSize);
    const std::string& bytes = size.data();
    if (::pwrite(st.fd.get(), bytes.data(), bytes.size(), static_cast<off_t>(kFileTypeSize + 8)) !=
        static_cast<ssize_t>(bytes.size()))
        return fail("mp4 finish: " + errno_text(errno));
    if (::fsync(st.fd.get()) != 0) return fail(st.wording.write + errno_text(errno));
    // Released before closing so Fd does not close it again and a close error can be reported.
    const int fd = st.fd.release();
    if (::close(fd) != 0) return fail(st.wording.write + errno_text(errno));
    st.finished = true;
    return {};
}

// Up to 26 tries with delay between failures. When the target name turns out to exist, the next
// name "stem (2).ext", "stem (3).ext" and so on up to 1000 is tried without using up a try. After
// the last failure committed is set, so the destructor keeps the finished part file.
Result<Committed> ClipFileWriter::commit(std::chrono::milliseconds delay, const MoveFn& move) {
    State& st = *state_;
    if (!st.finished) return fail(st.wording.save + "the file is not finished");
    fs::path target = st.final_path;
    std::string error;
    int taken = 1;
    for (int attempt = 0; attempt < 26;) {
        Status moved = move(st.part_path, target);
        if (moved) {
            st.committed = true;
            Committed out;
            out.path = target;
            struct stat info {};
            // Size comes from stat; if stat fails, bytes keeps Committed's default.
            if (::stat(target.c_str(), &info) == 0) out.bytes = static_cast<std::uint64_t>(info.st_size);
            st.final_path = target;
            return out;
        }
        error = moved.error();
        std::error_code ec;
        if (fs::exists(fs::symlink_status(target, ec)) && taken < 1000) {
            // Something took the name meanwhile: the clip goes to the next free name, never over it.
            ++taken;
            target = st.final_path.parent_path() /
                     (st.final_path.stem().string() + " (" + std::to_string(taken) + ")" +
                      st.final_path.extension().string());
            continue;
        }
        if (++attempt < 26) std::this_thread::sleep_for(delay);
    }
    // The complete file stays under its part name.
    st.committed = true;
    return fail(st.wording.save + error);
}

// Closes first, then removes the part file unless it was committed; calling it again removes
// nothing more.
void ClipFileWriter::discard() {
    State& st = *state_;
    st.fd = files::Fd();
    if (!st.committed) ::unlink(st.part_path.c_str());
    st.committed = true;
}

bool ClipFileWriter::has_audio_track() const {
    return state_->tracks.size() > 1;
}
const fs::path& ClipFileWriter::final_path() const {
    return state_->final_path;
}
const fs::path& ClipFileWriter::part_path() const {
    return state_->part_path;
}

}  // namespace zarvel::clips
