#pragma once
// What each backend fills in: making windows and acting on them. Everything else (the loop, the
// bridge protocol, events, hooks, state) is common code in app.cpp. Main thread only.
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/script_queue.hpp"

namespace zarvel::shell {

class NativeWindow {
public:
    virtual ~NativeWindow() = default;
    virtual Status show() = 0;
    virtual Status hide() = 0;
    virtual Status unminimize() = 0;
    virtual Status minimize() = 0;
    virtual Status focus() = 0;
    virtual Status set_web_view_visible(bool visible) = 0;
    virtual Status navigate(const std::string& url) = 0;
    // Runs a script in the top frame of the page; done (may be empty) gets the value as JSON text.
    virtual void eval(const std::string& script, std::function<void(Result<std::string>)> done) = 0;
    // Hands an event script to the page's listeners; `handed_on` (may be empty) runs once the page has
    // run it, or it was given up. A backend that bounds what it sends may drop an event that has no
    // `handed_on` (shell/script_queue.hpp).
    virtual void send_event(const std::string& script, std::function<void()> handed_on) {
        eval(script, {});
        if (handed_on) handed_on();
    }
    // What the window's script queue holds now and has dropped (nothing for a backend without one).
    virtual std::optional<ScriptQueueStats> script_stats() const { return std::nullopt; }
    // Whether the window's page has been asked to load (a hidden window loads it when first shown
    // or when a script is first run in it). Events are not handed to a page that is not there yet.
    virtual bool page_started() const { return true; }
    // The URL of the page shown now.
    virtual std::string page_url() const = 0;
    virtual WindowInfo info() const = 0;
    // The toolkit's window (GtkWindow*), or nullptr for a backend without one.
    virtual void* native_handle() const = 0;
    // Destroys the native window (no close request). The backend calls App::window_destroyed.
    virtual void destroy() = 0;
};

class Backend {
public:
    virtual ~Backend() = default;
    // The build step (the GTK backend opens the display and sets up the web context here).
    virtual Status init(App& app) = 0;
    virtual Result<std::unique_ptr<NativeWindow>> create_window(App& app, const WindowDefinition& def) = 0;
};

std::unique_ptr<Backend> make_gtk_backend();
std::unique_ptr<Backend> make_headless_backend();

// The page side of the bridge (page_script.cpp) with the per-start token filled in.
std::string make_page_script(const std::string& token);
// The script that hands one event to the page's listeners.
std::string make_event_script(const std::string& event, const json::Json& payload);

}  // namespace zarvel::shell
