// The clip key and the clip notice window in the built program: clips turned on from the main page,
// the save key pressed through XTest saves one playable clip, and the notice window answers it: it
// shows the notice that created it, without taking the focus from the main window, and hides again
// after 6 s.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <vector>
#include <thread>

#include "tests/e2e/probe_driver.hpp"
#include "tests/e2e/x_client.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

bool has_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

TEST(ClipNotice, TheSaveKeyAnswersInTheNoticeWindowWithoutTakingTheFocus) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    if (std::system("xdotool version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs xdotool";
    XClient x;
    ASSERT_TRUE(x.ok());
    ProbeDriver driver;
    ASSERT_TRUE(driver.made());
    driver.start(ZARVEL_DESKTOP_TESTING);
    ASSERT_TRUE(driver.ready()) << driver.log();
    std::optional<XWindowState> main;
    ASSERT_TRUE(eventually([&] { return (main = x.find(driver.app().pid(), "Zarvel")) && main->viewable; },
                           ProbeDriver::kStart));
    std::system(("xdotool windowfocus --sync " + std::to_string(main->id)).c_str());

    const auto status = driver.invoke(
        "main", "zarvel_clips_configure",
        {{"config", {{"enabled", true}, {"seconds", 10}, {"height", 720}, {"fps", 30}, {"audio", false},
                     {"key", {{"vk", 119}, {"label", "F8"}}}}}});
    ASSERT_TRUE(status.contains("ok")) << status.dump() << driver.log();
    EXPECT_EQ(status["ok"]["available"], true);

    // The replay buffer holds its first picture (a busy machine takes a while to encode it).
    ASSERT_TRUE(eventually(
        [&] {
            auto s = driver.invoke("main", "zarvel_clips_status");
            return s.contains("ok") && s["ok"].value("bufferedMs", 0) > 0;
        },
        ProbeDriver::kStep))
        << driver.log();
    // Held for a few polling passes (a bare press and release can fall between two polls).
    ASSERT_EQ(std::system("xdotool keydown F8; sleep 0.3; xdotool keyup F8"), 0);
    std::optional<XWindowState> notice;
    ASSERT_TRUE(eventually([&] { return (notice = x.find(driver.app().pid(), "Zarvel notice")) && notice->viewable; },
                           ProbeDriver::kStep))
        << driver.log();
    // The notice's own size, in the top-right corner, 56 pixels down.
    EXPECT_EQ(notice->width, 320);
    EXPECT_EQ(notice->height, 72);
    if (auto at = x.client_geometry(notice->id)) {
        EXPECT_EQ(at->x + at->width, 1920);
        EXPECT_EQ(at->y, 56);
    }
    // The page shows the notice it fetched with zarvel_clips_notice_ready.
    ::zarvel::json::Json shown;
    ASSERT_TRUE(eventually(
        [&] {
            shown = driver.run("zarvel-clip-notice", "return document.getElementById('title').textContent;");
            return shown.contains("ok") && shown["ok"] == "Clip saved";
        },
        ProbeDriver::kStep))
        << shown.dump() << driver.log();
    // The main window keeps the focus.
    const std::string active = [] {
        std::string out;
        if (FILE* p = ::popen("xdotool getactivewindow 2>/dev/null", "r")) {
            char buf[64] = {};
            if (std::fgets(buf, sizeof buf, p)) out = buf;
            ::pclose(p);
        }
        return out;
    }();
    if (!active.empty()) {
        EXPECT_EQ(std::stoul(active), main->id);
    }
    // It hides by itself 6 s after the notice.
    EXPECT_TRUE(eventually([&] { auto n = x.find(driver.app().pid(), "Zarvel notice"); return n && !n->viewable; }, 12s));
    EXPECT_EQ(driver.log().find("[clips] couldn't show the notice"), std::string::npos);
    // Exactly one clip in the clips folder of the Videos folder, and it decodes.
    std::vector<std::filesystem::path> clips;
    for (const auto& e : std::filesystem::directory_iterator(driver.home() / "Videos" / "Zarvel Clips"))
        clips.push_back(e.path());
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].extension(), ".mp4");
    EXPECT_EQ(std::system(("ffmpeg -v error -i '" + clips[0].string() + "' -f null - 2>/dev/null").c_str()), 0);

    // The record key starts a long recording and stops it; the finished recording is a second clip.
    const auto with_record_key = driver.invoke(
        "main", "zarvel_clips_configure",
        {{"config", {{"enabled", true}, {"seconds", 10}, {"height", 720}, {"fps", 30}, {"audio", false},
                     {"key", {{"vk", 119}, {"label", "F8"}}}, {"recordKey", {{"vk", 120}, {"label", "F9"}}}}}});
    ASSERT_TRUE(with_record_key.contains("ok")) << with_record_key.dump();
    std::this_thread::sleep_for(300ms);
    ASSERT_EQ(std::system("xdotool keydown F9; sleep 0.3; xdotool keyup F9"), 0);
    ASSERT_TRUE(eventually(
        [&] {
            shown = driver.run("zarvel-clip-notice", "return document.getElementById('title').textContent;");
            return shown.contains("ok") && shown["ok"] == "Recording";
        },
        ProbeDriver::kStep))
        << shown.dump();
    auto recording = driver.invoke("main", "zarvel_clips_status");
    EXPECT_TRUE(recording["ok"]["recordingMs"].is_number()) << recording.dump();
    std::this_thread::sleep_for(2s);
    ASSERT_EQ(std::system("xdotool keydown F9; sleep 0.3; xdotool keyup F9"), 0);
    ASSERT_TRUE(eventually(
        [&] {
            shown = driver.run("zarvel-clip-notice", "return document.getElementById('title').textContent;");
            return shown.contains("ok") && shown["ok"] == "Recording saved";
        },
        ProbeDriver::kStep))
        << shown.dump() << driver.log();
    clips.clear();
    for (const auto& e : std::filesystem::directory_iterator(driver.home() / "Videos" / "Zarvel Clips"))
        clips.push_back(e.path());
    ASSERT_EQ(clips.size(), 2u);
    for (const auto& c : clips)
        EXPECT_EQ(std::system(("ffmpeg -v error -i '" + c.string() + "' -f null - 2>/dev/null").c_str()), 0) << c;
    driver.stop();
}

}  // namespace
}  // namespace zarvel::test
