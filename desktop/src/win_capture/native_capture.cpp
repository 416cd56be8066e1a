/*
 * start_native_capture builds a slot shared by a SlotSource and a new capture thread. The thread
 * runs native_capture_thread, then native_capture_worker, then run_capture_session; the
 * transport's closed flag is the session's stop check, and its sink writes each frame into the
 * slot. The video worker pulls frames out through SlotSource::take, which turns slot entries into
 * NativeVideoFrame values. Every way out of the worker closes the slot, so a waiting take sees it
 * closed, and SlotSource::finish closes it as well before joining the thread.
 */
#include "desktop/src/win_capture/native_capture.hpp"

#include <system_error>
#include <thread>
#include <utility>

#include "common/thread.hpp"
#include "desktop/src/native_webrtc/setup.hpp"
#include "desktop/src/screen_capture/share_sources.hpp"

namespace zarvel::win_capture {

namespace {

namespace nw = native_webrtc;

// The video worker's view of the slot and the thread behind it.
class SlotSource final : public nw::NativeVideoSource {
public:
    explicit SlotSource(std::shared_ptr<NativeVideoFrameSlot> slot) : slot_(std::move(slot)) {}
    ~SlotSource() override { finish(); }

    void start(std::thread thread) { thread_ = std::move(thread); }

    Result<Take> take(const std::atomic<bool>& transport_closed, std::chrono::milliseconds wait) override {
        auto taken = take_native_video_frame(*slot_, transport_closed, wait);
        if (!taken) return fail(std::move(taken.error()));
        Take out;
        if (taken->entry) {
            const CapturedFrame& f = taken->entry->frame;
            nw::NativeVideoFrame frame;
            // The image points into the buffer's bytes without copying. frame.texture keeps that
            // same buffer referenced, and the ring does not write a held buffer, so the view stays
            // valid while the frame lives. A null texture leaves the image at its default.
            if (f.texture)
                frame.image = {f.texture->bgra.data(), f.texture->width, f.texture->height,
                               f.texture->stride};
            frame.texture = f.texture;
            frame.copy_ms = f.copy_ms;
            frame.captured_at_ms = f.captured_at_ms;
            frame.sequence = f.sequence;
            frame.blank = taken->entry->blank;
            out.frame = std::move(frame);
        }
        // An entry taken together with the close is delivered first, with closed reported as
        // false. The next take finds the slot empty and closed and reports closed then.
        out.closed = taken->closed && !out.frame;
        return out;
    }

    // Closing first wakes a take blocked on the slot. The join then waits for the capture thread,
    // which ends only once its session stops on the transport's closed flag or fails. The
    // destructor calls this again and finds the thread already joined.
    void finish() override {
        close_native_video_frame_slot(*slot_);
        if (thread_.joinable()) thread_.join();
    }

private:
    std::shared_ptr<NativeVideoFrameSlot> slot_;
    std::thread thread_;
};

}  // namespace

void write_native_capture_frame(nw::NativeRtcTransport& transport, NativeVideoFrameSlot& slot,
                                CapturedFrame frame) {
    if (transport.closed.load()) return;  // the frame's texture goes with it
    auto written = write_native_video_frame(slot, NativeVideoFrameEntry{std::move(frame), false});
    if (!written) {
        nw::record_native_transport_error(transport,
                                          "Unable to write Windows native capture frame: " + written.error());
        return;
    }
    // True means the previous entry was replaced before the video worker took it.
    if (*written) nw::record_native_video_drop(transport, std::nullopt);
}

void native_capture_worker(const nw::TransportPtr& transport,
                           const std::shared_ptr<NativeVideoFrameSlot>& slot,
                           std::optional<CaptureDevice> device) {
    nw::NativeRtcTransport& t = *transport;
    if (!device) {
        nw::record_native_transport_error(t, "D3D11 device creation failed");
        close_native_video_frame_slot(*slot);
        return;
    }
    Status result;
    // A missing or empty source id or kind fails before any session starts, and it is recorded
    // below like a session failure.
    if (!t.source_id || !t.kind || t.source_id->empty() || t.kind->empty()) {
        result = fail("Missing share source for Windows native capture");
    } else {
        result = run_capture_session(
            CaptureSource{*t.source_id, *t.kind, t.frame_rate}, std::move(*device),
            [transport] { return transport->closed.load(); },
            [transport, slot](CapturedFrame frame) {
                write_native_capture_frame(*transport, *slot, std::move(frame));
            });
    }
    // Failures after the transport has closed are not recorded, so a session that ends during
    // shutdown adds no error.
    if (!result && !t.closed.load())
        nw::record_native_transport_error(t, "Windows native capture unavailable: " + result.error());
    close_native_video_frame_slot(*slot);
}

void native_capture_thread(nw::TransportPtr transport, std::shared_ptr<NativeVideoFrameSlot> slot,
                           std::optional<CaptureDevice> device) {
    try {
        native_capture_worker(transport, slot, std::move(device));
    } catch (...) {
        nw::record_native_transport_error(*transport, "Native video capture worker panicked");
        close_native_video_frame_slot(*slot);
    }
}

std::unique_ptr<nw::NativeVideoSource> start_native_capture(nw::TransportPtr transport) {
    auto slot = std::make_shared<NativeVideoFrameSlot>();
    auto source = std::make_unique<SlotSource>(slot);
    std::optional<CaptureDevice> device;
    // A failed device leaves `device` empty; the worker then records the error and closes the
    // slot.
    if (auto made = create_capture_device())
        device = std::move(*made);  // its failure is the worker's to report
    const std::string name = "zarvel-rtc-capture-" + transport->transport_id;
    try {
        source->start(
            std::thread([transport = std::move(transport), slot, device = std::move(device), name]() mutable {
                set_current_thread_name(name);
                native_capture_thread(std::move(transport), std::move(slot), std::move(device));
            }));
    } catch (const std::system_error&) {
        // No capture thread: the slot stays empty and the video worker idles until the transport closes.
    }
    return source;
}

// Only the parser's error is used; the parsed selection itself is discarded.
Status check_native_share_source(const std::string& source_id, const std::string& kind) {
    auto selected = screen_capture::parse_share_source_id(source_id, kind);
    if (!selected) return fail(std::move(selected.error()));
    return {};
}

void install_native_capture() {
    nw::set_native_video_source_starter(&start_native_capture);
    nw::set_share_source_check(&check_native_share_source);
}

}  // namespace zarvel::win_capture
