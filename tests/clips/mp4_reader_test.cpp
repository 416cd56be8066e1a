/*
 * Builds small MP4 files in memory with BoxBuilder and box_header and passes them to
 * read_mp4_bytes or read_mp4_header, checking durations, track sizes and the exact error text for
 * damaged files. The helpers write only the fields the tests check and fill the rest with zeros.
 * Offsets used to damage a file are counted from the end of the ftyp box, where the movie box
 * header starts.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "desktop/src/clips/mp4_boxes.hpp"

namespace zarvel::clips::mp4 {
namespace {

// Copies the string's bytes unchanged into the byte vector the reader takes.
std::vector<std::uint8_t> bytes_of(const std::string& s) {
    return {s.begin(), s.end()};
}

// A movie box with a movie header and one track header of the given size.
std::string movie(std::uint32_t timescale, std::uint64_t duration, std::uint32_t width, std::uint32_t height,
                  std::uint8_t version = 0) {
    BoxBuilder b;
    const auto moov = b.open(fourcc("moov"));
    const auto mvhd = b.open_full(fourcc("mvhd"), version, 0);
    // A version 1 mvhd holds 64-bit creation time, modification time and duration; version 0 holds
    // 32-bit ones.
    if (version == 1) {
        b.u64(0);
        b.u64(0);
        b.u32(timescale);
        b.u64(duration);
    } else {
        b.u32(0);
        b.u32(0);
        b.u32(timescale);
        b.u32(static_cast<std::uint32_t>(duration));
    }
    // Rate, volume, matrix and the remaining mvhd fields stay zero; only timescale and duration
    // are checked.
    b.zeros(80);
    b.close(mvhd);
    const auto trak = b.open(fourcc("trak"));
    // Flags 3 mark the track as enabled and in the movie.
    const auto tkhd = b.open_full(fourcc("tkhd"), 0, 3);
    // Version 0 tkhd fields: creation, modification, track ID, reserved and duration, 20 bytes in
    // all.
    b.zeros(20);
    // Reserved words, layer, group, volume and reserved (8 + 8), then the 36-byte matrix.
    b.zeros(8 + 8 + 36);
    // Width and height are 16.16 fixed point, so 1920 is stored as 1920 << 16.
    b.u32(width << 16);
    b.u32(height << 16);
    b.close(tkhd);
    b.close(trak);
    b.close(moov);
    return b.take();
}

std::string file_type() {
    BoxBuilder b;
    const auto f = b.open(fourcc("ftyp"));
    // Major brand, minor version 512, then one compatible brand.
    b.u32(fourcc("isom"));
    b.u32(512);
    b.u32(fourcc("isom"));
    b.close(f);
    return b.take();
}

TEST(Mp4Reader, ReadsDurationAndSizeWithEitherBoxSizeForm) {
    // Media data before the movie box, with a 32-bit and with a 64-bit size.
    const std::string mdat_small = box_header(fourcc("mdat"), 8 + 100) + std::string(100, 'x');
    // The true flag selects the 64-bit size form: a 16-byte header instead of 8.
    const std::string mdat_wide = box_header(fourcc("mdat"), 16 + 100, true) + std::string(100, 'x');
    for (const std::string& mdat : {mdat_small, mdat_wide}) {
        auto info = read_mp4_bytes(bytes_of(file_type() + mdat + movie(1000, 30500, 1920, 1080)));
        ASSERT_TRUE(info) << info.error();
        // 30500 units at timescale 1000 is 30500 ms.
        EXPECT_EQ(duration_ms(info->movie_duration, info->movie_timescale), 30500u);
        ASSERT_EQ(info->tracks.size(), 1u);
        EXPECT_EQ(info->tracks[0].width, 1920u);
        EXPECT_EQ(info->tracks[0].height, 1080u);
    }
    // Version 1 header; a size of 0 runs to the end of the file.
    auto v1 = read_mp4_bytes(bytes_of(file_type() + movie(90000, 90000ull * 7200, 2, 2, 1)));
    ASSERT_TRUE(v1);
    // 90000 × 7200 units at 90000 per second is 7200 s, or 7,200,000 ms.
    EXPECT_EQ(duration_ms(v1->movie_duration, v1->movie_timescale), 7200000u);
    std::string to_end = movie(1000, 5, 0, 0);
    // A size of 0 is valid only because moov is the last box in the file.
    to_end[0] = to_end[1] = to_end[2] = to_end[3] = 0;
    EXPECT_TRUE(read_mp4_bytes(bytes_of(file_type() + to_end)));
}

TEST(Mp4Reader, RefusesDamagedFilesWithoutReadingPastThem) {
    const std::string good = file_type() + movie(1000, 1, 2, 2);
    // The mdat claims 2^40 bytes in the 64-bit form.
    std::string wide_past_end = file_type() + box_header(fourcc("mdat"), 1ull << 40, true) + movie(1000, 1, 2, 2);
    std::string huge_small_size = good;
    // Byte 1 of moov's big-endian size adds 0x7f << 16 to it.
    huge_small_size[file_type().size() + 1] = 0x7f;  // the movie box claims more than the file holds
    std::string below_header = good;
    // The movie box is under 256 bytes, so setting its lowest size byte to 4 makes the size 4,
    // below the 8-byte header.
    below_header[file_type().size() + 3] = 4;
    std::string truncated_moov = good.substr(0, good.size() - 10);
    std::string child_past_parent = good;
    // The movie header claims more than its movie box holds.
    child_past_parent[file_type().size() + 8 + 2] = 0x10;
    // An mdat that is only its 8-byte header.
    const std::string no_moov = file_type() + box_header(fourcc("mdat"), 8);
    std::string two_moov = good + movie(1000, 1, 2, 2);
    struct Case {
        const char* what;
        std::string file;
        std::string error;
    } cases[] = {
        {"empty", "", "the file has no movie box"},
        {"64-bit size past the end", wide_past_end, "box mdat runs past its end"},
        {"32-bit size past the end", huge_small_size, "box moov runs past its end"},
        {"size below its header", below_header, "box moov is smaller than its header"},
        {"cut movie box", truncated_moov, "box moov runs past its end"},
        {"child past its parent", child_past_parent, "box mvhd runs past its end"},
        {"no movie box", no_moov, "the file has no movie box"},
        {"two movie boxes", two_moov, "the file has two movie boxes"},
        {"garbage", std::string(64, '\xff'), "box ???? runs past its end"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto info = read_mp4_bytes(bytes_of(c.file));
        ASSERT_FALSE(info);
        EXPECT_EQ(info.error(), c.error);
    }
}

TEST(Mp4Reader, AZeroTimeScaleGivesNoDurationAndHugeValuesDoNotOverflow) {
    auto info = read_mp4_bytes(bytes_of(file_type() + movie(0, 12345, 640, 360)));
    ASSERT_TRUE(info);
    // A zero timescale gives 0 instead of dividing by zero.
    EXPECT_EQ(duration_ms(info->movie_duration, info->movie_timescale), 0u);
    EXPECT_EQ(duration_ms(~0ull, 1), ~0ull);
    // ~0 × 1000 does not fit in 64 bits, so the result caps at ~0.
    EXPECT_EQ(duration_ms(~0ull, 1000), ~0ull);
    // Here the exact 128-bit quotient fits in 64 bits and is returned unchanged.
    EXPECT_EQ(duration_ms(~0ull, 0xffffffffu), (static_cast<unsigned __int128>(~0ull) * 1000 / 0xffffffffu));
}

TEST(Mp4Reader, SampleTableCountsAreCheckedAgainstTheirBox) {
    BoxBuilder b;
    const auto moov = b.open(fourcc("moov"));
    const auto mvhd = b.open_full(fourcc("mvhd"), 0, 0);
    // Creation and modification times, then timescale 1000 and duration 1.
    b.zeros(8);
    b.u32(1000);
    b.u32(1);
    b.zeros(80);
    b.close(mvhd);
    const auto trak = b.open(fourcc("trak"));
    const auto mdia = b.open(fourcc("mdia"));
    const auto minf = b.open(fourcc("minf"));
    const auto stbl = b.open(fourcc("stbl"));
    const auto stts = b.open_full(fourcc("stts"), 0, 0);
    // At 8 bytes each, that entry count would need about 32 GB, but the box holds one entry.
    b.u32(0xffffffffu);  // four billion entries in eight bytes
    b.u32(1);
    b.u32(1);
    b.close(stts);
    b.close(stbl);
    b.close(minf);
    b.close(mdia);
    b.close(trak);
    b.close(moov);
    const auto file = bytes_of(file_type() + b.take());
    EXPECT_TRUE(read_mp4_bytes(file, Mp4Detail::header));  // the header read never looks at tables
    auto tables = read_mp4_bytes(file, Mp4Detail::tables);
    ASSERT_FALSE(tables);
    EXPECT_EQ(tables.error(), "box stts is damaged");
}

TEST(Mp4Reader, AMovieBoxAboveTheCapIsRefusedBeforeItIsRead) {
    char tmpl[] = "/tmp/zarvel-mp4-cap-XXXXXX";
    // The name is unlinked right after opening, so the file goes away when fd closes.
    const int fd = ::mkstemp(tmpl);
    ASSERT_GE(fd, 0);
    ::unlink(tmpl);
    const std::uint64_t size = kMovieBoxCap + 64;
    // The moov size runs from the end of ftyp to the end of the file, 64 bytes over kMovieBoxCap.
    const std::string head = file_type() + box_header(fourcc("moov"), size - file_type().size());
    ASSERT_EQ(::pwrite(fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    ASSERT_EQ(::ftruncate(fd, static_cast<off_t>(size)), 0);  // sparse: nothing of it is stored
    // Takes the descriptor and the file size; the error comes before any of the box content is
    // read.
    auto info = read_mp4_header(fd, size);
    ::close(fd);
    ASSERT_FALSE(info);
    EXPECT_EQ(info.error(), "the movie box is too large");
}

}  // namespace
}  // namespace zarvel::clips::mp4
