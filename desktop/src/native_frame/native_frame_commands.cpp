// The frame and pop-out rows of the command table.
#include <memory>

#include "desktop/src/commands/registry.hpp"
#include "desktop/src/native_frame/gtk_window_ops.hpp"
#include "desktop/src/native_frame/native_frame.hpp"
#include "shell/app.hpp"

namespace zarvel::commands {

namespace {

// The frame's operations on the window `label` of app. Called on the main thread.
native_frame::FrameOps frame_ops(shell::App& app, std::string label) {
    native_frame::FrameOps ops;
    ops.native_handle = [&app, label] { return native_frame::find_native_window(app, label); };
    ops.post_to_main = [&app](std::function<void()> work) -> Status {
        app.post(std::move(work));
        return {};
    };
    ops.install_frame = &native_frame::install_gtk_frame;
    ops.set_decorations = [&app, label](bool on) -> Status {
        auto h = native_frame::find_native_window(app, label);
        if (!h) return fail(h.error());
        return native_frame::set_gtk_decorations(*h, on);
    };
    return ops;
}

}  // namespace

void bind_native_frame_commands(Binder& b) {
    // A task: the native window is looked up and changed on the main thread, and the reply follows
    // from there; no runtime thread waits.
    b.bind<"zarvel_app_frame">([](Reply<void> reply, Window window) {
        if (!window.app) return reply.fail("The window has no native handle");
        shell::App& app = *window.app;
        app.post([&app, label = window.label, reply] {
            native_frame::install_app_frame(label, frame_ops(app, label),
                                            [reply](Status s) { reply(std::move(s)); });
        });
    });

    // On the main thread, inside the dispatcher.
    b.bind<"zarvel_voice_popout">([](Window window, bool enter) -> Status {
        if (window.label != native_frame::kMainWindow) return fail(native_frame::kNotMainPopout);
        if (!window.app) return fail("The window has no native handle");
        auto h = native_frame::find_native_window(*window.app, window.label);
        if (!h) return fail(h.error());
        return native_frame::voice_popout(window.label, enter, native_frame::gtk_window_ops(*h),
                                          native_frame::saved_popout_geometry());
    });
}

}  // namespace zarvel::commands
