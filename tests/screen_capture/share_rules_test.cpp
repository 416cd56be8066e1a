// Share frame rules without a display: option limits, the blank test, the worked sizes, the JPEG
// that comes out, the id number rule and the window selection.
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include "common/base64.hpp"
#include "desktop/src/screen_capture/share_frames.hpp"

namespace zarvel::screen_capture {
namespace {

// Every byte, alpha included, is set to grey, and the buffer is w*h*4 bytes counted in size_t so
// w*h*4 cannot wrap a 32-bit product; the tests later write into this buffer through the field
// named bgra.
RgbaPicture uniform(std::uint32_t w, std::uint32_t h, std::uint8_t grey) {
    RgbaPicture p{w, h, std::vector<std::uint8_t>(static_cast<std::size_t>(w) * h * 4, grey)};
    return p;
}

// Each bound is checked on its own: with nothing given the defaults are 1280x720 at quality 72,
// values under the range rise to 320x180 and 40, and values over it fall to 1920x1080 and 86.
TEST(ShareFrameRules, OptionsAreClampedOrDefaulted) {
    auto d = normalize_share_frame_options(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(d.max_width, 1280u);
    EXPECT_EQ(d.max_height, 720u);
    EXPECT_EQ(d.jpeg_quality, 72);
    auto low = normalize_share_frame_options(100u, 50u, std::uint8_t{10});
    EXPECT_EQ(low.max_width, 320u);
    EXPECT_EQ(low.max_height, 180u);
    EXPECT_EQ(low.jpeg_quality, 40);
    auto high = normalize_share_frame_options(5000u, 5000u, std::uint8_t{95});
    EXPECT_EQ(high.max_width, 1920u);
    EXPECT_EQ(high.max_height, 1080u);
    EXPECT_EQ(high.jpeg_quality, 86);
}

// A picture counts as blank only when it is both dark and even: uniform grey 20 is blank but 30 is
// not, and a ramp whose lumas never pass 10 is still not blank, so brightness alone does not
// decide.
TEST(ShareFrameRules, BlankTest) {
    auto black = uniform(1920, 1080, 0);
    EXPECT_TRUE(is_blank_picture(black));
    // Offsets x*4+c for c below 3 touch only the three colour bytes of each pixel in row zero;
    // alpha stays 0.
    for (std::uint32_t x = 0; x < 1920; ++x)
        for (int c = 0; c < 3; ++c) black.bgra[x * 4 + c] = 255;  // the top row white
    EXPECT_FALSE(is_blank_picture(black));
    EXPECT_TRUE(is_blank_picture(uniform(640, 480, 20)));
    EXPECT_FALSE(is_blank_picture(uniform(640, 480, 30)));
    auto ramp = uniform(640, 480, 0);  // lumas 0..10 across the columns
    for (std::uint32_t y = 0; y < 480; ++y)
        for (std::uint32_t x = 0; x < 640; ++x)
            for (int c = 0; c < 3; ++c) ramp.bgra[(y * 640 + x) * 4 + c] = static_cast<std::uint8_t>(x * 11 / 640);
    EXPECT_FALSE(is_blank_picture(ramp));
    // A default picture with no pixels counts as blank instead of failing.
    EXPECT_TRUE(is_blank_picture(RgbaPicture{}));
}

// Each case fits a picture into the default box without enlarging it, except a 1-pixel side, which
// becomes 2; for example 3440x1440 scales by 1280/3440, giving a height of 1440*1280/3440, about
// 535.8, which is expected as 536, and 2560x1600 scales by 720/1600 to 1152x720. 801x601 and
// 641x481 come out one smaller on each side, yet 5x1 keeps its odd width of 5, so these pairs pin
// the rounding exactly.
TEST(ShareFrameRules, WorkedSizes) {
    // The default-constructed options are the box; every expected size fits within 1280x720.
    const ShareFrameOptions box;
    struct Case {
        std::uint32_t w, h, W, H;
    } cases[] = {{1920, 1080, 1280, 720}, {1366, 768, 1280, 720}, {3440, 1440, 1280, 536}, {2560, 1600, 1152, 720},
                 {1280, 1024, 900, 720},  {801, 601, 800, 600},   {641, 481, 640, 480},   {1, 1, 2, 2},
                 {5, 1, 5, 2}};
    for (const auto& c : cases) {
        // Streaming the source size names the failing case in the report.
        EXPECT_EQ(share_frame_size(c.w, c.h, box), std::make_pair(c.W, c.H)) << c.w << "x" << c.h;
    }
}

// Each picture is grey 200, so it is never blank; only the JPEG header is read back, to show that
// the encoded stream, the frame's own fields and share_frame_size agree on one size.
TEST(ShareFrameRules, EncodedFrameDecodesAtItsSize) {
    const ShareFrameOptions box;
    for (auto [w, h] : {std::pair{1920u, 1080u}, {801u, 601u}, {1u, 1u}, {5u, 1u}}) {
        auto picture = uniform(w, h, 200);
        // The source id and sequence number are passed through unchanged into the frame.
        auto frame = encode_share_frame("screen:7", picture, box, 0);
        ASSERT_TRUE(frame) << frame.error();
        EXPECT_EQ(frame->source_id, "screen:7");
        EXPECT_EQ(frame->sequence, 0u);
        EXPECT_FALSE(frame->blank);
        const std::string prefix = "data:image/jpeg;base64,";
        // rfind with position 0 can match only at the start, so a result of 0 is a starts-with
        // test.
        ASSERT_EQ(frame->data_url.rfind(prefix, 0), 0u);
        auto jpeg = base64_decode(frame->data_url.substr(prefix.size()));
        ASSERT_TRUE(jpeg);
        tjhandle tj = tjInitDecompress();
        int jw = 0, jh = 0, sub = 0, space = 0;
        // tjDecompressHeader3 reads width, height, subsampling and colour space without decoding
        // the pixels, and it returns 0 on success.
        ASSERT_EQ(tjDecompressHeader3(tj, jpeg->data(), static_cast<unsigned long>(jpeg->size()), &jw, &jh, &sub, &space), 0);
        tjDestroy(tj);
        auto [W, H] = share_frame_size(w, h, box);
        EXPECT_EQ(static_cast<std::uint32_t>(jw), W);
        EXPECT_EQ(static_cast<std::uint32_t>(jh), H);
        EXPECT_EQ(frame->width, W);
        EXPECT_EQ(frame->height, H);
    }
    // A zero-width picture is refused before encoding; the message carries the "Unable to encode
    // share frame: " prefix ahead of the cause.
    EXPECT_EQ(encode_share_frame("screen:1", RgbaPicture{0, 10, {}}, box, 0).error(),
              "Unable to encode share frame: The picture is empty");
}

// Only the text after the last colon counts (so "window:7:12" and a bare "12" both give 12), one
// leading '+' is allowed, and the value must fit in 32 bits: 4294967295 passes and 4294967296
// fails. Empty text, a sign '-', a lone '+' or trailing letters all fail with one shared message.
TEST(ShareSourceIds, NumberRule) {
    struct Case {
        const char* id;
        std::optional<std::uint32_t> number;
    } cases[] = {{"window:12", 12u}, {"window:+12", 12u}, {"window:7:12", 12u}, {"12", 12u},
                 {"window:4294967295", 4294967295u}, {"window:", std::nullopt}, {"window:-3", std::nullopt},
                 {"window:+", std::nullopt}, {"window:4294967296", std::nullopt}, {"window:1a", std::nullopt}};
    for (const auto& c : cases) {
        auto n = parse_share_source_u32(c.id);
        if (c.number) {
            // value_or(0) turns an unexpected failure into a value mismatch instead of an
            // exception from dereferencing.
            EXPECT_EQ(n.value_or(0), *c.number) << c.id;
        } else {
            ASSERT_FALSE(n) << c.id;
            EXPECT_EQ(n.error(), "Invalid Zarvel share source id");
        }
    }
    // The checks' order: the number first, then the kind, then the prefix.
    EXPECT_EQ(parse_share_source_id("window:x", "camera").error(), "Invalid Zarvel share source id");
    // The kind check compares exact text, so "Screen" with a capital is unsupported even though
    // "screen" is accepted.
    EXPECT_EQ(parse_share_source_id("screen:5", "Screen").error(), "Unsupported Zarvel share source");
    // A valid number and a known kind that differs from the prefix give the mismatch message,
    // which names the selected kind.
    EXPECT_EQ(parse_share_source_id("screen:5", "window").error(), "Zarvel share source does not match selected window");
    EXPECT_EQ(parse_share_source_id("window:5", "screen").error(), "Zarvel share source does not match selected screen");
}

// The inputs are, in order: too narrow at 159, too short at 119, exactly 160x120, minimised,
// unknown state, an overlay title with no app, the desktop, a blank title, a blank app name, and
// both empty; only windows 3, 8 and 9 survive, in input order.
TEST(ShareSourceListing, WindowSelection) {
    std::vector<WindowFacts> windows = {
        {1, true, false, 159, 400, "narrow", "App"},  {2, true, false, 400, 119, "short", "App"},
        {3, true, false, 160, 120, "smallest", "App"}, {4, true, true, 800, 600, "minimised", "App"},
        {5, false, false, 800, 600, "unknown state", "App"}, {6, true, false, 800, 600, "NVIDIA GeForce Overlay", ""},
        {7, true, false, 800, 600, "Desktop", "Program Manager"}, {8, true, false, 800, 600, " ", "Notepad"},
        {9, true, false, 800, 600, "Titled", " "},   {10, true, false, 800, 600, "", ""},
    };
    // Window 3 being kept shows that 160x120 is inclusive at both limits.
    auto kept = select_share_windows(windows);
    ASSERT_EQ(kept.size(), 3u);
    EXPECT_EQ(kept[0].id, "window:3");
    // Window 8's whitespace-only title is replaced by its app name, and the app name itself stays.
    EXPECT_EQ(kept[1].title, "Notepad");
    EXPECT_EQ(kept[1].app_name, "Notepad");
    // Window 9's whitespace-only app name falls back to "Application", and no thumbnail is made
    // while selecting.
    EXPECT_EQ(kept[2].app_name, "Application");
    EXPECT_EQ(kept[2].thumbnail_data_url, "");

    // 70 windows: the top-most 64 are examined (the six bottom-most never appear), bottom-most first.
    std::vector<WindowFacts> many;
    // All 70 are eligible, with ids 0 to 69 in input order; input order runs bottom-most first.
    for (std::uint64_t i = 0; i < 70; ++i) many.push_back({i, true, false, 800, 600, "w" + std::to_string(i), "App"});
    auto top = select_share_windows(many);
    ASSERT_EQ(top.size(), 64u);
    // Ids 0 to 5 are cut, so only the last 64 of the input are examined, and the result keeps
    // their input order.
    EXPECT_EQ(top.front().id, "window:6");
    EXPECT_EQ(top.back().id, "window:69");
}

}  // namespace
}  // namespace zarvel::screen_capture
