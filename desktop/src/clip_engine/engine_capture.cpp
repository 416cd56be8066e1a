/*
 * Captures one monitor for the replay engine through the windows facility. The trailing number of
 * the source id picks the monitor by id, and an area capture is opened on that monitor's bounds. A
 * loop then polls for change every 16 ms and grabs a picture only once a change has been seen and
 * at least 1/fps seconds have passed since the last grab. Each grab becomes a shared BGRA frame
 * buffer with a rising sequence number and goes to the sink unless stop was asked in the meantime.
 */
#include "desktop/src/clip_engine/engine_capture.hpp"

#include <chrono>

#include "platform/windows.hpp"

namespace zarvel::clip_engine {

namespace {

namespace win = platform::windows;

// The number after the last ':' as an unsigned decimal (an optional leading '+').
std::optional<std::uint64_t> source_number(const std::string& id) {
    const auto colon = id.rfind(':');
    // With no ':' the whole id is read as the number, so "3" and "screen:3" both give 3.
    std::string_view digits = colon == std::string::npos ? std::string_view(id) : std::string_view(id).substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t v = 0;
    for (char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        // Rejects a digit that would carry the value past UINT64_MAX: v*10 + d fits only while v
        // is at most (max - d) / 10.
        if (v > (UINT64_MAX - static_cast<unsigned>(c - '0')) / 10) return std::nullopt;
        v = v * 10 + static_cast<unsigned>(c - '0');
    }
    return v;
}

}  // namespace

Status capture_screen_for_clips(const std::string& source_id, std::uint8_t fps, const std::function<bool()>& stop,
                                const std::function<void(win_capture::CapturedFrame)>& sink) {
    const auto number = source_number(source_id);
    if (!number) return fail("Invalid Zarvel share source id");
    auto monitors = win::list_monitors();
    if (!monitors) return fail("Unable to list legacy monitors: " + monitors.error());
    std::optional<win::Rect> bounds;
    for (const auto& m : *monitors)
        if (m.id == static_cast<std::uint32_t>(*number)) bounds = m.bounds;
    if (!bounds) return fail("Selected monitor is no longer available");
    auto capture = win::Capture::open_area(*bounds);
    if (!capture) return fail(capture.error());

    // At 30 fps the interval is 33,333 µs; fps 0 is read as 1, giving one second.
    const auto interval = std::chrono::microseconds(1'000'000 / (fps == 0 ? 1 : fps));
    // Backdated by one interval so the first change can be grabbed at once.
    auto last = std::chrono::steady_clock::now() - interval;
    bool changed = false;
    std::uint64_t sequence = 0;
    while (!stop()) {
        auto c = capture->wait_for_change(std::chrono::milliseconds(16));
        if (!c) return fail(c.error());
        // A change stays remembered across polls that come too soon after the last grab, so it is
        // still grabbed once the interval has passed.
        changed = changed || *c;
        if (!changed || std::chrono::steady_clock::now() - last < interval) continue;
        win::Image image;
        if (!capture->grab(image)) continue;  // a failed picture is dropped; the session goes on
        changed = false;
        last = std::chrono::steady_clock::now();
        auto buffer = std::make_shared<win_capture::FrameBuffer>(
            win_capture::FrameBuffer{image.width, image.height, image.width * 4, std::move(image.bgra)});
        if (!stop()) sink(win_capture::CapturedFrame{std::move(buffer), 0, 0, sequence++});
    }
    return {};
}

}  // namespace zarvel::clip_engine
