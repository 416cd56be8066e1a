// The share source listing, the id table and one-shot frames on a real X server with test windows
// and two monitors.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include "common/base64.hpp"
#include "desktop/src/screen_capture/share_frames.hpp"
#include "platform/windows.hpp"
#include "tests/support/x_windows/x_test_windows.hpp"

namespace zarvel::screen_capture {
namespace {

using test::TestWindows;
using test::TestWindowSpec;

// Windows of another process (the program never offers its own): a child makes them, reports their
// ids, destroys one on request and ends with its input.
class OtherClient {
public:
    // The parent writes ids to destroy into to_child and reads ids back from from_child. If a pipe
    // cannot be made, the constructor returns with no child and no ids, which the tests' size
    // checks then catch.
    explicit OtherClient(const std::vector<TestWindowSpec>& specs) {
        int to_child[2], from_child[2];
        if (pipe(to_child) != 0 || pipe(from_child) != 0) return;
        pid_ = fork();
        // The child closes the pipe ends it does not use, makes the windows over its own X
        // connection, and writes each 4-byte id in spec order. After that, each id it reads is
        // destroyed and written back as an acknowledgement. read returns 0 once the parent closes
        // its end, and _exit then ends the child without running the forked copy's atexit handlers
        // or static destructors.
        if (pid_ == 0) {
            close(to_child[1]);
            close(from_child[0]);
            TestWindows x;
            for (const auto& spec : specs) {
                const std::uint32_t id = x.create(spec);
                if (write(from_child[1], &id, 4) != 4) _exit(1);
            }
            std::uint32_t doomed = 0;
            while (read(to_child[0], &doomed, 4) == 4) {
                x.destroy(doomed);
                if (write(from_child[1], &doomed, 4) != 4) _exit(1);
            }
            _exit(0);
        }
        // Each read blocks until the child has made that window; a short read stops the loop
        // early, so ids may hold fewer entries than specs.
        close(to_child[0]);
        close(from_child[1]);
        in_ = to_child[1];
        out_ = from_child[0];
        for (std::size_t i = 0; i < specs.size(); ++i) {
            std::uint32_t id = 0;
            if (read(out_, &id, 4) != 4) break;
            ids.push_back(id);
        }
    }
    // Closing in_ gives the child end-of-file, which ends its loop; that has to happen before
    // waitpid, or the wait would never return.
    ~OtherClient() {
        close(in_);
        close(out_);
        if (pid_ > 0) waitpid(pid_, nullptr, 0);
    }
    // The call blocks until the child echoes the id, so the window is already gone when the next
    // check runs; a broken pipe records a test failure without aborting.
    void destroy(std::uint32_t id) {
        std::uint32_t done = 0;
        if (write(in_, &id, 4) != 4 || read(out_, &done, 4) != 4) ADD_FAILURE() << "the window client is gone";
    }
    std::vector<std::uint32_t> ids;

private:
    pid_t pid_ = -1;
    int in_ = -1, out_ = -1;
};

std::string id_of(std::uint32_t w) {
    return "window:" + std::to_string(w);
}

// Of the other client's four windows, "tiny" (159 wide) and "iconic" are left out, and the
// untitled 160x120 one is kept. The test's own window is never listed. Screens come first, then
// windows bottom-most first, so the editor, made earlier, precedes the untitled one.
TEST(ShareSourcesX11, ListsScreensThenWindowsBottomMostFirst) {
    TestWindows x;
    ASSERT_TRUE(x.ok());
    ASSERT_TRUE(x.add_monitor("left", 0, 0, 1280, 1080, true, true));
    ASSERT_TRUE(x.add_monitor("right", 1280, 0, 640, 1080, false, false));
    // The test's own windows are the program's own; another client's windows are listed.
    OtherClient other({{.title = "Notes", .class_name = "Editor", .width = 640, .height = 480},
                       {.title = "tiny", .width = 159, .height = 400},
                       {.title = "iconic", .width = 640, .height = 480, .iconic = true},
                       {.title = "", .class_name = "Notepad", .width = 160, .height = 120}});
    ASSERT_EQ(other.ids.size(), 4u);
    const auto editor = other.ids[0];
    const auto untitled = other.ids[3];
    x.create({.title = "own window", .width = 640, .height = 480});

    auto list = list_share_sources();
    // The monitors are removed right after listing and before any assertion, so a failing ASSERT
    // cannot leave them on the server.
    x.remove_monitor("left");
    x.remove_monitor("right");
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 4u);
    const auto monitors_id = (*list)[0].id;
    EXPECT_EQ((*list)[0].kind, "screen");
    EXPECT_EQ((*list)[0].title, "left");
    EXPECT_EQ((*list)[0].app_name, "Primary screen");
    EXPECT_EQ((*list)[0].width, 1920u);  // the output's current mode stands for the size
    EXPECT_EQ((*list)[1].title, "right");
    // The primary screen is labelled "Primary screen" and any other screen "Screen".
    EXPECT_EQ((*list)[1].app_name, "Screen");
    EXPECT_EQ((*list)[1].width, 640u);
    EXPECT_EQ((*list)[1].height, 1080u);
    EXPECT_EQ((*list)[2].id, id_of(editor));
    EXPECT_EQ((*list)[2].title, "Notes");
    EXPECT_EQ((*list)[2].app_name, "Editor");
    EXPECT_EQ((*list)[2].width, 640u);
    EXPECT_EQ((*list)[3].id, id_of(untitled));
    // A window with no title is listed under its class name.
    EXPECT_EQ((*list)[3].title, "Notepad");
    // Listing makes no thumbnails for screens or windows.
    for (const auto& s : *list) EXPECT_EQ(s.thumbnail_data_url, "");
}

// The test's own window is refused as unavailable. The "+" and "7:" forms pick the same handle as
// the plain id. An iconic window can be selected though it is not listed. Screen ids are the
// monitor ids from the platform list, and an unknown one or a destroyed window is unavailable.
TEST(ShareSourcesX11, IdsSelectLiveSourcesOnly) {
    OtherClient other({{.title = "shown", .width = 400, .height = 300},
                       {.title = "iconic", .width = 400, .height = 300, .iconic = true}});
    ASSERT_EQ(other.ids.size(), 2u);
    const auto shown = other.ids[0];
    const auto iconic = other.ids[1];
    TestWindows own;
    EXPECT_EQ(parse_share_source_id(id_of(own.create({.title = "own"})), "window").error(),
              "Selected window is no longer available");
    EXPECT_EQ(parse_share_source_id(id_of(shown), "window").value().handle, shown);
    EXPECT_EQ(parse_share_source_id("window:+" + std::to_string(shown), "window").value().handle, shown);
    EXPECT_EQ(parse_share_source_id("window:7:" + std::to_string(shown), "window").value().handle, shown);
    EXPECT_TRUE(parse_share_source_id(id_of(iconic), "window"));  // selectable though not listed
    auto screen = platform::windows::list_monitors().value()[0].id;
    EXPECT_EQ(parse_share_source_id("screen:" + std::to_string(screen), "screen").value().handle, screen);
    EXPECT_EQ(parse_share_source_id("screen:" + std::to_string(screen + 1000), "screen").error(),
              "Selected screen is no longer available");
    // destroy waits for the child's acknowledgement, so the next parse already sees the window
    // gone.
    other.destroy(shown);
    EXPECT_EQ(parse_share_source_id(id_of(shown), "window").error(), "Selected window is no longer available");
}

// The dark window comes back at 800x600 from 801x601 and counts as blank. A one-shot frame has
// sequence 0, and its capture time is a wall-clock value in milliseconds rather than a count from
// zero.
TEST(ShareFramesX11, OneShotFramesOfWindowsAndScreens) {
    OtherClient other({{.title = "dark", .width = 801, .height = 601, .color = 0x000000},
                       {.title = "bright", .x = 900, .width = 400, .height = 300, .color = 0xE0E0E0}});
    ASSERT_EQ(other.ids.size(), 2u);
    const auto dark = other.ids[0];
    const auto bright = other.ids[1];
    auto frame = capture_share_frame({id_of(dark), "window", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(frame) << frame.error();
    EXPECT_EQ(frame->width, 800u);
    EXPECT_EQ(frame->height, 600u);
    EXPECT_TRUE(frame->blank);
    EXPECT_EQ(frame->sequence, 0u);
    EXPECT_GT(frame->captured_at_ms, 1'700'000'000'000u);

    // The 100x50 box rises to 320x180 and quality 95 falls to 86. For the 400x300 window, 320/400
    // is 0.8 and 180/300 is 0.6; the smaller factor gives 240x180, and the decoded JPEG header
    // confirms it.
    auto light = capture_share_frame({id_of(bright), "window", 100u, 50u, std::uint8_t{95}});
    ASSERT_TRUE(light) << light.error();
    EXPECT_FALSE(light->blank);
    EXPECT_EQ(light->width, 240u);  // the box is raised to 320x180
    EXPECT_EQ(light->height, 180u);
    auto jpeg = base64_decode(light->data_url.substr(std::string("data:image/jpeg;base64,").size())).value();
    tjhandle tj = tjInitDecompress();
    int w = 0, h = 0, sub = 0, space = 0;
    ASSERT_EQ(tjDecompressHeader3(tj, jpeg.data(), static_cast<unsigned long>(jpeg.size()), &w, &h, &sub, &space), 0);
    tjDestroy(tj);
    EXPECT_EQ(w, 240);
    EXPECT_EQ(h, 180);

    auto screen = platform::windows::list_monitors().value()[0].id;
    // A whole screen is fitted into the default 1280x720 box like a window.
    auto whole = capture_share_frame({"screen:" + std::to_string(screen), "screen", std::nullopt, std::nullopt, std::nullopt});
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(whole->width, 1280u);
    EXPECT_EQ(whole->height, 720u);

    // Once the window is destroyed, capturing refuses with the same message that parsing gives.
    other.destroy(dark);
    EXPECT_EQ(capture_share_frame({id_of(dark), "window", std::nullopt, std::nullopt, std::nullopt}).error(),
              "Selected window is no longer available");
}

}  // namespace
}  // namespace zarvel::screen_capture
