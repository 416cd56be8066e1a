/*
 * Exercises poster conversion and the installed-games listing. Helpers build real JPEGs from a
 * deterministic byte pattern, read a poster's dimensions back out of its data URL, and forge JPEG
 * headers that declare a chosen size and then stop. The poster tests check the fit-in-a-box
 * arithmetic, box-filter averaging, and refusal of foreign or damaged input. The listing tests
 * build a fake home with two Steam libraries and a Minecraft folder. They then check which games
 * appear, in what order, which poster each gets, and when the window probe is consulted.
 */
#include "desktop/src/game_detection/installed_games.hpp"

#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "desktop/src/game_detection/poster_image.hpp"
#include "tests/game_detection/steam_fixture.hpp"

namespace gd = zarvel::game_detection;
using gd::testing::TempTree;

namespace {

// Each byte is k*7 truncated to eight bits, so the picture is not flat. The encoder is called at
// quality 90, and its result is dereferenced as a success.
std::string jpeg_of(std::uint32_t w, std::uint32_t h) {
    // Widening w to size_t before multiplying keeps w*h*3 from overflowing 32 bits.
    gd::RgbImage image{w, h, std::vector<std::uint8_t>(std::size_t{w} * h * 3)};
    for (std::size_t k = 0; k < image.rgb.size(); ++k) image.rgb[k] = static_cast<std::uint8_t>(k * 7);
    return *gd::encode_jpeg(image, 90);
}

// The size of the poster a data URL carries.
std::pair<std::uint32_t, std::uint32_t> poster_size(const std::string& url) {
    // Strips the JPEG data-URL prefix, base64-decodes the rest, and runs the size-limited decoder
    // to read width and height.
    const std::string prefix = "data:image/jpeg;base64,";
    EXPECT_TRUE(url.starts_with(prefix));
    const auto bytes = zarvel::base64_decode(url.substr(prefix.size()));
    EXPECT_TRUE(bytes);
    const auto image = gd::decode_jpeg_limited(
        std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    EXPECT_TRUE(image);
    return {image->width, image->height};
}

// The PNG signature followed by the length and type of its IHDR chunk: the start of a real PNG,
// used as a foreign file.
constexpr unsigned char kPngHeader[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n',
                                        0,    0,   0,   13,  'I',  'H',  'D',  'R'};

// A baseline JPEG header (SOI, SOF0) that declares w × h with three components and then ends.
std::string jpeg_header_only(std::uint16_t w, std::uint16_t h) {
    std::string s = "\xFF\xD8\xFF\xC0";
    // Segment length 17, which is 2 length bytes + 1 precision byte + 2 height + 2 width + 1
    // component count + 3 components of 3 bytes each. The precision is 8 bits.
    s += std::string("\x00\x11\x08", 3);
    // Height comes before width, each written big-endian.
    s += static_cast<char>(h >> 8);
    s += static_cast<char>(h & 0xff);
    s += static_cast<char>(w >> 8);
    s += static_cast<char>(w & 0xff);
    // Three component entries (id, sampling, table). Nothing follows them, so no Huffman tables or
    // scan data exist.
    s += std::string("\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 10);
    return s;
}

}  // namespace

// Aspect ratio is kept inside a 192×108 box. For 460×215, the width limit 192/460 ≈ 0.417 is the
// tighter one, so height is 215×0.417 ≈ 89.7, which gives 90. For 600×900, the height limit
// 108/900 = 0.12 gives 72×108. A 4096×1 image keeps at least one row.
TEST(Posters, SizesFitTheBox) {
    EXPECT_EQ(gd::fit_within(460, 215, 192, 108), std::make_pair(192u, 90u));
    EXPECT_EQ(gd::fit_within(600, 900, 192, 108), std::make_pair(72u, 108u));
    EXPECT_EQ(gd::fit_within(10, 10, 192, 108), std::make_pair(108u, 108u));  // small ones grow
    EXPECT_EQ(gd::fit_within(4096, 1, 192, 108), std::make_pair(192u, 1u));
    EXPECT_EQ(poster_size(*gd::poster_from_jpeg(jpeg_of(460, 215))), std::make_pair(192u, 90u));
    EXPECT_EQ(poster_size(*gd::poster_from_jpeg(jpeg_of(600, 900))), std::make_pair(72u, 108u));
}

// Shrinking 2×1 to 1×1 averages the two pixels: (0+200)/2 = 100, (0+100)/2 = 50, (0+50)/2 = 25.
// Widening to 4×1 repeats each source pixel twice.
TEST(Posters, BoxFilterAveragesAreas) {
    gd::RgbImage two{2, 1, {0, 0, 0, 200, 100, 50}};
    const auto one = gd::resize_box(two, 1, 1);
    EXPECT_EQ(one.rgb, (std::vector<std::uint8_t>{100, 50, 25}));
    const auto four = gd::resize_box(two, 4, 1);
    EXPECT_EQ(four.rgb, (std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 200, 100, 50, 200, 100, 50}));
}

TEST(Posters, HostileAndForeignFilesAreRefused) {
    const std::string good = jpeg_of(64, 32);
    const std::string cases[] = {
        "",
        std::string(reinterpret_cast<const char*>(kPngHeader), sizeof kPngHeader),
        good.substr(0, 40),               // cut inside the headers
        good.substr(0, good.size() / 2),  // cut inside the picture: libjpeg pads, but it is a JPEG
        jpeg_header_only(4097, 16),       // too wide
        jpeg_header_only(16, 65000),      // too high
        jpeg_header_only(0, 16),
        std::string(1000, '\xFF'),
        "\xFF\xD8\xFF\xE0garbage",
    };
    int decoded = 0;
    for (const auto& bytes : cases) decoded += gd::poster_from_jpeg(bytes).has_value();
    // Counting the decodes lets the half-cut file pass or fail. The oversized headers are then
    // checked one by one, so they cannot hide inside that count of one.
    EXPECT_LE(decoded, 1);  // only the half picture may still decode
    EXPECT_FALSE(gd::poster_from_jpeg(jpeg_header_only(4097, 16)));
    EXPECT_FALSE(gd::poster_from_jpeg(jpeg_header_only(16, 65000)));
    EXPECT_TRUE(gd::poster_from_jpeg(good));
}

// Lethal Company sits in the second library. Escape the Backrooms is given StateFlags 1026 instead
// of the default 4, so it is left out of the first listing.
TEST(InstalledGames, SteamAndMinecraftFromAFakeHome) {
    TempTree tree;
    const auto root = tree.home() / ".local" / "share" / "Steam";
    const auto other = tree.root() / "games";
    TempTree::write(root / "steamapps" / "libraryfolders.vdf",
                    gd::testing::library_folders_vdf({root.string(), other.string()}));
    gd::testing::add_app(other, 1966720, "Lethal Company", "Lethal Company");
    gd::testing::add_app(root, 1943950, "EscapeTheBackrooms", "Escape the Backrooms", "1026");  // updating
    const auto cache = root / "appcache" / "librarycache";
    // Candidates are tried in turn: the empty header and the PNG under a .jpg name are passed
    // over, and the flat-named 1966720_header.jpg supplies the poster.
    TempTree::write(cache / "1966720" / "header.jpg", "");  // empty: skipped
    TempTree::write(cache / "1966720" / "library_capsule.jpg",
                    std::string(reinterpret_cast<const char*>(kPngHeader), sizeof kPngHeader));  // a PNG
    TempTree::write(cache / "1966720_header.jpg", jpeg_of(460, 215));
    TempTree::write(cache / "1943950" / "header.jpg", jpeg_of(460, 215));

    // Counts calls to the window probe. With no .minecraft folder, the first listing asks it
    // exactly once.
    int window_asked = 0;
    auto no_window = [&] {
        ++window_asked;
        return false;
    };
    auto games = gd::list_installed_games(no_window);
    ASSERT_EQ(games.size(), 1u);  // Escape the Backrooms is not fully installed
    EXPECT_EQ(games[0].id, "lethal-company");
    EXPECT_EQ(games[0].platform, "Steam");
    ASSERT_TRUE(games[0].poster);
    EXPECT_EQ(poster_size(*games[0].poster), std::make_pair(192u, 90u));
    EXPECT_EQ(window_asked, 1);

    // Minecraft's data folder: listed first, the windows not asked.
    std::filesystem::create_directories(tree.home() / ".minecraft");
    // Rewritten with the default flags, so the game now counts as installed.
    gd::testing::add_app(root, 1943950, "EscapeTheBackrooms", "Escape the Backrooms");
    // The 4 MB header is refused as too large. The hero image found by listing the folder is used
    // instead, and its 600×900 source shrinks to 72×108.
    TempTree::write(cache / "1943950" / "header.jpg", std::string(4'000'000, 'x'));  // too large
    TempTree::write(cache / "1943950" / "zz_library_hero.jpg", jpeg_of(600, 900));   // found by listing
    games = gd::list_installed_games(no_window);
    // Order is Minecraft first, then Lethal Company, then Escape the Backrooms.
    ASSERT_EQ(games.size(), 3u);
    EXPECT_EQ(games[0].id, "minecraft");
    EXPECT_FALSE(games[0].poster);
    EXPECT_EQ(games[2].id, "escape-the-backrooms");
    ASSERT_TRUE(games[2].poster);
    EXPECT_EQ(poster_size(*games[2].poster), std::make_pair(72u, 108u));
    EXPECT_EQ(window_asked, 1);

    const auto j = gd::to_json(games);
    // A game without a poster serialises its poster as JSON null.
    EXPECT_TRUE(j[0]["poster"].is_null());
    EXPECT_EQ(j[1]["title"], "Lethal Company");
}

// An empty home lists nothing unless the window probe reports true, in which case Minecraft alone
// appears. An empty list serialises as "[]".
TEST(InstalledGames, NothingInstalledAndTheWindowFallback) {
    TempTree tree;
    EXPECT_TRUE(gd::list_installed_games([] { return false; }).empty());
    const auto games = gd::list_installed_games([] { return true; });
    ASSERT_EQ(games.size(), 1u);
    EXPECT_EQ(games[0].id, "minecraft");
    EXPECT_EQ(zarvel::json::dump(gd::to_json({})), "[]");
}

// A poster name must end in lower-case ".jpg" and contain a poster word anywhere in its name, as
// "xheaderx.jpg" shows. The match is case-sensitive, and a path ending in a separator has no name
// at all.
TEST(InstalledGames, PosterNames) {
    EXPECT_TRUE(gd::is_poster_file_name("/a/library_hero.jpg"));
    EXPECT_TRUE(gd::is_poster_file_name("/a/xheaderx.jpg"));
    EXPECT_FALSE(gd::is_poster_file_name("/a/header.JPG"));
    EXPECT_FALSE(gd::is_poster_file_name("/a/Header.jpg"));
    EXPECT_FALSE(gd::is_poster_file_name("/a/logo.jpg"));
    EXPECT_FALSE(gd::is_poster_file_name("/a/header.png"));
    EXPECT_FALSE(gd::is_poster_file_name("/a/"));
}
