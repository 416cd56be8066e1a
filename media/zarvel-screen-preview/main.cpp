// zarvel-screen-preview: the share preview host.
//
// It reads one JSON start line {audio, codec, exclude_pid, window, window_pid} and shows what would be
// shared: the granted window (captured as the display server draws it, also where other windows cover
// it) or, for a null window, a moving test pattern. Each new picture is reported as one status line
// carrying a small JPEG of it, so that the page can show the preview; every line stays within 4096
// bytes. It stops at an empty line or at the end of its input, and ends with "stopped"; a window that
// closes or changes owner ends it with "failed".
//
// Status lines: {"codec", "frames", "height", "picture", "source", "state": "running", "width"},
// {"state": "stopped", "frames"}, {"state": "failed", "error"}; {"diagnostic": true, "message"} lines
// are notes for whoever reads the pipe, not statuses.
#include <poll.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "platform/windows.hpp"

namespace {

using zarvel::json::Json;
namespace win = zarvel::platform::windows;
using namespace std::chrono_literals;

constexpr std::size_t kLineLimit = 4096;
constexpr std::size_t kStartLineLimit = 65536;
constexpr auto kFrameInterval = 200ms;  // at most 5 pictures a second

bool write_line(const Json& value) {
    const std::string text = zarvel::json::dump(value) + "\n";
    if (text.size() > kLineLimit) return false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(STDOUT_FILENO, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

int failed(const std::string& error) {
    write_line({{"state", "failed"}, {"error", error}});
    return 1;
}

// Standard input after the start line: an empty line or its end asks for the stop.
class StopWatch {
public:
    explicit StopWatch(std::string pending) : pending_(std::move(pending)) {}

    // Reads what is there without waiting (or waits up to `wait`); true once the stop was asked for.
    bool stop_requested(std::chrono::milliseconds wait = 0ms) {
        if (stop_ || seen()) return true;
        pollfd p{STDIN_FILENO, POLLIN, 0};
        const int r = ::poll(&p, 1, static_cast<int>(wait.count()));
        if (r < 0 && errno == EINTR) return false;
        if (r <= 0) return r < 0 ? (stop_ = true) : false;
        char buffer[512];
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) return false;
        if (n <= 0) return stop_ = true;
        pending_.append(buffer, static_cast<std::size_t>(n));
        return seen();
    }

private:
    // Any further line (the desktop sends only the empty one) is the stop; a lone CR before it counts
    // as empty too.
    bool seen() {
        if (pending_.find('\n') != std::string::npos) stop_ = true;
        if (pending_.size() > 4096) pending_.erase(0, pending_.size() - 1);
        return stop_;
    }
    std::string pending_;
    bool stop_ = false;
};

struct Request {
    bool audio = false;
    std::string codec;
    std::uint32_t exclude_pid = 0;
    std::optional<win::WindowId> window;
    std::optional<std::uint32_t> window_pid;
};

std::optional<Request> read_request(std::string& rest) {
    std::string line;
    char buffer[4096];
    for (;;) {
        const auto feed = line.find('\n');
        if (feed != std::string::npos) {
            rest = line.substr(feed + 1);
            line.resize(feed);
            break;
        }
        if (line.size() > kStartLineLimit) return std::nullopt;
        const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return std::nullopt;
        line.append(buffer, static_cast<std::size_t>(n));
    }
    auto start = zarvel::json::parse_strict(line);
    if (!start || !start->is_object()) return std::nullopt;
    Request r;
    const Json* audio = zarvel::json::member(*start, "audio");
    const Json* codec = zarvel::json::member(*start, "codec");
    const Json* exclude = zarvel::json::member(*start, "exclude_pid");
    const Json* window = zarvel::json::member(*start, "window");
    const Json* window_pid = zarvel::json::member(*start, "window_pid");
    if (!audio || !audio->is_boolean() || !codec || !codec->is_string() || !exclude || !window || !window_pid)
        return std::nullopt;
    r.audio = audio->get<bool>();
    r.codec = codec->get<std::string>();
    if (r.codec != "h264" && r.codec != "hevc") return std::nullopt;
    auto ex = zarvel::json::as_u32(*exclude);
    if (!ex) return std::nullopt;
    r.exclude_pid = *ex;
    if (window->is_null() != window_pid->is_null()) return std::nullopt;
    if (!window->is_null()) {
        auto w = zarvel::json::as_u32(*window);
        auto p = zarvel::json::as_u32(*window_pid);
        if (!w || !p || *p == 0) return std::nullopt;
        r.window = *w;
        r.window_pid = *p;
    }
    return r;
}

// A box-filtered copy of the picture that fits max_w × max_h (never enlarged), B,G,R,A.
win::Image shrink(const win::Image& from, std::uint32_t max_w, std::uint32_t max_h) {
    const double scale = std::min({1.0, static_cast<double>(max_w) / std::max(1u, from.width),
                                   static_cast<double>(max_h) / std::max(1u, from.height)});
    win::Image to;
    to.width = std::max(1u, static_cast<std::uint32_t>(from.width * scale));
    to.height = std::max(1u, static_cast<std::uint32_t>(from.height * scale));
    to.bgra.assign(static_cast<std::size_t>(to.width) * to.height * 4, 0);
    for (std::uint32_t y = 0; y < to.height; ++y) {
        const std::uint32_t y0 = static_cast<std::uint32_t>(std::uint64_t{y} * from.height / to.height);
        const std::uint32_t y1 = std::max(y0 + 1, static_cast<std::uint32_t>(std::uint64_t{y + 1} * from.height / to.height));
        for (std::uint32_t x = 0; x < to.width; ++x) {
            const std::uint32_t x0 = static_cast<std::uint32_t>(std::uint64_t{x} * from.width / to.width);
            const std::uint32_t x1 = std::max(x0 + 1, static_cast<std::uint32_t>(std::uint64_t{x + 1} * from.width / to.width));
            std::uint64_t sum[3] = {0, 0, 0};
            for (std::uint32_t sy = y0; sy < y1; ++sy)
                for (std::uint32_t sx = x0; sx < x1; ++sx) {
                    const std::uint8_t* p = &from.bgra[(static_cast<std::size_t>(sy) * from.width + sx) * 4];
                    sum[0] += p[0];
                    sum[1] += p[1];
                    sum[2] += p[2];
                }
            const std::uint64_t n = std::uint64_t{y1 - y0} * (x1 - x0);
            std::uint8_t* q = &to.bgra[(static_cast<std::size_t>(y) * to.width + x) * 4];
            q[0] = static_cast<std::uint8_t>(sum[0] / n);
            q[1] = static_cast<std::uint8_t>(sum[1] / n);
            q[2] = static_cast<std::uint8_t>(sum[2] / n);
            q[3] = 255;
        }
    }
    return to;
}

class Jpeg {
public:
    Jpeg() : tj_(tjInitCompress()) {}
    ~Jpeg() {
        if (tj_) tjDestroy(tj_);
    }
    Jpeg(const Jpeg&) = delete;
    Jpeg& operator=(const Jpeg&) = delete;
    std::optional<std::string> encode(const win::Image& image, int quality) {
        if (!tj_ || image.width == 0 || image.height == 0) return std::nullopt;
        unsigned char* out = nullptr;
        unsigned long size = 0;
        const int rc = tjCompress2(tj_, image.bgra.data(), static_cast<int>(image.width),
                                   static_cast<int>(image.width * 4), static_cast<int>(image.height), TJPF_BGRA, &out,
                                   &size, TJSAMP_420, quality, TJFLAG_FASTDCT);
        std::optional<std::string> bytes;
        if (rc == 0) bytes = std::string(reinterpret_cast<const char*>(out), size);
        tjFree(out);
        return bytes;
    }

private:
    tjhandle tj_;
};

// The status line for one picture: the largest, best thumbnail whose line fits the limit.
std::optional<Json> picture_status(Jpeg& jpeg, const Request& request, const win::Image& picture,
                                   std::uint64_t frames) {
    static constexpr std::uint32_t kSizes[][2] = {{256, 144}, {208, 117}, {160, 90}, {128, 72}, {96, 54}};
    static constexpr int kQualities[] = {70, 55, 40, 28};
    for (const auto& size : kSizes) {
        const win::Image small = shrink(picture, size[0], size[1]);
        for (int quality : kQualities) {
            auto bytes = jpeg.encode(small, quality);
            if (!bytes) return std::nullopt;
            Json line = Json::object();
            line["codec"] = request.codec;
            line["frames"] = frames;
            line["height"] = picture.height;
            line["picture"] = "data:image/jpeg;base64," + zarvel::base64_encode(*bytes);
            line["source"] = request.window ? "window" : "generated";
            line["state"] = "running";
            line["width"] = picture.width;
            if (zarvel::json::dump(line).size() + 1 <= kLineLimit) return line;
        }
    }
    return std::nullopt;
}

// The test pattern: colour bars with a bright square that moves across them.
void draw_pattern(win::Image& image, std::uint64_t frame) {
    static constexpr std::uint8_t kBars[7][3] = {{192, 192, 192}, {0, 192, 192}, {192, 192, 0}, {0, 192, 0},
                                                 {192, 0, 192},   {0, 0, 192},   {192, 0, 0}};  // B,G,R
    image.width = 320;
    image.height = 180;
    image.bgra.resize(320 * 180 * 4);
    const std::uint32_t square_x = static_cast<std::uint32_t>((frame * 8) % (320 - 40));
    for (std::uint32_t y = 0; y < 180; ++y)
        for (std::uint32_t x = 0; x < 320; ++x) {
            std::uint8_t* p = &image.bgra[(y * 320 + x) * 4];
            const bool square = x >= square_x && x < square_x + 40 && y >= 70 && y < 110;
            const auto* bar = kBars[x * 7 / 320];
            p[0] = square ? 255 : bar[0];
            p[1] = square ? 255 : bar[1];
            p[2] = square ? 255 : bar[2];
            p[3] = 255;
        }
}

int run_pattern(const Request& request, StopWatch& stop) {
    Jpeg jpeg;
    win::Image image;
    std::uint64_t frames = 0;
    while (!stop.stop_requested()) {
        draw_pattern(image, frames);
        ++frames;
        auto line = picture_status(jpeg, request, image, frames);
        if (!line) return failed("The preview picture could not be encoded");
        if (!write_line(*line)) return 1;
        if (stop.stop_requested(std::chrono::duration_cast<std::chrono::milliseconds>(kFrameInterval))) break;
    }
    write_line({{"state", "stopped"}, {"frames", frames}});
    return 0;
}

int run_window(const Request& request, StopWatch& stop) {
    const win::WindowId window = *request.window;
    // The window must still belong to the process it was granted for, as the display server knows it.
    auto owner = win::owner_pid(window);
    if (!owner || *owner != *request.window_pid || *owner == request.exclude_pid)
        return failed("The window changed; choose it again");
    auto capture = win::Capture::open_window(window);
    if (!capture) return failed(capture.error());
    Jpeg jpeg;
    win::Image picture;
    std::uint64_t frames = 0;
    auto last = std::chrono::steady_clock::now() - kFrameInterval;
    while (!stop.stop_requested()) {
        auto changed = capture->wait_for_change(100ms);
        if (!changed) return failed("The window was closed");
        if (!*changed) continue;
        // At most one picture per interval; a change meanwhile is taken at the next one.
        const auto since = std::chrono::steady_clock::now() - last;
        if (since < kFrameInterval) {
            if (stop.stop_requested(std::chrono::duration_cast<std::chrono::milliseconds>(kFrameInterval - since)))
                break;
        }
        auto still_owner = win::owner_pid(window);
        if (!still_owner || *still_owner != *request.window_pid) return failed("The window was closed");
        if (auto grabbed = capture->grab(picture); !grabbed) return failed(grabbed.error());
        last = std::chrono::steady_clock::now();
        ++frames;
        auto line = picture_status(jpeg, request, picture, frames);
        if (!line) return failed("The preview picture could not be encoded");
        if (!write_line(*line)) return 1;
    }
    write_line({{"state", "stopped"}, {"frames", frames}});
    return 0;
}

}  // namespace

int main() {
    std::signal(SIGPIPE, SIG_IGN);
    std::string rest;
    auto request = read_request(rest);
    if (!request) return failed("Invalid preview request");
    StopWatch stop(std::move(rest));
    if (request->audio)
        write_line({{"diagnostic", true}, {"message", "System audio is not part of the local preview"}});
    return request->window ? run_window(*request, stop) : run_pattern(*request, stop);
}
