// Long recordings in the built program, with the speakers of a sound server of the test's own (a
// null sink playing a tone): a recording ends by itself at its length limit; turning clips off and
// quitting the program each finish and save the recording that runs. Every recording is a playable
// clip with sound in the Videos clips folder, announced by its events.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include "tests/e2e/probe_driver.hpp"

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

bool has_display() {
    const char* d = std::getenv("DISPLAY");
    return d && *d;
}

int run_quietly(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// A sound server under the private HOME (its socket in XDG_RUNTIME_DIR, where the program looks),
// with one null sink that a sine generator plays into.
class ToneServer {
public:
    bool start() {
        if (run_quietly("command -v pulseaudio") != 0) return false;
        started_ = run_quietly("pulseaudio -D -n --exit-idle-time=-1 --disable-shm=yes "
                               "--load=module-native-protocol-unix "
                               "'--load=module-null-sink sink_name=test rate=48000 channels=2 format=s16le'") == 0;
        return started_ && run_quietly("pactl load-module module-sine sink=test frequency=440") == 0;
    }
    ~ToneServer() {
        if (started_) run_quietly("pulseaudio --kill");
    }

private:
    bool started_ = false;
};

// The output of a command (its first line's worth is enough for ffprobe's answers).
std::string output_of(const std::string& command) {
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[4096];
        while (std::size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        ::pclose(p);
    }
    return out;
}

struct ClipFacts {
    bool decodes = false;
    double seconds = 0;
    std::set<std::string> streams;  // "video", "audio"
};

ClipFacts facts(const fs::path& clip) {
    ClipFacts f;
    const std::string quoted = "'" + clip.string() + "'";
    f.decodes = run_quietly("ffmpeg -v error -xerror -i " + quoted + " -f null -") == 0;
    const std::string duration = output_of("ffprobe -v error -show_entries format=duration -of csv=p=0 " + quoted);
    f.seconds = duration.empty() ? 0 : std::atof(duration.c_str());
    const std::string types = output_of("ffprobe -v error -show_entries stream=codec_type -of csv=p=0 " + quoted);
    for (std::size_t at = 0; at < types.size();) {
        const auto end = types.find('\n', at);
        const std::string line = types.substr(at, end == std::string::npos ? std::string::npos : end - at);
        if (!line.empty()) f.streams.insert(line);
        if (end == std::string::npos) break;
        at = end + 1;
    }
    return f;
}

std::set<fs::path> clips_in(const fs::path& folder) {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(folder, ec)) out.insert(e.path());
    return out;
}

// The one clip that is new since `before`, once it is there.
std::optional<fs::path> new_clip(const fs::path& folder, const std::set<fs::path>& before, std::chrono::seconds wait) {
    std::optional<fs::path> found;
    eventually(
        [&] {
            for (const auto& p : clips_in(folder))
                if (!before.contains(p) && p.extension() == ".mp4") found = p;
            return found.has_value();
        },
        wait);
    return found;
}

constexpr const char* kWatchEvents = R"JS(
  window.clipEvents = [];
  for (const name of ["zarvel-clip-saved", "zarvel-clip-failed", "zarvel-clip-recording"])
    window.zarvel.listen(name, (payload) => window.clipEvents.push([name, payload]));
  // Something on the screen changes all the time, so the screen capture has pictures to give.
  let n = 0;
  setInterval(() => { document.body.style.backgroundColor = "hsl(" + (n++ * 37 % 360) + ", 60%, 40%)"; }, 40);
  return true;
)JS";

json::Json take_events(ProbeDriver& driver) {
    auto r = driver.run("main", "const e = window.clipEvents; window.clipEvents = []; return e;");
    return r.contains("ok") ? r["ok"] : json::Json::array();
}

json::Json configure(ProbeDriver& driver, bool enabled) {
    return driver.invoke("main", "zarvel_clips_configure",
                         {{"config",
                           {{"enabled", enabled}, {"seconds", 10}, {"height", 720}, {"fps", 30}, {"audio", true},
                            {"maxRecordSeconds", 10}, {"key", {{"vk", 119}, {"label", "F8"}}}}}});
}

// Waits until the replay buffer holds a key frame (a recording can start from it).
bool buffering(ProbeDriver& driver) {
    return eventually(
        [&] {
            auto s = driver.invoke("main", "zarvel_clips_status");
            return s.contains("ok") && s["ok"].value("bufferedMs", 0) > 500;
        },
        ProbeDriver::kStep);
}

TEST(ClipRecording, EndsAtTheLimitWhenClipsTurnOffAndWhenTheProgramQuitsAndEachIsSaved) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    if (run_quietly("command -v ffprobe") != 0) GTEST_SKIP() << "needs ffprobe";
    ProbeDriver driver;
    ASSERT_TRUE(driver.made());
    ToneServer sound;
    ASSERT_TRUE(sound.start()) << "no sound server";
    driver.start(ZARVEL_DESKTOP_TESTING);
    ASSERT_TRUE(driver.ready()) << driver.log();
    const fs::path folder = driver.home() / "Videos" / "Zarvel Clips";
    ASSERT_TRUE(driver.run("main", kWatchEvents).contains("ok"));

    auto status = configure(driver, true);
    ASSERT_TRUE(status.contains("ok")) << status.dump() << driver.log();
    ASSERT_TRUE(buffering(driver)) << driver.log();

    // 1. A recording started by command stops by itself at its limit (10 s) and is saved.
    auto before = clips_in(folder);
    auto started = driver.invoke("main", "zarvel_clips_record", {{"start", true}});
    ASSERT_TRUE(started.contains("ok")) << started.dump();
    EXPECT_TRUE(started["ok"]["recordingMs"].is_number()) << started.dump();
    auto limited = new_clip(folder, before, 60s);
    ASSERT_TRUE(limited) << driver.log();
    ASSERT_TRUE(eventually(
        [&] {
            auto s = driver.invoke("main", "zarvel_clips_status");
            return s.contains("ok") && s["ok"]["recordingMs"].is_null();
        },
        ProbeDriver::kStep));
    {
        const auto f = facts(*limited);
        EXPECT_TRUE(f.decodes) << *limited;
        EXPECT_GE(f.seconds, 9.5) << *limited;
        EXPECT_LE(f.seconds, 12.0) << *limited;
        EXPECT_EQ(f.streams, (std::set<std::string>{"audio", "video"})) << *limited;
    }
    json::Json events;
    ASSERT_TRUE(eventually([&] { return (events = take_events(driver)).size() >= 3; }, ProbeDriver::kStep))
        << events.dump();
    EXPECT_EQ(events[0], json::Json::array({"zarvel-clip-recording", true})) << events.dump();
    EXPECT_EQ(events[1], json::Json::array({"zarvel-clip-recording", false})) << events.dump();
    ASSERT_EQ(events[2][0], "zarvel-clip-saved") << events.dump();
    EXPECT_EQ(events[2][1].value("name", ""), limited->filename().string()) << events.dump();
    EXPECT_EQ(events[2][1].value("hasAudio", false), true) << events.dump();
    EXPECT_EQ(events[2][1].value("fromKey", true), false) << events.dump();

    // 2. Turning clips off while recording finishes and saves the recording.
    before = clips_in(folder);
    ASSERT_TRUE(driver.invoke("main", "zarvel_clips_record", {{"start", true}}).contains("ok"));
    std::this_thread::sleep_for(3s);
    auto off = configure(driver, false);
    ASSERT_TRUE(off.contains("ok")) << off.dump();
    EXPECT_EQ(off["ok"]["recording"], false) << off.dump();
    auto disabled = new_clip(folder, before, 30s);
    ASSERT_TRUE(disabled) << driver.log();
    {
        const auto f = facts(*disabled);
        EXPECT_TRUE(f.decodes) << *disabled;
        EXPECT_GE(f.seconds, 2.0) << *disabled;
        EXPECT_LT(f.seconds, 9.0) << *disabled;
        EXPECT_EQ(f.streams, (std::set<std::string>{"audio", "video"})) << *disabled;
    }
    ASSERT_TRUE(eventually([&] { return (events = take_events(driver)).size() >= 3; }, ProbeDriver::kStep))
        << events.dump();
    EXPECT_EQ(events[2][0], "zarvel-clip-saved") << events.dump();

    // 3. Quitting the program while recording finishes and saves the recording before it ends.
    ASSERT_TRUE(configure(driver, true).contains("ok"));
    ASSERT_TRUE(buffering(driver)) << driver.log();
    before = clips_in(folder);
    ASSERT_TRUE(driver.invoke("main", "zarvel_clips_record", {{"start", true}}).contains("ok"));
    std::this_thread::sleep_for(3s);
    driver.app().send_signal(SIGTERM);
    const auto code = driver.app().wait_exit(60s);
    ASSERT_TRUE(code.has_value()) << driver.log();
    EXPECT_EQ(*code, 0) << driver.log();
    const auto after = clips_in(folder);
    std::vector<fs::path> added;
    for (const auto& p : after)
        if (!before.contains(p)) added.push_back(p);
    ASSERT_EQ(added.size(), 1u) << driver.log();
    EXPECT_EQ(added[0].extension(), ".mp4");
    {
        const auto f = facts(added[0]);
        EXPECT_TRUE(f.decodes) << added[0];
        EXPECT_GE(f.seconds, 2.0) << added[0];
        EXPECT_EQ(f.streams, (std::set<std::string>{"audio", "video"})) << added[0];
    }
    driver.stop();
}

}  // namespace
}  // namespace zarvel::test
