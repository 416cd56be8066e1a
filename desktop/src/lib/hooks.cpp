// The application hooks of zarvel-desktop.
#include <glib.h>

#include <memory>
#include <optional>
#include <span>
#include <thread>
#include <utility>

#include "common/log.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/clips/clip_control.hpp"
#include "desktop/src/clips/clip_media.hpp"
#include "desktop/src/desktop_tray/desktop_state.hpp"
#include "desktop/src/desktop_tray/tray_icon.hpp"
#include "desktop/src/lib/generations.hpp"
#include "desktop/src/lib/lib.hpp"
#include "desktop/src/lib/tray_state.hpp"

namespace zarvel::lib {

void show_main_window(shell::App& app) {
    if (!app.has_window(kMainWindow)) return;
    // On the main thread each step acts at once; elsewhere each is posted, and they run in order.
    (void)app.unminimize_window(kMainWindow);
    (void)app.show_window(kMainWindow);
    (void)app.set_web_view_visible(kMainWindow, true);
    (void)app.focus_window(kMainWindow);
}

void on_main_window_event(shell::App& app, const std::string& label, shell::WindowEvent& event) {
    if (label != kMainWindow) return;
    if (event.kind != shell::WindowEventKind::close_requested) return;
    event.prevent_close();
    (void)app.hide_window(kMainWindow);
}

void on_second_instance(shell::App& app, std::vector<std::string>, std::string) { show_main_window(app); }

namespace {

// A clip response's streamed body, read by the web view as it needs it.
class ClipBody final : public shell::SchemeBodyStream {
public:
    explicit ClipBody(std::shared_ptr<clips::ClipBodyStream> stream) : stream_(std::move(stream)) {}
    std::uint64_t length() const override { return stream_->length(); }
    Result<std::size_t> read(std::span<char> out) override { return stream_->read(out); }

private:
    std::shared_ptr<clips::ClipBodyStream> stream_;
};

shell::SchemeResponse to_scheme_response(clips::ClipResponse response) {
    shell::SchemeResponse out;
    out.status = response.status;
    for (auto& [name, value] : response.headers) out.headers.push_back({std::move(name), std::move(value)});
    if (response.stream)
        out.stream = std::make_shared<ClipBody>(std::move(response.stream));
    else
        out.body.assign(response.body.begin(), response.body.end());
    return out;
}

}  // namespace

void spawn_clip_request_thread(shell::SchemeRequest request, shell::SchemeResponder responder) {
    clips::ClipRequest clip;
    clip.method = std::move(request.method);
    clip.uri = std::move(request.uri);
    for (auto& h : request.headers) clip.headers.emplace_back(std::move(h.name), std::move(h.value));
    clip.body.assign(request.body.begin(), request.body.end());
    // The clips area starts the detached thread (serve_clip_media on it) and answers exactly once.
    clips::spawn_clip_request_thread(std::move(clip), [responder](clips::ClipResponse response) {
        responder.respond(to_scheme_response(std::move(response)));
    });
}

void stop_clip_engine_on_exit() {
    // Takes the engine out of the clip state under its lock and stops it; a long recording that runs
    // is finished and saved first. Nothing when the lock is poisoned.
    clips::stop_clips_on_exit();
}

void app_exit_hook(shell::App&, const shell::RunEvent& event) {
    if (event.kind != shell::RunEventKind::exit_requested) return;
    ptt_poller_generation.fetch_add(1);
    toggle_keys_poller_generation.fetch_add(1);
    clip_keys_poller_generation.fetch_add(1);
    stop_clip_engine_on_exit();
}

namespace {

// What the set-up leaves until main's page has loaded: the hidden tray panel window and the tray icon
// (with its own session-bus connection). Kept in the managed state, so that a pending source goes
// with the App.
struct LateSetup {
    std::span<const std::uint8_t> icon;  // the constant window icon
    bool done = false;
    guint idle = 0;
    guint fallback = 0;
    ~LateSetup() {
        if (idle) g_source_remove(idle);
        if (fallback) g_source_remove(fallback);
    }
};

// Should main's page never finish loading (its web process failed), the tray still comes.
constexpr guint kLateSetupFallbackSeconds = 5;

gboolean run_late_setup_idle(gpointer data) {
    auto& app = *static_cast<shell::App*>(data);
    if (auto late = app.state<LateSetup>()) late->idle = 0;
    finish_setup(app);
    return G_SOURCE_REMOVE;
}

gboolean run_late_setup_fallback(gpointer data) {
    auto& app = *static_cast<shell::App*>(data);
    if (auto late = app.state<LateSetup>()) late->fallback = 0;
    finish_setup(app);
    return G_SOURCE_REMOVE;
}

}  // namespace

Status setup(shell::App& app, const config::AppContext& context) {
    if (context.default_window_icon.empty()) return fail("The configuration holds no default window icon");
    app.manage(std::make_shared<TrayState>());
    app.manage(std::make_shared<desktop_tray::ShowMainHook>(desktop_tray::ShowMainHook{&show_main_window}));
    auto late = std::make_shared<LateSetup>();
    late->icon = context.default_window_icon;
    if (!app.manage(late)) return {};
    if (app.backend_kind() == shell::BackendKind::gtk)
        late->fallback = g_timeout_add_seconds(kLateSetupFallbackSeconds, &run_late_setup_fallback, &app);
    return {};
}

void on_main_page_load(shell::App& app, const std::string&, const std::string&) {
    auto late = app.state<LateSetup>();
    if (!late || late->done || late->idle) return;
    // Behind the redraws of the loaded page.
    late->idle = g_idle_add_full(G_PRIORITY_LOW, &run_late_setup_idle, &app, nullptr);
}

void finish_setup(shell::App& app) {
    auto late = app.state<LateSetup>();
    if (!late || late->done) return;
    late->done = true;
    for (guint* source : {&late->idle, &late->fallback})
        if (*source) g_source_remove(std::exchange(*source, 0));
    auto failed = [&app](const std::string& why) {
        diag("shell", "set-up failed: " + why);
        app.exit(101);
    };

    shell::WindowDefinition panel;
    panel.label = kTrayPanelWindow;
    panel.url = "tray.html";
    panel.title = "Zarvel quick menu";
    panel.size = {344, 388};
    panel.visible = false;
    // Its page and web process wait until it is first shown: nothing but the main window on the way
    // to the first paint.
    panel.load_when_shown = true;
    panel.transparent = true;
    panel.background = {0, 0, 0, 0};
    panel.on_page_load = desktop_tray::on_tray_panel_page_load;
    if (auto made = app.create_window(std::move(panel)); !made) return failed(made.error());
    if (auto icon = desktop_tray::create_tray_icon(app, late->icon, &show_main_window); !icon)
        return failed(icon.error());
    // A state the main window pushed meanwhile shows on the new icon.
    if (auto tray = app.state<TrayState>()) {
        std::optional<DesktopState> now;
        if (auto guard = tray->state.lock()) now = **guard;
        if (now && desktop_tray::tray_changed(desktop_tray::default_desktop_state(), *now))
            desktop_tray::redraw_tray_icon(app, *now);
    }
}

}  // namespace zarvel::lib
