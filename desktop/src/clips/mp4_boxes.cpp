/*
 * Reads and writes MP4 box structures. BoxBuilder appends big-endian fields to a string and
 * patches each box's 32-bit size when the box is closed; box_header makes standalone 8- or 16-byte
 * headers. On the reading side, read_from walks the top-level boxes through a Source. The Source
 * serves either buffered file-descriptor reads or a memory span. read_from copies only the ftyp
 * and moov payloads. parse_moov then descends moov, trak, mdia, minf and stbl through each_box and
 * Cursor, filling one Mp4Info. Mp4Detail decides whether the walk stops at the track and media
 * headers or also fills the sample tables.
 */
#include "desktop/src/clips/mp4_boxes.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <limits>

#include "common/files_at.hpp"

namespace zarvel::clips::mp4 {

// Takes bytes from most to least significant, so fourcc_text(fourcc("moov")) gives "moov". Any
// byte outside 0x20..0x7e becomes '?', keeping damaged types printable in error messages.
std::string fourcc_text(std::uint32_t code) {
    std::string s(4, ' ');
    for (int i = 0; i < 4; ++i) {
        const auto c = static_cast<char>((code >> (24 - 8 * i)) & 0xff);
        s[static_cast<std::size_t>(i)] = (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return s;
}

namespace {

// Callers must guarantee four readable bytes at p (eight for be64).
std::uint32_t be32(const std::uint8_t* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint64_t be64(const std::uint8_t* p) {
    return (std::uint64_t(be32(p)) << 32) | be32(p + 4);
}

}  // namespace

// `bytes` needs only the header bytes, while `available` bounds the whole box. read_from passes at
// most 16 read bytes but the full remaining file size.
Result<BoxHeader> parse_box_header(std::span<const std::uint8_t> bytes, std::uint64_t available) {
    if (bytes.size() < 8 || available < 8) return fail("box header cut short");
    BoxHeader h;
    const std::uint32_t small = be32(bytes.data());
    h.type = be32(bytes.data() + 4);
    h.header_size = 8;
    // A size of 1 means a 64-bit size follows the type. For example, with available 24 and bytes
    // holding 16, the real size is read from bytes 8..15.
    if (small == 1) {
        if (bytes.size() < 16 || available < 16) return fail("box header cut short");
        h.size = be64(bytes.data() + 8);
        h.header_size = 16;
    } else if (small == 0) {
        // A size of 0 stretches the box to the end of the space, so it always passes both checks
        // below.
        h.size = available;
    } else {
        h.size = small;
    }
    // A 32-bit size of 4 fails here because it cannot hold its own 8 header bytes; passing this
    // check keeps size - header_size from wrapping in every caller.
    if (h.size < h.header_size) return fail("box " + fourcc_text(h.type) + " is smaller than its header");
    if (h.size > available) return fail("box " + fourcc_text(h.type) + " runs past its end");
    return h;
}

// --- writing ----------------------------------------------------------------------------------------

void BoxBuilder::u16(std::uint16_t v) {
    // u16, u24, u32 and u64 all reduce to u8, so every field goes out most significant byte first.
    // u24 writes the low 24 bits of v.
    u8(static_cast<std::uint8_t>(v >> 8));
    u8(static_cast<std::uint8_t>(v));
}
void BoxBuilder::u24(std::uint32_t v) {
    u8(static_cast<std::uint8_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
}
void BoxBuilder::u32(std::uint32_t v) {
    u16(static_cast<std::uint16_t>(v >> 16));
    u16(static_cast<std::uint16_t>(v));
}
void BoxBuilder::u64(std::uint64_t v) {
    u32(static_cast<std::uint32_t>(v >> 32));
    u32(static_cast<std::uint32_t>(v));
}
void BoxBuilder::bytes(std::span<const std::uint8_t> b) {
    out_.append(reinterpret_cast<const char*>(b.data()), b.size());
}

// The zero size is a placeholder: close(start) must follow once the payload is appended. An
// unclosed box keeps size 0, which parse_box_header reads as "to the end of the space".
std::size_t BoxBuilder::open(std::uint32_t type) {
    const std::size_t start = out_.size();
    u32(0);
    u32(type);
    return start;
}

std::size_t BoxBuilder::open_full(std::uint32_t type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t start = open(type);
    u8(version);
    u24(flags);
    return start;
}

void BoxBuilder::close(std::size_t start) {
    // The size counts everything appended since open, header included. For example, open followed
    // by three u32 calls and then close writes 8 + 12 = 20.
    const auto size = static_cast<std::uint32_t>(out_.size() - start);
    out_[start] = static_cast<char>(size >> 24);
    out_[start + 1] = static_cast<char>(size >> 16);
    out_[start + 2] = static_cast<char>(size >> 8);
    out_[start + 3] = static_cast<char>(size);
}

std::string box_header(std::uint32_t type, std::uint64_t size, bool wide) {
    BoxBuilder b;
    // The wide form is the marker 1, the type, then a 64-bit size: 16 bytes in all. A size of
    // 5,000,000,000 is above 4,294,967,295, so it takes this form even without `wide`.
    if (wide || size > std::numeric_limits<std::uint32_t>::max()) {
        b.u32(1);
        b.u32(type);
        b.u64(size);
    } else {
        b.u32(static_cast<std::uint32_t>(size));
        b.u32(type);
    }
    return b.take();
}

// --- reading ----------------------------------------------------------------------------------------

std::uint64_t Mp4Track::sample_count() const {
    // With a per-sample size table, its length is the count. Otherwise the count comes from the
    // stsz uniform case.
    return sizes.empty() ? uniform_sample_count : sizes.size();
}

std::uint64_t duration_ms(std::uint64_t duration, std::uint32_t timescale) {
    if (timescale == 0) return 0;
    // The 128-bit product cannot overflow, and results beyond 64 bits clamp to the maximum. For
    // example, a duration of 90000 at a timescale of 90000 gives 1000 ms.
    const unsigned __int128 ms = static_cast<unsigned __int128>(duration) * 1000u / timescale;
    return ms > std::numeric_limits<std::uint64_t>::max() ? std::numeric_limits<std::uint64_t>::max()
                                                          : static_cast<std::uint64_t>(ms);
}

namespace {

// A bounds-checked cursor over the payload of one box.
class Cursor {
public:
    explicit Cursor(std::span<const std::uint8_t> s) : s_(s) {}
    // Every reader below checks left() first and returns false without moving, so a chain joined
    // by && stops at the first shortage.
    std::size_t left() const { return s_.size() - pos_; }
    bool skip(std::size_t n) {
        if (left() < n) return false;
        pos_ += n;
        return true;
    }
    bool u8(std::uint8_t& v) {
        if (left() < 1) return false;
        v = s_[pos_++];
        return true;
    }
    bool u16(std::uint16_t& v) {
        if (left() < 2) return false;
        // Each byte promotes to int before the shift, so the high byte is not lost.
        v = static_cast<std::uint16_t>((s_[pos_] << 8) | s_[pos_ + 1]);
        pos_ += 2;
        return true;
    }
    bool u24(std::uint32_t& v) {
        if (left() < 3) return false;
        v = (std::uint32_t(s_[pos_]) << 16) | (std::uint32_t(s_[pos_ + 1]) << 8) | s_[pos_ + 2];
        pos_ += 3;
        return true;
    }
    bool u32(std::uint32_t& v) {
        if (left() < 4) return false;
        v = be32(s_.data() + pos_);
        pos_ += 4;
        return true;
    }
    bool u64(std::uint64_t& v) {
        if (left() < 8) return false;
        v = be64(s_.data() + pos_);
        pos_ += 8;
        return true;
    }
    // Version and flags of a full box.
    bool full(std::uint8_t& version) {
        // Flags are read only to advance past them; the caller gets the version alone.
        std::uint32_t flags = 0;
        return u8(version) && u24(flags);
    }
    std::span<const std::uint8_t> rest() const { return s_.subspan(pos_); }
    // take() assumes n <= left(); descriptor() checks this for every length it hands back.
    std::span<const std::uint8_t> take(std::size_t n) {
        auto out = s_.subspan(pos_, n);
        pos_ += n;
        return out;
    }

private:
    std::span<const std::uint8_t> s_;
    std::size_t pos_ = 0;
};

// Calls f(type, payload) for each child box inside `space`; fails on a malformed child.
template <class F>
Status each_box(std::span<const std::uint8_t> space, F&& f) {
    std::size_t pos = 0;
    // The walk stops once fewer than 8 bytes remain, so a short tail after the last child is
    // ignored without error.
    while (space.size() - pos >= 8) {
        // Passing the remaining size as `available` keeps each child, including a size-0 child,
        // inside `space`, so the payload subspan is always in range.
        auto h = parse_box_header(space.subspan(pos), space.size() - pos);
        if (!h) return fail(h.error());
        const auto payload = space.subspan(pos + h->header_size, static_cast<std::size_t>(h->size - h->header_size));
        if (Status s = f(h->type, payload); !s) return s;
        // h->size is at least the 8-byte header, so pos always advances and the loop ends.
        pos += static_cast<std::size_t>(h->size);
    }
    return {};
}

Status bad(std::string_view box) {
    return fail("box " + std::string(box) + " is damaged");
}

// Reads an MPEG-4 descriptor header: tag and length (up to four 7-bit groups).
bool descriptor(Cursor& c, std::uint8_t& tag, std::uint32_t& length) {
    // Each length byte adds 7 bits, and its high bit says whether another byte follows. For
    // example, 0x81 0x00 gives 128, and 0x80 0x80 0x80 0x19 gives 25. A length still open after
    // four bytes, or larger than what remains, fails.
    if (!c.u8(tag)) return false;
    length = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint8_t b = 0;
        if (!c.u8(b)) return false;
        length = (length << 7) | (b & 0x7f);
        if (!(b & 0x80)) return length <= c.left();
    }
    return false;
}

// The payload nests an ES descriptor (tag 3), then a decoder config (tag 4), then optional
// decoder-specific info (tag 5), each inside the previous one's bytes.
Status parse_esds(std::span<const std::uint8_t> payload, Mp4Track& t) {
    Cursor c(payload);
    std::uint8_t version = 0;
    if (!c.full(version)) return bad("esds");
    std::uint8_t tag = 0;
    std::uint32_t len = 0;
    if (!descriptor(c, tag, len) || tag != 3) return bad("esds");
    Cursor es(c.take(len));
    std::uint16_t es_id = 0;
    std::uint8_t flags = 0;
    if (!es.u16(es_id) || !es.u8(flags)) return bad("esds");
    // Flag 0x80 adds a 2-byte dependency id, 0x40 a length-prefixed URL, and 0x20 a 2-byte OCR id.
    // Each is skipped in that order.
    if ((flags & 0x80) && !es.skip(2)) return bad("esds");
    if (flags & 0x40) {
        std::uint8_t url_len = 0;
        if (!es.u8(url_len) || !es.skip(url_len)) return bad("esds");
    }
    if ((flags & 0x20) && !es.skip(2)) return bad("esds");
    if (!descriptor(es, tag, len) || tag != 4) return bad("esds");
    Cursor dc(es.take(len));
    std::uint8_t stream_type = 0;
    std::uint32_t buffer_size = 0;
    // The decoder config starts with object type, stream type, a 24-bit buffer size and two 32-bit
    // bitrates: 13 bytes in all.
    if (!dc.u8(t.object_type) || !dc.u8(stream_type) || !dc.u24(buffer_size) || !dc.u32(t.max_bitrate) ||
        !dc.u32(t.avg_bitrate))
        return bad("esds");
    // Only the first descriptor after those 13 bytes is examined, and only tag 5 is kept as
    // audio_config.
    if (dc.left() > 0) {
        if (!descriptor(dc, tag, len)) return bad("esds");
        if (tag == 5) {
            auto asc = dc.take(len);
            t.audio_config.assign(asc.begin(), asc.end());
        }
    }
    return {};
}

// Codec details depend on t.handler, which comes from the hdlr box. If minf precedes hdlr inside
// mdia, handler is still 0 here and only sample_entry is set.
Status parse_stsd(std::span<const std::uint8_t> payload, Mp4Track& t) {
    Cursor c(payload);
    std::uint8_t version = 0;
    std::uint32_t count = 0;
    if (!c.full(version) || !c.u32(count)) return bad("stsd");
    if (count == 0) return {};
    // The first sample entry only.
    auto entry = parse_box_header(c.rest(), c.left());
    if (!entry) return fail(entry.error());
    t.sample_entry = entry->type;
    // parse_box_header bounded the entry by c.left(), so this subspan stays inside the stsd
    // payload.
    Cursor e(c.rest().subspan(entry->header_size, static_cast<std::size_t>(entry->size - entry->header_size)));
    if (t.handler == fourcc("vide")) {
        // The video entry skips 8 bytes (reserved and data reference) and 16 predefined bytes,
        // reads width and height, then skips resolutions, reserved, frame count, compressor name,
        // depth and predefined. Child boxes such as avcC follow.
        if (!e.skip(8 + 16) || !e.u16(t.entry_width) || !e.u16(t.entry_height) || !e.skip(4 + 4 + 4 + 2 + 32 + 2 + 2))
            return bad("stsd");
        return each_box(e.rest(), [&](std::uint32_t type, std::span<const std::uint8_t> p) -> Status {
            if (type == fourcc("avcC")) t.avc_config.assign(p.begin(), p.end());
            return {};
        });
    }
    if (t.handler == fourcc("soun")) {
        std::uint32_t rate = 0;
        // The audio entry skips 16 bytes, reads channels and sample bits, skips 4, then reads a
        // 16.16 rate. For example, 0xAC440000 >> 16 gives 44100.
        if (!e.skip(8 + 8) || !e.u16(t.channels) || !e.u16(t.sample_bits) || !e.skip(4) || !e.u32(rate))
            return bad("stsd");
        t.entry_rate = rate >> 16;
        return each_box(e.rest(), [&](std::uint32_t type, std::span<const std::uint8_t> p) -> Status {
            if (type == fourcc("esds")) return parse_esds(p, t);
            return {};
        });
    }
    return {};
}

Status parse_stbl(std::span<const std::uint8_t> space, Mp4Track& t) {
    return each_box(space, [&](std::uint32_t type, std::span<const std::uint8_t> p) -> Status {
        Cursor c(p);
        std::uint8_t version = 0;
        std::uint32_t count = 0;
        if (type == fourcc("stsd")) return parse_stsd(p, t);
        if (type == fourcc("stts")) {
            // Checking count against the bytes left, before resize, bounds the allocation. Because
            // count <= left/8, every read in the loop below succeeds.
            if (!c.full(version) || !c.u32(count) || count > c.left() / 8) return bad("stts");
            t.times.resize(count);
            for (auto& r : t.times) (void)(c.u32(r.count) && c.u32(r.delta));
        } else if (type == fourcc("stss")) {
            if (!c.full(version) || !c.u32(count) || count > c.left() / 4) return bad("stss");
            std::vector<std::uint32_t> sync(count);
            for (auto& s : sync) (void)c.u32(s);
            t.sync = std::move(sync);
        } else if (type == fourcc("ctts")) {
            // Only the presence of ctts is recorded; its offsets are not read.
            t.has_composition_offsets = true;
        } else if (type == fourcc("stsc")) {
            if (!c.full(version) || !c.u32(count) || count > c.left() / 12) return bad("stsc");
            t.chunk_runs.resize(count);
            for (auto& r : t.chunk_runs)
                (void)(c.u32(r.first_chunk) && c.u32(r.samples_per_chunk) && c.u32(r.description));
        } else if (type == fourcc("stsz")) {
            std::uint32_t uniform = 0;
            if (!c.full(version) || !c.u32(uniform) || !c.u32(count)) return bad("stsz");
            // A nonzero uniform size means no table follows, so sizes stays empty and
            // sample_count() uses uniform_sample_count. Nothing is allocated, so the count needs
            // no byte check.
            if (uniform != 0) {
                t.uniform_sample_size = uniform;
                t.uniform_sample_count = count;
            } else {
                if (count > c.left() / 4) return bad("stsz");
                t.sizes.resize(count);
                for (auto& s : t.sizes) (void)c.u32(s);
            }
        } else if (type == fourcc("stco")) {
            if (!c.full(version) || !c.u32(count) || count > c.left() / 4) return bad("stco");
            t.chunk_offsets.resize(count);
            // 32-bit stco offsets are widened into the same vector that co64 fills, and
            // wide_offsets tells the two apart.
            for (auto& o : t.chunk_offsets) {
                std::uint32_t v = 0;
                (void)c.u32(v);
                o = v;
            }
        } else if (type == fourcc("co64")) {
            if (!c.full(version) || !c.u32(count) || count > c.left() / 8) return bad("co64");
            t.wide_offsets = true;
            t.chunk_offsets.resize(count);
            for (auto& o : t.chunk_offsets) (void)c.u64(o);
        }
        return {};
    });
}

Status parse_trak(std::span<const std::uint8_t> space, Mp4Track& t, Mp4Detail detail) {
    return each_box(space, [&](std::uint32_t type, std::span<const std::uint8_t> p) -> Status {
        Cursor c(p);
        std::uint8_t version = 0;
        if (type == fourcc("tkhd")) {
            if (!c.full(version)) return bad("tkhd");
            std::uint32_t v32 = 0;
            if (version == 1) {
                // Version 1 has 64-bit creation and modification times (16 bytes) and a 64-bit
                // duration; version 0 has 32-bit times (8 bytes) and a 32-bit duration. Four
                // reserved bytes sit between the id and the duration.
                if (!c.skip(16) || !c.u32(t.track_id) || !c.skip(4) || !c.u64(t.track_duration)) return bad("tkhd");
            } else {
                if (!c.skip(8) || !c.u32(t.track_id) || !c.skip(4) || !c.u32(v32)) return bad("tkhd");
                t.track_duration = v32;
            }
            std::uint32_t w = 0, h = 0;
            // This skips reserved, layer, alternate group, volume, reserved and the 36-byte
            // matrix, then reads 16.16 sizes. For example, 1920 << 16 shifts back to 1920.
            if (!c.skip(8 + 2 + 2 + 2 + 2 + 36) || !c.u32(w) || !c.u32(h)) return bad("tkhd");
            t.width = w >> 16;
            t.height = h >> 16;
        } else if (type == fourcc("edts")) {
            t.has_edit_list = true;
        } else if (type == fourcc("mdia")) {
            // The mdia walk's result is returned as this child's status; other trak children are
            // still walked afterwards.
            return each_box(p, [&](std::uint32_t mt, std::span<const std::uint8_t> mp) -> Status {
                Cursor m(mp);
                std::uint8_t v = 0;
                if (mt == fourcc("mdhd")) {
                    if (!m.full(v)) return bad("mdhd");
                    if (v == 1) {
                        if (!m.skip(16) || !m.u32(t.timescale) || !m.u64(t.duration)) return bad("mdhd");
                    } else {
                        std::uint32_t d = 0;
                        if (!m.skip(8) || !m.u32(t.timescale) || !m.u32(d)) return bad("mdhd");
                        t.duration = d;
                    }
                    std::uint16_t lang = 0;
                    if (!m.u16(lang)) return bad("mdhd");
                    // Three 5-bit letters are each offset by 0x60. For example, 0x55C4 splits into
                    // 21, 14 and 4, which gives "und".
                    t.language = {static_cast<char>(((lang >> 10) & 31) + 0x60),
                                  static_cast<char>(((lang >> 5) & 31) + 0x60), static_cast<char>((lang & 31) + 0x60)};
                } else if (mt == fourcc("hdlr")) {
                    // Four predefined bytes precede the handler type.
                    if (!m.full(v) || !m.skip(4) || !m.u32(t.handler)) return bad("hdlr");
                } else if (mt == fourcc("minf") && detail == Mp4Detail::tables) {
                    return each_box(mp, [&](std::uint32_t it, std::span<const std::uint8_t> ip) -> Status {
                        if (it == fourcc("stbl")) return parse_stbl(ip, t);
                        return {};
                    });
                }
                return {};
            });
        }
        return {};
    });
}

// This bounds the kept tracks: the 65th trak fails the whole read.
constexpr std::size_t kMaxTracks = 64;

Status parse_moov(std::span<const std::uint8_t> moov, Mp4Info& info, Mp4Detail detail) {
    bool have_mvhd = false;
    Status s = each_box(moov, [&](std::uint32_t type, std::span<const std::uint8_t> p) -> Status {
        Cursor c(p);
        std::uint8_t version = 0;
        if (type == fourcc("mvhd")) {
            if (!c.full(version)) return bad("mvhd");
            if (version == 1) {
                if (!c.skip(16) || !c.u32(info.movie_timescale) || !c.u64(info.movie_duration)) return bad("mvhd");
            } else {
                std::uint32_t d = 0;
                if (!c.skip(8) || !c.u32(info.movie_timescale) || !c.u32(d)) return bad("mvhd");
                info.movie_duration = d;
            }
            have_mvhd = true;
        } else if (type == fourcc("trak")) {
            if (info.tracks.size() >= kMaxTracks) return fail("too many tracks");
            Mp4Track t;
            if (Status ts = parse_trak(p, t, detail); !ts) return ts;
            info.tracks.push_back(std::move(t));
        }
        return {};
    });
    if (!s) return s;
    // mvhd may sit anywhere among the moov children, but it must appear at least once.
    if (!have_mvhd) return fail("the movie box has no movie header");
    return {};
}

// Reads through an 8 KiB buffer from a file descriptor or from memory.
class Source {
public:
    Source(int fd, std::span<const std::uint8_t> memory, std::uint64_t size) : fd_(fd), memory_(memory), size_(size) {}
    std::uint64_t size() const { return size_; }

    // Exactly out.size() bytes at offset, or a failure.
    Status read(std::uint64_t offset, std::span<std::uint8_t> out) {
        // The check is written as a subtraction so that offset + size cannot overflow.
        if (offset > size_ || out.size() > size_ - offset) return fail("the file ends early");
        // Memory mode needs no buffering; memory_ holds exactly size_ bytes, so the check above
        // keeps memcpy in range.
        if (out.empty()) return {};  // an empty span may carry no address, which memcpy must not see
        if (fd_ < 0) {
            std::memcpy(out.data(), memory_.data() + offset, out.size());
            return {};
        }
        std::size_t done = 0;
        while (done < out.size()) {
            const std::uint64_t at = offset + done;
            // Any part already in the buffer is copied first, and the loop then continues from the
            // first byte not yet served.
            if (at >= buf_start_ && at < buf_start_ + buf_len_) {
                const std::size_t n = std::min<std::size_t>(out.size() - done, buf_start_ + buf_len_ - at);
                std::memcpy(out.data() + done, buf_.data() + (at - buf_start_), n);
                done += n;
                continue;
            }
            // When at least 8192 bytes are still wanted, the read bypasses the buffer. read_at may
            // return fewer bytes, so the loop repeats until done.
            if (out.size() - done >= buf_.size()) {
                // A large read goes straight into the caller's buffer.
                auto n = files::read_at(fd_, at, {reinterpret_cast<char*>(out.data() + done), out.size() - done});
                if (!n) return fail(n.error());
                if (*n == 0) return fail("the file ends early");
                done += *n;
                continue;
            }
            // Smaller reads refill the whole buffer starting at `at`, and the next pass copies
            // from it. For example, a 16-byte read at 100 loads bytes from 100 onward and serves
            // the first 16.
            auto n = files::read_at(fd_, at, {reinterpret_cast<char*>(buf_.data()), buf_.size()});
            if (!n) return fail(n.error());
            if (*n == 0) return fail("the file ends early");
            buf_start_ = at;
            buf_len_ = *n;
        }
        return {};
    }

private:
    int fd_;
    std::span<const std::uint8_t> memory_;
    std::uint64_t size_;
    std::array<std::uint8_t, 8192> buf_{};
    std::uint64_t buf_start_ = 0;
    std::size_t buf_len_ = 0;
};

constexpr std::size_t kMaxTopLevelBoxes = 1024;
constexpr std::uint64_t kFileTypeCap = 4096;

Result<Mp4Info> read_from(Source& src, Mp4Detail detail) {
    Mp4Info info;
    bool have_moov = false;
    std::uint64_t at = 0;
    // read_from stops once fewer than 8 bytes remain, so a short tail after the last box is
    // ignored.
    while (src.size() - at >= 8) {
        if (info.top_level.size() >= kMaxTopLevelBoxes) return fail("too many boxes");
        std::array<std::uint8_t, 16> head{};
        // Near the end of the file fewer than 16 bytes may be read; parse_box_header then fails a
        // 64-bit header that does not fit.
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(16, src.size() - at));
        if (Status s = src.read(at, std::span(head).first(want)); !s) return fail(s.error());
        auto h = parse_box_header(std::span(head).first(want), src.size() - at);
        if (!h) return fail(h.error());
        info.top_level.push_back(h->type);
        const std::uint64_t payload = h->size - h->header_size;
        if (h->type == fourcc("ftyp")) {
            // A payload under 8 bytes cannot hold the major brand and minor version; the 4096 cap
            // bounds the copy.
            if (payload < 8 || payload > kFileTypeCap) return fail("box ftyp is damaged");
            std::vector<std::uint8_t> p(static_cast<std::size_t>(payload));
            if (Status s = src.read(at + h->header_size, p); !s) return fail(s.error());
            info.major_brand = be32(p.data());
            info.minor_version = be32(p.data() + 4);
            // Compatible brands follow in 4-byte steps, and a trailing group shorter than 4 bytes
            // is dropped.
            for (std::size_t i = 8; i + 4 <= p.size(); i += 4) info.compatible_brands.push_back(be32(p.data() + i));
        } else if (h->type == fourcc("moov")) {
            if (have_moov) return fail("the file has two movie boxes");
            // kMovieBoxCap bounds the single allocation for the movie box.
            if (payload > kMovieBoxCap) return fail("the movie box is too large");
            std::vector<std::uint8_t> p(static_cast<std::size_t>(payload));
            if (Status s = src.read(at + h->header_size, p); !s) return fail(s.error());
            if (Status s = parse_moov(p, info, detail); !s) return fail(s.error());
            have_moov = true;
        }
        // Boxes other than ftyp and moov, such as media data, are skipped by size without reading
        // their payload. h->size never exceeds the remaining bytes, so `at` never passes the file
        // size.
        at += h->size;
    }
    if (!have_moov) return fail("the file has no movie box");
    return info;
}

}  // namespace

Result<Mp4Info> read_mp4_header(int fd, std::uint64_t size, Mp4Detail detail) {
    // A file-backed Source, with an empty memory span that it never reads.
    Source src(fd, {}, size);
    return read_from(src, detail);
}

Result<Mp4Info> read_mp4_bytes(std::span<const std::uint8_t> file, Mp4Detail detail) {
    // fd -1 selects the memcpy path in Source::read.
    Source src(-1, file, file.size());
    return read_from(src, detail);
}

}  // namespace zarvel::clips::mp4
