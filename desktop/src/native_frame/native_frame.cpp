#include "desktop/src/native_frame/native_frame.hpp"

#include <cmath>
#include <limits>
#include <memory>
#include <utility>

namespace zarvel::native_frame {

std::int32_t trunc_i32(double v) {
    if (std::isnan(v)) return 0;
    v = std::trunc(v);
    if (v <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (v >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(v);
}

namespace {

// The one-shot channel from the main-thread closure back to the command: answers exactly once, and
// with the closed-channel sentence when the closure is dropped without running.
class OneShot {
public:
    explicit OneShot(std::function<void(Status)> done) : done_(std::move(done)) {}
    OneShot(const OneShot&) = delete;
    OneShot& operator=(const OneShot&) = delete;
    ~OneShot() {
        if (done_) done_(fail(kFrameRequestDropped));
    }
    void send(Status outcome) {
        if (auto done = std::exchange(done_, {})) done(std::move(outcome));
    }

private:
    std::function<void(Status)> done_;
};

}  // namespace

void install_app_frame(const std::string& label, FrameOps ops, std::function<void(Status)> done) {
    if (label != kMainWindow) return done(fail(kNotMainFrame));
    auto handle = ops.native_handle();
    if (!handle) return done(fail(handle.error()));

    auto channel = std::make_shared<OneShot>(std::move(done));
    // The command's continuation: after a successful installation the decorations go off.
    auto shared_ops = std::make_shared<FrameOps>(std::move(ops));
    auto work = [channel, shared_ops, h = *handle]() mutable {
        auto installed = shared_ops->install_frame(h);
        if (!installed) {
            channel->send(fail(installed.error()));
            return;
        }
        channel->send(shared_ops->set_decorations(false));
    };
    auto posted = shared_ops->post_to_main(std::move(work));
    // A refusal is answered here, with the poster's text (the channel is still held above).
    if (!posted) channel->send(fail(posted.error()));
}

bool client_fills_window(bool has_frame_styles, const Rect& proposed, const std::optional<Rect>& monitor) {
    if (has_frame_styles || !monitor) return false;
    return proposed.x == monitor->x && proposed.y == monitor->y &&
           static_cast<std::int64_t>(proposed.x) + proposed.width ==
               static_cast<std::int64_t>(monitor->x) + monitor->width &&
           static_cast<std::int64_t>(proposed.y) + proposed.height ==
               static_cast<std::int64_t>(monitor->y) + monitor->height;
}

PopoutSlot& saved_popout_geometry() {
    static PopoutSlot slot;
    return slot;
}

PhysicalPosition popout_position(const Monitor& m) {
    const std::int64_t right = static_cast<std::int64_t>(m.bounds.x) + m.bounds.width;
    const std::int64_t x = right - trunc_i32(396.0 * m.scale);
    const std::int64_t y = static_cast<std::int64_t>(m.bounds.y) + trunc_i32(48.0 * m.scale);
    return {trunc_i32(static_cast<double>(x)), trunc_i32(static_cast<double>(y))};
}

namespace {

Status enter_popout(const WindowOps& ops, std::optional<PopoutGeometry>& slot) {
    if (!slot) {
        auto maximized = ops.is_maximized();
        const bool was_maximized = maximized && *maximized;
        if (was_maximized) {
            if (auto s = ops.unmaximize(); !s) return s;
        }
        auto size = ops.inner_size();
        if (!size) return fail(size.error());
        auto position = ops.outer_position();
        if (!position) return fail(position.error());
        slot = PopoutGeometry{*size, *position, was_maximized};
    }
    if (auto s = ops.set_min_size_logical(kPopoutMinWidth, kPopoutMinHeight); !s) return s;
    if (auto s = ops.set_size_logical(kPopoutWidth, kPopoutHeight); !s) return s;
    auto monitor = ops.current_monitor();
    if (!monitor) return fail(monitor.error());
    if (*monitor) {
        const auto at = popout_position(**monitor);
        if (auto s = ops.set_position_physical(at.x, at.y); !s) return s;
    }
    return ops.set_always_on_top(true);
}

Status leave_popout(const WindowOps& ops, std::optional<PopoutGeometry>& slot) {
    if (auto s = ops.set_always_on_top(false); !s) return s;
    if (auto s = ops.set_min_size_logical(kNormalMinWidth, kNormalMinHeight); !s) return s;
    // Emptied before the restore, so that a restore failing midway leaves nothing behind.
    auto saved = std::exchange(slot, std::nullopt);
    if (!saved) return {};
    if (auto s = ops.set_size_physical(saved->inner_size.width, saved->inner_size.height); !s) return s;
    if (auto s = ops.set_position_physical(saved->outer_position.x, saved->outer_position.y); !s) return s;
    if (saved->was_maximized) return ops.maximize();
    return {};
}

}  // namespace

Status voice_popout(const std::string& label, bool enter, const WindowOps& ops, PopoutSlot& slot) {
    if (label != kMainWindow) return fail(kNotMainPopout);
    // The operations may dispatch the main loop while they wait for the window manager, and a call
    // that arrives meanwhile runs nested on this same thread: it cannot wait for the lock this thread
    // holds, so it is refused as busy instead of deadlocking.
    thread_local const PopoutSlot* held_here = nullptr;
    if (held_here == &slot) return fail(kPopoutBusy);
    auto guard = slot.lock();
    if (!guard) return fail(kPopoutBusy);
    struct Holding {
        const PopoutSlot* previous;
        explicit Holding(const PopoutSlot* slot) : previous(std::exchange(held_here, slot)) {}
        ~Holding() { held_here = previous; }
    } holding(&slot);
    return enter ? enter_popout(ops, **guard) : leave_popout(ops, **guard);
}

}  // namespace zarvel::native_frame
