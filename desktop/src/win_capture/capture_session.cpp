// Capture sessions over the windows facility: DAMAGE tells when the source changed, MIT-SHM pictures
// copy it, Composite keeps a covered window's own contents.
#include "desktop/src/win_capture/capture_session.hpp"

#include <algorithm>
#include <limits>
#include <thread>
#include <utility>

#include "platform/windows.hpp"

namespace zarvel::win_capture {

namespace {

namespace win = platform::windows;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// How often the stop check is asked while nothing happens.
constexpr auto kStopPoll = 16ms;

std::uint64_t whole_ms(Clock::duration d) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

std::uint64_t unix_ms_now() {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count();
    return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// Opens the picture source named by the session's source, with the sentences of each way it fails.
Result<win::Capture> open_source(const CaptureSource& source) {
    if (source.kind != "screen" && source.kind != "window")
        return fail("Unsupported Windows native share source");
    const auto number = parse_share_source_number(source.source_id);
    if (!number) return fail("Invalid Zarvel share source id");
    if (source.kind == "window") {
        if (*number > std::numeric_limits<win::WindowId>::max())
            return fail("Failed to create item for window: The window does not exist");
        auto capture = win::Capture::open_window(static_cast<win::WindowId>(*number));
        if (!capture) return fail("Failed to create item for window: " + capture.error());
        return capture;
    }
    auto monitors = win::list_monitors();
    if (!monitors) return fail("Unable to list legacy monitors: " + monitors.error());
    const auto wanted = static_cast<std::uint32_t>(*number);
    const auto found = std::find_if(monitors->begin(), monitors->end(),
                                    [&](const win::Monitor& m) { return m.id == wanted; });
    if (found == monitors->end()) return fail("Selected monitor is no longer available");
    auto capture = win::Capture::open_area(found->bounds);
    if (!capture) return fail("Failed to create item for monitor: " + capture.error());
    return capture;
}

}  // namespace

// --- ring ---------------------------------------------------------------------------------------------

struct FrameRing::Slot {
    FrameBuffer buffer;
    std::atomic<bool> held{false};
};

FrameRing::FrameRing() = default;
FrameRing::~FrameRing() = default;

FrameBuffer& FrameRing::next() {
    std::shared_ptr<Slot>& slot = slots_[index_];
    index_ = (index_ + 1) % 3;
    // The acquire pairs with the release of the last consumer reference, so that the consumer's
    // reads of the buffer are over before it is written again.
    if (!slot || slot->held.load(std::memory_order_acquire)) {
        slot = std::make_shared<Slot>();
        ++made_;
    }
    current_ = slot;
    return slot->buffer;
}

FrameTexture FrameRing::hand_out() {
    std::shared_ptr<Slot> slot = current_;
    slot->held.store(true, std::memory_order_relaxed);
    // One lease per hand-out; it frees the buffer for the ring when the last copy of it is dropped.
    std::shared_ptr<Slot> lease(slot.get(),
                                [keep = slot](Slot* s) { s->held.store(false, std::memory_order_release); });
    return FrameTexture(std::move(lease), &slot->buffer);
}

// --- rules --------------------------------------------------------------------------------------------

std::optional<std::uint64_t> parse_share_source_number(std::string_view id) {
    const auto colon = id.rfind(':');
    std::string_view digits = colon == std::string_view::npos ? id : id.substr(colon + 1);
    if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    std::uint64_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return std::nullopt;
        const auto d = static_cast<std::uint64_t>(c - '0');
        if (value > (std::numeric_limits<std::uint64_t>::max() - d) / 10) return std::nullopt;
        value = value * 10 + d;
    }
    return value;
}

std::chrono::nanoseconds minimum_frame_interval(std::uint8_t frame_rate) {
    return std::chrono::nanoseconds(1'000'000'000 / std::max<std::uint8_t>(frame_rate, 1));
}

// --- device and session -------------------------------------------------------------------------------

Result<CaptureDevice> create_capture_device() {
    if (auto screen = win::screen_bounds(); !screen)
        return fail("D3D11CreateDevice failed: " + screen.error());
    return CaptureDevice{mf_h264::default_encoder_device()};
}

Status run_capture_session(const CaptureSource& source, CaptureDevice device, StopCheck stop,
                           FrameSink sink) {
    (void)device;  // the encoder's half; capture itself needs nothing of it
    auto capture = open_source(source);
    if (!capture) return fail(std::move(capture.error()));

    const auto interval = minimum_frame_interval(source.frame_rate);
    FrameRing ring;
    win::Image picture;
    auto last_accepted = Clock::now() - interval;
    std::uint64_t sequence = 0;
    bool changed = false;  // a change not yet delivered (it may wait for the rate cap)
    bool source_lost = false;

    while (!stop()) {
        if (source_lost) {
            // A window that went away (or a display that was lost) gives no more frames; the session
            // still runs until its consumer stops it.
            std::this_thread::sleep_for(kStopPoll);
            continue;
        }
        if (!changed) {
            auto waited = capture->wait_for_change(kStopPoll);
            if (!waited) {
                source_lost = true;
                continue;
            }
            changed = *waited;
            if (!changed) continue;
        }
        // A change stays pending until a frame of it reaches the sink: one that came within the rate
        // cap goes out as soon as the cap allows, so the last picture of a burst is never lost.
        const auto wait = interval - (Clock::now() - last_accepted);
        if (wait > Clock::duration::zero()) {
            std::this_thread::sleep_for(std::min<Clock::duration>(wait, kStopPoll));
            continue;
        }
        if (stop()) break;
        // Changes up to here are in this picture: take their notifications off the queue.
        if (auto drained = capture->wait_for_change(0ms); !drained) {
            source_lost = true;
            continue;
        }

        const auto accepted = Clock::now();
        FrameBuffer& buffer = ring.next();
        picture.bgra = std::move(buffer.bgra);
        const Status grabbed = capture->grab(picture);
        buffer.bgra = std::move(picture.bgra);
        changed = false;
        if (!grabbed) continue;  // this frame is dropped; the next change brings another
        buffer.width = picture.width;
        buffer.height = picture.height;
        buffer.stride = picture.width * 4;
        const auto done = Clock::now();
        last_accepted = done;
        if (stop()) break;  // nothing is handed over once the stop is set
        sink(CapturedFrame{ring.hand_out(), whole_ms(done - accepted), unix_ms_now(), sequence++});
    }
    return {};
}

Status clip_capture_thread(const CaptureSource& source, std::chrono::steady_clock::time_point reference,
                           CaptureDevice device, std::shared_ptr<std::atomic<bool>> stop,
                           std::shared_ptr<LatestFrameSlot> slot) {
    Status result;
    try {
        result = run_capture_session(
            source, std::move(device), [stop] { return stop->load(); },
            [slot, reference](CapturedFrame frame) {
                store_latest_clip_frame(*slot, reference, std::move(frame));
            });
    } catch (...) {
        stop->store(true);
        wake_latest_frame_slot(*slot);
        throw;
    }
    stop->store(true);
    wake_latest_frame_slot(*slot);
    return result;
}

}  // namespace zarvel::win_capture
