// The clip player in the built test program under Xvfb with a private HOME: a small H.264/AAC clip
// in the clips folder (under the Videos folder named by the user's XDG user dirs) is read through
// the zarclip scheme in byte ranges and plays in the player page's <video> element through Media
// Source; so does a clip whose picture stays still for 12 s (one picture that lasts that long), which
// plays through its still picture from the first ranges, without the clip being read whole first.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "tests/e2e/program.hpp"
#include "tests/support/test_support.hpp"

extern char** environ;

namespace zarvel::test {
namespace {

using namespace std::chrono_literals;

// WebKit's first start is slow on a busy machine; ceilings, not speed targets.
constexpr auto kStart = 90s;
constexpr auto kPlay = 60s;

constexpr const char* kClipName = "First clip.mp4";
constexpr double kClipSeconds = 1.5;

bool has_display() {
    return std::getenv("DISPLAY") && *std::getenv("DISPLAY");
}

// Runs a program with these arguments; its exit code, or -1 when it could not be started.
int run(const std::vector<std::string>& args) {
    std::vector<char*> argv;
    for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0) return -1;
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A 1.5 s clip of 640×360 noisy test pictures at 15 frames per second with a 440 Hz tone, H.264 and
// AAC, of about 12 MB: more than one open-ended range (8 MiB) of the scheme.
bool make_clip(const fs::path& path) {
    const std::string seconds = std::to_string(kClipSeconds);
    return run({ZARVEL_FFMPEG, "-hide_banner",
                "-loglevel",   "error",
                "-nostdin",    "-y",
                "-f",          "lavfi",
                "-i",          "testsrc=size=640x360:rate=15:duration=" + seconds,
                "-f",          "lavfi",
                "-i",          "sine=frequency=440:sample_rate=44100:duration=" + seconds,
                "-vf",         "noise=alls=80:allf=t",
                "-c:v",        "libx264",
                "-preset",     "ultrafast",
                "-qp",         "1",
                "-pix_fmt",    "yuv420p",
                "-c:a",        "aac",
                "-b:a",        "32k",
                "-shortest",   path.string()}) == 0 &&
           fs::is_regular_file(path);
}

// A 64 s clip of noisy 640×360 test pictures at 15 frames per second whose picture stands still from
// 1.9 s to 14 s (one picture lasting 12.1 s, as a screen recording of a still screen has; the picture
// after it is not a key frame), with a tone throughout; about 27 MB.
bool make_still_clip(const fs::path& path) {
    return run({ZARVEL_FFMPEG, "-hide_banner", "-loglevel", "error", "-nostdin", "-y",
                "-f", "lavfi", "-i", "testsrc=size=640x360:rate=15:duration=64",
                "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=64",
                "-vf", "select='not(between(t,1.9,14))',noise=alls=20:allf=t", "-fps_mode", "vfr",
                "-c:v", "libx264", "-preset", "ultrafast", "-crf", "30", "-g", "15", "-x264-params", "scenecut=0",
                "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a", "32k", "-shortest", path.string()}) == 0 &&
           fs::is_regular_file(path);
}

// The bytes a process has read so far (rchar of /proc/<pid>/io), or -1.
long long bytes_read(pid_t pid) {
    const std::string io = read_file("/proc/" + std::to_string(pid) + "/io");
    const auto at = io.find("rchar: ");
    return at == std::string::npos ? -1 : std::atoll(io.c_str() + at + 7);
}

// Counts the times a file of one folder is opened (each request of the scheme opens its clip once).
class OpenCounter {
public:
    OpenCounter(const fs::path& folder, std::string name) : name_(std::move(name)) {
        fd_ = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
        if (fd_ >= 0) ::inotify_add_watch(fd_, folder.c_str(), IN_OPEN);
    }
    ~OpenCounter() {
        if (fd_ >= 0) ::close(fd_);
    }
    OpenCounter(const OpenCounter&) = delete;
    OpenCounter& operator=(const OpenCounter&) = delete;
    // The opens seen since the last call.
    int take() {
        int opens = 0;
        alignas(inotify_event) char buffer[4096];
        for (;;) {
            ssize_t n = fd_ >= 0 ? ::read(fd_, buffer, sizeof buffer) : -1;
            if (n <= 0) break;
            for (ssize_t at = 0; at < n;) {
                auto* event = reinterpret_cast<inotify_event*>(buffer + at);
                if (event->len > 0 && name_ == event->name) ++opens;
                at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
            }
        }
        return opens;
    }

private:
    int fd_ = -1;
    std::string name_;
};

// Writes one line to the program's script driver FIFO, waiting (at most kStart) for its reader.
bool drive(const fs::path& fifo, const json::Json& line) {
    const std::string text = line.dump() + "\n";
    int fd = -1;
    eventually([&] { return (fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)) >= 0; }, kStart);
    if (fd < 0) return false;
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// The probe's JSON lines on stderr that hold this key.
std::vector<json::Json> probe_lines(Program& program, const std::string& key) {
    std::vector<json::Json> lines;
    const std::string marker = "[test-probe] {";
    auto text = program.stderr_text();
    for (std::size_t at = 0; (at = text.find(marker, at)) != std::string::npos;) {
        auto end = text.find('\n', at);
        if (end == std::string::npos) break;
        auto json = json::Json::parse(text.substr(at + 13, end - at - 13), nullptr, false);
        if (json.is_object() && json.contains(key)) lines.push_back(std::move(json));
        at = end;
    }
    return lines;
}

// The first page-load line of `window` whose address contains `url_part`.
bool page_loaded(Program& program, const std::string& window, const std::string& url_part) {
    for (const auto& line : probe_lines(program, "page"))
        if (line.value("window", "") == window && line["page"].is_object() &&
            line["page"].value("url", "").find(url_part) != std::string::npos)
            return true;
    return false;
}

// The outcome the driver reported for the script `id`, or null.
json::Json driver_outcome(Program& program, const std::string& id) {
    for (const auto& line : probe_lines(program, "driver"))
        if (line.value("driver", "") == id) return line["outcome"];
    return nullptr;
}

// The test program's environment: the page probe, and the script driver reading the FIFO `fifo`.
Program::Env driver_env(const fs::path& fifo) {
    Program::Env env = {
        {"NO_AT_BRIDGE", "1"}, {"ZARVEL_TEST_PROBE", "1"}, {"ZARVEL_TEST_PROBE_DRIVER", fifo.string()}};
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    return env;
}

// Runs `script` in the main window through the driver and waits for its outcome (null when there is
// none in time).
json::Json run_script(Program& app, const fs::path& fifo, const std::string& id, const char* script) {
    if (!drive(fifo, {{"id", id}, {"window", "main"}, {"script", script}})) return nullptr;
    json::Json outcome;
    eventually([&] { return !(outcome = driver_outcome(app, id)).is_null(); }, kPlay);
    return outcome;
}

// Takes the main window to the player page `player` and waits for it to load. The driver asks for its
// outcome until it has one, in whatever page the window shows by then: the script must not navigate
// a second time from the player page.
bool open_player(Program& app, const fs::path& fifo, const std::string& player) {
    return drive(fifo, {{"id", "open"},
                        {"window", "main"},
                        {"script", "if (location.pathname !== \"/player/index.html\") location.assign(" +
                                       json::Json(player).dump() + "); return true;"}}) &&
           eventually([&] { return page_loaded(app, "main", player); }, kStart);
}

// In the main page: asks the scheme for one explicit byte range of the clip, the way a page would.
constexpr const char* kRangeScript = R"JS(
  var answer = await fetch("zarclip://localhost/First%20clip.mp4",
                           { headers: { Range: "bytes=100-199" }, cache: "no-store" });
  var bytes = new Uint8Array(await answer.arrayBuffer());
  return { status: answer.status, length: answer.headers.get("Content-Length"), bytes: Array.from(bytes) };
)JS";

// In the player page: once the player has read the clip and handed it to its <video>, plays it
// (muted, so no user gesture is needed) to its end.
constexpr const char* kPlayScript = R"JS(
  var video = document.getElementById("video");
  await new Promise(function (resolve) {
    (function wait() { video.currentSrc || video.error ? resolve() : setTimeout(wait, 50); })();
  });
  var seen = {};
  var best = video.readyState;
  ["loadedmetadata", "loadeddata", "canplay", "playing", "timeupdate", "ended", "error"].forEach(function (e) {
    video.addEventListener(e, function () { seen[e] = true; best = Math.max(best, video.readyState); });
  });
  video.muted = true;
  var playError = await video.play().then(function () { return null; }, function (e) { return String(e); });
  await new Promise(function (resolve) {
    if (video.ended || video.error) return resolve();
    video.addEventListener("ended", resolve);
    video.addEventListener("error", resolve);
    setTimeout(resolve, 30000);
  });
  return {
    src: video.currentSrc,
    readyState: best,
    duration: video.duration,
    currentTime: video.currentTime,
    ended: video.ended,
    error: video.error ? video.error.code : null,
    playError: playError,
    events: Object.keys(seen).sort(),
    width: video.videoWidth,
    height: video.videoHeight,
    page: document.getElementById("error").textContent,
    mediaSource: !!window.MediaSource && video.buffered.length > 0
  };
)JS";

// In the player page, in two steps: plays the clip (muted) until 5 s, inside its still picture, and
// keeps a small copy of the picture shown; then plays on to 16 s, past the still picture, and
// compares the pictures at 5 s, 12 s and 16 s; then jumps to 2 s before the end and plays to the end.
constexpr const char* kStillScript = R"JS(
  var video = document.getElementById("video");
  await new Promise(function (resolve) {
    (function wait() { video.currentSrc || video.error ? resolve() : setTimeout(wait, 50); })();
  });
  var canvas = document.createElement("canvas");
  canvas.width = 64;
  canvas.height = 36;
  window.stillTest = {
    waits: 0,
    picture: function () {
      var g = canvas.getContext("2d");
      g.drawImage(video, 0, 0, 64, 36);
      return Array.from(g.getImageData(0, 0, 64, 36).data);
    },
    until: async function (t) {
      var end = performance.now() + 40000;
      while (video.currentTime < t && !video.ended && !video.error && performance.now() < end)
        await new Promise(function (r) { setTimeout(r, 20); });
      return video.currentTime;
    }
  };
  video.addEventListener("waiting", function () { ++window.stillTest.waits; });
  video.muted = true;
  var playError = await video.play().then(function () { return null; }, function (e) { return String(e); });
  var t = await window.stillTest.until(5);
  window.stillTest.at5 = window.stillTest.picture();
  window.stillTest.waitsAt5 = window.stillTest.waits;
  return { playError: playError, currentTime: t, error: video.error ? video.error.code : null };
)JS";

constexpr const char* kStillOnScript = R"JS(
  var video = document.getElementById("video");
  var s = window.stillTest;
  // The mean difference of two pictures' colour values (0 to 255) and the spread of the first.
  function compare(a, b) {
    var d = 0;
    for (var i = 0; i < a.length; ++i) if (i % 4 !== 3) d += Math.abs(a[i] - b[i]);
    return d / (a.length * 3 / 4);
  }
  function spread(a) {
    var sum = 0, squares = 0, n = 0;
    for (var i = 0; i < a.length; ++i) if (i % 4 !== 3) { sum += a[i]; squares += a[i] * a[i]; ++n; }
    return Math.sqrt(squares / n - (sum / n) * (sum / n));
  }
  var t12 = await s.until(12);
  var at12 = s.picture();
  var waitsInStill = s.waits - s.waitsAt5;
  var t16 = await s.until(16);
  var at16 = s.picture();
  var passed = video.currentTime;
  video.currentTime = video.duration - 2;
  await new Promise(function (resolve) {
    if (video.ended || video.error) return resolve();
    video.addEventListener("ended", resolve);
    video.addEventListener("error", resolve);
    setTimeout(resolve, 40000);  // a loaded machine can take long to decode after the seek
  });
  return {
    t12: t12, t16: t16, passed: passed,
    stillDifference: compare(s.at5, at12), afterDifference: compare(at12, at16), spread: spread(s.at5),
    waitsInStill: waitsInStill,
    duration: video.duration, currentTime: video.currentTime, ended: video.ended,
    error: video.error ? video.error.code : null, page: document.getElementById("error").textContent
  };
)JS";

TEST(ClipVideo, PlayerPlaysAClipFromTheClipsFolderThroughTheSchemeWithRanges) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    PrivateHome home;
    // The Videos folder as the user's XDG user dirs name it, with a space in it; the clips folder in it.
    fs::create_directories(home.config_home());
    write_file(home.config_home() / "user-dirs.dirs", "XDG_VIDEOS_DIR=\"$HOME/My Videos\"\n");
    const fs::path clips = home.home() / "My Videos" / "Zarvel Clips";
    fs::create_directories(clips);
    const fs::path clip = clips / kClipName;
    ASSERT_TRUE(make_clip(clip)) << "ffmpeg could not make the clip";
    const std::string clip_bytes = read_file(clip);
    ASSERT_GT(clip_bytes.size(), 8u * 1024 * 1024 + 1024);
    OpenCounter opens(clips, kClipName);

    const fs::path fifo = home.home() / "driver";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program app(ZARVEL_DESKTOP_TESTING, driver_env(fifo));

    ASSERT_TRUE(eventually([&] { return page_loaded(app, "main", "/index.html"); }, kStart))
        << app.stderr_text();
    // A page's own range request through the scheme: 206 with exactly the asked-for bytes.
    json::Json range = run_script(app, fifo, "range", kRangeScript);
    ASSERT_FALSE(range.is_null()) << app.stderr_text();
    ASSERT_TRUE(range.contains("ok")) << range.dump();
    EXPECT_EQ(range["ok"].value("status", 0), 206) << range.dump();
    EXPECT_EQ(range["ok"].value("length", ""), "100") << range.dump();
    std::vector<int> expected;
    for (std::size_t i = 100; i < 200; ++i) expected.push_back(static_cast<unsigned char>(clip_bytes[i]));
    EXPECT_EQ(range["ok"].value("bytes", std::vector<int>{}), expected);

    // The clip is opened for the request (the web engine may repeat a request under load).
    const int range_opens = opens.take();
    EXPECT_GE(range_opens, 1);
    EXPECT_LE(range_opens, 2);

    // The player takes its clip from its address.
    ASSERT_TRUE(open_player(app, fifo, "/player/index.html?clip=First%20clip.mp4")) << app.stderr_text();

    json::Json outcome = run_script(app, fifo, "play", kPlayScript);
    ASSERT_FALSE(outcome.is_null()) << app.stderr_text();
    ASSERT_TRUE(outcome.contains("ok")) << outcome.dump();
    const auto& r = outcome["ok"];

    // The player read the clip through the zarclip scheme in byte ranges (its first byte, the box
    // headers up to the movie box, the movie box, then the stretches of samples), never in one
    // request, and fed it to the <video> through Media Source.
    const int play_opens = opens.take();
    EXPECT_GE(play_opens, 4);
    EXPECT_LE(play_opens, 40);
    EXPECT_TRUE(r.value("src", "").starts_with("blob:zarvel://localhost/")) << r.dump();
    EXPECT_TRUE(r.value("mediaSource", false)) << r.dump();
    // It loaded, decoded and played to its end, with the clip's length and picture size.
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_TRUE(r["playError"].is_null()) << r.dump();
    EXPECT_EQ(r.value("page", "?"), "") << r.dump();
    EXPECT_GE(r.value("readyState", 0), 2) << r.dump();
    EXPECT_TRUE(r["duration"].is_number() && std::abs(r["duration"].get<double>() - kClipSeconds) < 0.1)
        << r.dump();
    EXPECT_TRUE(r.value("ended", false)) << r.dump();
    EXPECT_GT(r.value("currentTime", 0.0), 1.0) << r.dump();
    for (const char* event : {"loadeddata", "playing", "ended"})
        EXPECT_TRUE(r["events"].is_array() &&
                    std::find(r["events"].begin(), r["events"].end(), event) != r["events"].end())
            << event << " did not fire: " << r.dump();
    EXPECT_EQ(r.value("width", 0), 640) << r.dump();
    EXPECT_EQ(r.value("height", 0), 360) << r.dump();

    auto log = app.stderr_text();
    if (HasFailure()) std::cerr << "--- the program's output ---\n" << log;
}

TEST(ClipVideo, PlayerPlaysThroughALongStillPictureFromTheFirstRanges) {
    if (!has_display()) GTEST_SKIP() << "needs an X display (run under xvfb-run -a)";
    PrivateHome home;
    const fs::path clips = home.home() / "Videos" / "Zarvel Clips";
    fs::create_directories(clips);
    const fs::path clip = clips / "Still screen.mp4";
    ASSERT_TRUE(make_still_clip(clip)) << "ffmpeg could not make the clip";
    const auto clip_size = static_cast<long long>(fs::file_size(clip));
    ASSERT_GT(clip_size, 10ll * 1024 * 1024);

    const fs::path fifo = home.home() / "driver";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    Program app(ZARVEL_DESKTOP_TESTING, driver_env(fifo));
    ASSERT_TRUE(eventually([&] { return page_loaded(app, "main", "/index.html"); }, kStart))
        << app.stderr_text();

    const long long read_before = bytes_read(app.pid());
    ASSERT_GE(read_before, 0);
    ASSERT_TRUE(open_player(app, fifo, "/player/index.html?clip=Still%20screen.mp4")) << app.stderr_text();

    // At 5 s, inside the still picture, the program has read a part of the clip only: the stretches
    // up to about 20 s ahead of the playing position.
    json::Json still = run_script(app, fifo, "still", kStillScript);
    ASSERT_FALSE(still.is_null()) << app.stderr_text();
    const long long read_at_still = bytes_read(app.pid()) - read_before;
    ASSERT_TRUE(still.contains("ok")) << still.dump();
    EXPECT_TRUE(still["ok"]["playError"].is_null()) << still.dump();
    EXPECT_TRUE(still["ok"]["error"].is_null()) << still.dump();
    EXPECT_GE(still["ok"].value("currentTime", 0.0), 5.0) << still.dump();
    EXPECT_GT(read_at_still, 0);
    EXPECT_LT(read_at_still, clip_size * 6 / 10) << read_at_still << " of " << clip_size << " bytes read";

    json::Json on = run_script(app, fifo, "on", kStillOnScript);
    ASSERT_FALSE(on.is_null()) << app.stderr_text();
    ASSERT_TRUE(on.contains("ok")) << on.dump();
    const auto& r = on["ok"];
    // It played through the still picture without waiting for data (from 5 s to 12 s), showing that picture
    // (not a blank or grey one) all along, and the moving pictures after it.
    EXPECT_GE(r.value("t12", 0.0), 12.0) << r.dump();
    EXPECT_GE(r.value("t16", 0.0), 16.0) << r.dump();
    EXPECT_EQ(r.value("waitsInStill", -1), 0) << r.dump();
    EXPECT_LT(r.value("stillDifference", 255.0), 2.0) << r.dump();
    EXPECT_GT(r.value("spread", 0.0), 30.0) << r.dump();
    EXPECT_GT(r.value("afterDifference", 0.0), 5.0) << r.dump();
    // Then to its end, with its own length.
    EXPECT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(r.value("page", "?"), "") << r.dump();
    EXPECT_TRUE(r.value("ended", false)) << r.dump();
    EXPECT_TRUE(r["duration"].is_number() && std::abs(r["duration"].get<double>() - 64.0) < 0.2) << r.dump();

    if (HasFailure()) std::cerr << "--- the program's output ---\n" << app.stderr_text();
}

}  // namespace
}  // namespace zarvel::test
