// The shared overlay section as a reader in another process sees it: the voice state, the HUD writes,
// the heartbeat, and refused squatters.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "desktop/src/overlay/overlay_shared_state.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::overlay {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One section name per test process, so that parallel runs never meet.
const std::string& section() {
    static const std::string name = [] {
        std::string n = "/zarvel-overlay-test-" + std::to_string(::getpid());
        use_overlay_section_name(n);
        return n;
    }();
    return name;
}

struct Unlink : ::testing::Environment {
    void TearDown() override { ::shm_unlink(section().c_str()); }
};
const auto* const kUnlink = ::testing::AddGlobalTestEnvironment(new Unlink);

// Reads the header words and a pixel from another process, as the layer would.
std::vector<std::uint32_t> read_as_other_process(std::size_t pixel_offset = 0, std::uint32_t* pixel = nullptr) {
    int pipefd[2];
    EXPECT_EQ(::pipe(pipefd), 0);
    pid_t pid = ::fork();
    if (pid == 0) {
        int fd = ::shm_open(section().c_str(), O_RDONLY, 0);
        if (fd < 0) ::_exit(2);
        void* view = ::mmap(nullptr, kSectionBytes, PROT_READ, MAP_SHARED, fd, 0);
        if (view == MAP_FAILED) ::_exit(3);
        std::uint32_t out[19];
        std::memcpy(out, view, 72);
        std::memcpy(&out[18], static_cast<char*>(view) + kHeaderBytes + pixel_offset, 4);
        (void)!::write(pipefd[1], out, sizeof out);
        ::_exit(0);
    }
    ::close(pipefd[1]);
    std::uint32_t in[19] = {};
    EXPECT_EQ(::read(pipefd[0], in, sizeof in), static_cast<ssize_t>(sizeof in));
    ::close(pipefd[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    if (pixel) *pixel = in[18];
    return std::vector<std::uint32_t>(in, in + 18);
}

std::vector<std::uint8_t> frame(std::uint32_t w, std::uint32_t h, std::uint8_t fill) {
    return std::vector<std::uint8_t>(std::size_t{w} * h * 4, fill);
}

std::vector<std::uint8_t> body(std::uint32_t w, std::uint32_t h, std::uint32_t visible, std::uint32_t flag,
                               const std::vector<std::uint8_t>& pixels) {
    std::vector<std::uint8_t> b;
    for (std::uint32_t v : {w, h, visible, flag})
        for (int i = 0; i < 4; ++i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
    b.insert(b.end(), pixels.begin(), pixels.end());
    return b;
}

struct Rect {
    std::uint32_t x, y, w, h;
    bool operator==(const Rect&) const = default;
};
Rect dirty(const std::vector<std::uint32_t>& h) { return {h[dirty_x], h[dirty_y], h[dirty_width], h[dirty_height]}; }

TEST(OverlaySection, VoiceStateHudFramesAndHeartbeatAsAReaderSeesThem) {
    (void)section();
    ASSERT_TRUE(ensure_overlay_shared_state());
    auto h = read_as_other_process();
    EXPECT_EQ(h[magic], 0u);  // nothing written yet

    push_overlay_state({true, 3, 1, false, 42, 7});
    h = read_as_other_process();
    EXPECT_EQ((std::vector<std::uint32_t>(h.begin(), h.begin() + 7)),
              (std::vector<std::uint32_t>{kMagic, 1, 3, 1, 0, 42, 7}));
    char tag[4];
    std::memcpy(tag, &h[magic], 4);
    EXPECT_EQ(std::string(tag, 4), "4RAZ");  // the letters in memory, least significant byte first

    // The first frame is copied whole.
    ASSERT_TRUE(push_overlay_hud(body(2, 2, 1, 1, frame(2, 2, 9))));
    h = read_as_other_process();
    EXPECT_EQ(h[hud_sequence], 1u);
    EXPECT_EQ(dirty(h), (Rect{0, 0, 2, 2}));
    EXPECT_EQ(h[write_counter], 2u);
    EXPECT_EQ(h[hud_visible], 1u);
    EXPECT_EQ(h[hud_flag], 1u);
    // The same frame again: only flag, visible and magic are stored.
    ASSERT_TRUE(push_overlay_hud(body(2, 2, 1, 0, frame(2, 2, 9))));
    h = read_as_other_process();
    EXPECT_EQ(h[hud_sequence], 1u);
    EXPECT_EQ(h[write_counter], 2u);
    EXPECT_EQ(h[hud_flag], 0u);

    // Only the changed rectangle of a frame of the same size.
    auto big = frame(100, 100, 0);
    ASSERT_TRUE(write_overlay_hud(100, 100, true, false, big));
    auto one = big;
    one[(7 * 100 + 5) * 4 + 2] = 0xAB;
    ASSERT_TRUE(write_overlay_hud(100, 100, true, false, one));
    std::uint32_t pixel = 0;
    h = read_as_other_process(7 * kRowStride + 5 * 4, &pixel);
    EXPECT_EQ(dirty(h), (Rect{5, 7, 1, 1}));
    EXPECT_EQ(h[hud_sequence], 3u);
    EXPECT_EQ(h[write_counter], 6u);
    EXPECT_EQ(pixel, 0x00AB0000u);
    auto two = one;
    two[(3 * 100 + 10) * 4] = 1;
    two[(9 * 100 + 20) * 4 + 3] = 1;
    ASSERT_TRUE(write_overlay_hud(100, 100, true, false, two));
    EXPECT_EQ(dirty(read_as_other_process()), (Rect{10, 3, 11, 7}));

    // A smaller frame is copied whole; the pixels outside it stay.
    ASSERT_TRUE(write_overlay_hud(50, 40, true, false, frame(50, 40, 0x11)));
    h = read_as_other_process(9 * kRowStride + 60 * 4, &pixel);
    EXPECT_EQ(dirty(h), (Rect{0, 0, 50, 40}));
    EXPECT_EQ((std::pair{h[hud_width], h[hud_height]}), (std::pair{50u, 40u}));
    EXPECT_EQ(pixel, 0u);  // outside the new frame: the old frame's pixel
    read_as_other_process(9 * kRowStride + 20 * 4, &pixel);
    EXPECT_EQ(pixel, 0x11111111u);

    // Hidden: only visible and magic change.
    const auto before = read_as_other_process();
    ASSERT_TRUE(push_overlay_hud(body(0, 0, 0, 0, {})));
    h = read_as_other_process();
    EXPECT_EQ(h[hud_visible], 0u);
    EXPECT_EQ(h[hud_sequence], before[hud_sequence]);
    EXPECT_EQ(h[hud_width], 50u);

    // Refusals change nothing.
    auto too_large = push_overlay_hud(body(1025, 1, 1, 0, frame(1025, 1, 0)));
    EXPECT_EQ(too_large.error(), "HUD bitmap too large: 1025x1 (max 1024x1024)");
    auto short_pixels = push_overlay_hud(body(2, 2, 1, 0, std::vector<std::uint8_t>(15)));
    EXPECT_EQ(short_pixels.error(), "HUD pixel buffer is 15 bytes, expected 16");
    EXPECT_EQ(push_overlay_hud(std::vector<std::uint8_t>(15)).error(), "HUD payload too short");
    EXPECT_EQ(read_as_other_process()[write_counter], h[write_counter]);

    // The sequence skips 0 when it wraps.
    std::uint8_t* base = *ensure_overlay_shared_state();
    std::uint32_t max = 0xFFFFFFFFu;
    std::memcpy(base + 4 * hud_sequence, &max, 4);
    ASSERT_TRUE(write_overlay_hud(3, 3, true, false, frame(3, 3, 5)));
    EXPECT_EQ(read_as_other_process()[hud_sequence], 1u);

    // The heartbeat moves about twice a second.
    const std::uint32_t beat = read_as_other_process()[heartbeat];
    std::this_thread::sleep_for(1100ms);
    EXPECT_GE(read_as_other_process()[heartbeat] - beat, 2u);
}

// A section someone left under the name is used only when it is ours, 0600 and of full size.
bool usable_after_squat(const std::string& name, unsigned mode, off_t size) {
    int fd = ::shm_open(name.c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    EXPECT_GE(fd, 0);
    ::fchmod(fd, mode);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto view = map_overlay_section(name);
    if (view) ::munmap(*view, kSectionBytes);
    ::shm_unlink(name.c_str());
    return view.has_value();
}

TEST(OverlaySection, SquattedAndShortSectionsAreRefused) {
    const std::string base = "/zarvel-overlay-squat-" + std::to_string(::getpid());
    EXPECT_FALSE(usable_after_squat(base + "-a", 0644, static_cast<off_t>(kSectionBytes)));
    EXPECT_FALSE(usable_after_squat(base + "-b", 0600, 4096));
    EXPECT_FALSE(usable_after_squat(base + "-c", 0600, static_cast<off_t>(kSectionBytes) + 4096));
    EXPECT_TRUE(usable_after_squat(base + "-d", 0600, static_cast<off_t>(kSectionBytes)));
}

}  // namespace
}  // namespace zarvel::overlay
