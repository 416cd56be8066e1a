#pragma once
// The web-view application shell: one event loop on the main thread, windows by label (each with one
// web view), custom URI schemes, the page→native command bridge (invoke.hpp), native→page events,
// managed state, plug-ins and the application hooks.
//
// Two backends share everything here: the GTK one (GTK 3 + WebKitGTK, X11) and a headless one that
// keeps windows as plain records and reports events to an observer, for the command harness and for
// tests that have no display.
//
// Threads: the thread that builds the application is its main thread. Hooks, the invoke handler and
// scheme handlers are called there. Functions marked "any thread" post their work to the main thread
// when called elsewhere; the posted work runs in the order it was posted.
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "shell/invoke.hpp"
#include "shell/resources.hpp"
#include "shell/scheme.hpp"
#include "shell/script_queue.hpp"

namespace zarvel::shell {

// The scheme of the program's own pages: "zarvel://localhost/<path>".
inline constexpr const char* kPageScheme = "zarvel";

struct Size {
    int width = 0;
    int height = 0;
};

struct Rgba {
    std::uint8_t r = 255, g = 255, b = 255, a = 255;
};

class App;

struct WindowDefinition {
    std::string label;
    // A page path of the program's own origin ("index.html", "/tray.html") or a whole URL.
    std::string url = "index.html";
    std::string title;
    Size size{800, 600};
    std::optional<Size> min_size;
    std::optional<Size> max_size;
    bool visible = true;
    // A hidden window whose page (and web process) waits until the window is first shown or a script
    // is first run in it; events sent to it before then are dropped.
    bool load_when_shown = false;
    bool focused = true;
    bool resizable = true;
    bool decorations = true;
    bool transparent = false;
    bool always_on_top = false;
    bool skip_taskbar = false;
    Rgba background{};
    // Called on the main thread each time the window's page has finished loading.
    std::function<void(App&, const std::string& label, const std::string& url)> on_page_load;
    // Called on the main thread before the window's web view goes to a page (the first one, links,
    // redirects, the page's frames and pages asked for with navigate()); false keeps the web view
    // where it is. A request to open a new window never opens one. Empty: every page may load.
    std::function<bool(App&, const std::string& label, const std::string& url)> on_navigation;
};

// The URL a definition's page resolves to ("index.html" → "zarvel://localhost/index.html").
std::string resolve_page_url(const std::string& url);

enum class WindowEventKind { close_requested, destroyed, focused, unfocused };

struct WindowEvent {
    WindowEventKind kind;
    // Only for close_requested: the window stays open.
    void prevent_close() { close_prevented = true; }
    bool close_prevented = false;
};

enum class RunEventKind {
    ready,           // the configured windows exist and the set-up hook ran
    exit_requested,  // exit() was asked for; the loop still runs
    exit,            // the loop has ended
};

struct RunEvent {
    RunEventKind kind;
    int exit_code = 0;
};

using SetupHook = std::function<Status(App&)>;
using WindowEventHook = std::function<void(App&, const std::string& label, WindowEvent&)>;
using RunEventHook = std::function<void(App&, const RunEvent&)>;
// Sees every event sent to pages (target nothing = every window).
using EventObserver = std::function<void(const std::string& event, const std::optional<std::string>& target,
                                         const json::Json& payload)>;

// A shell operation a page may call by its key "<facility>|<operation>" (e.g. "window|inner_size"):
// it gets the call after the access gate let it through and answers through its responder exactly
// once. Main thread.
using OperationHandler = std::function<void(InvokeCall& call)>;
// Decides every call from a page (and from the harness) before it goes anywhere: an operation key
// or one of the program's commands. A failure is the refusal sentence the page gets. Main thread.
using AccessGate = std::function<Status(const InvokeCall& call)>;
// Turns a bridge message into a call: protocol::parse_message when none is installed; the program
// may install one that accepts only sealed calls. Main thread.
using MessageOpener = std::function<std::variant<protocol::ParsedMessage, InvokeError>(
    const std::string& json_text, std::optional<Bytes> raw_body)>;

// A named plug-in of the shell, initialised at build time in registration order.
struct Plugin {
    std::string name;
    json::Json config = json::Json::object();
    std::function<Status(App&)> init;  // may be empty
};

enum class BackendKind { gtk, headless };

struct AppSettings {
    std::string identifier;  // e.g. "com.example.app"; keys the single-instance facility
    std::string product_name;
    std::string version;
    std::vector<WindowDefinition> windows;  // created when the loop is ready, in this order
    // Serves the program's own pages (scheme kPageScheme).
    SchemeHandler pages;
};

// What a window looks like right now (main thread).
struct WindowInfo {
    std::string label;
    std::string url;  // the page the web view shows (or was last asked to load)
    std::string title;
    bool visible = false;
    bool web_view_visible = false;
    bool minimized = false;
    bool focused = false;
};

class Backend;
class NativeWindow;

class App {
public:
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    const AppSettings& settings() const { return settings_; }
    const std::string& identifier() const { return settings_.identifier; }
    BackendKind backend_kind() const { return kind_; }
    // Names of the plug-ins in their registration order.
    std::vector<std::string> plugin_names() const;
    const json::Json* plugin_config(const std::string& name) const;

    // Runs the loop until exit; returns the exit code. Hands every run event to hook.
    int run(RunEventHook hook);
    // Any thread: ends the loop with this code (exit_requested first, then exit).
    void exit(int code);

    // Any thread. Work runs on the main thread in posting order.
    void post(std::function<void()> work);
    bool on_main_thread() const;

    // --- windows (labels compared as exact text) ---
    // Main thread. Fails when the label exists or the window cannot be made.
    Status create_window(WindowDefinition definition);
    // Any thread.
    bool has_window(const std::string& label) const;
    std::vector<std::string> window_labels() const;
    // Main thread.
    std::optional<WindowInfo> window_info(const std::string& label) const;
    // Window operations. On the main thread they act now and report the outcome; from another
    // thread they are posted (and report success for the posting). A missing label fails with
    // "There is no window labelled \"…\"".
    Status show_window(const std::string& label);
    Status hide_window(const std::string& label);
    Status unminimize_window(const std::string& label);
    Status minimize_window(const std::string& label);
    Status focus_window(const std::string& label);
    Status set_web_view_visible(const std::string& label, bool visible);
    // A close request, as if the user had closed the window: the window-event hook may prevent it.
    Status close_window(const std::string& label);
    // Loads a page (resolve_page_url) in the window's web view.
    Status navigate(const std::string& label, const std::string& url);
    // Evaluates a script in the window's page; the result (JSON text of the value) or the error
    // reaches done on the main thread. done may be empty.
    Status eval(const std::string& label, const std::string& script,
                std::function<void(Result<std::string>)> done = {});

    // --- events to pages (any thread) ---
    void emit(const std::string& event, const json::Json& payload);
    // The same; `handed_on` then runs on the main thread once every page the event went to has run it,
    // so that an emitter can bound how many of its events wait for the main thread and the pages. Such
    // an event is never dropped; events without one may be while a page is behind (script_queue.hpp).
    void emit(const std::string& event, const json::Json& payload, std::function<void()> handed_on);
    void emit_to(const std::string& label, const std::string& event, const json::Json& payload);
    void set_event_observer(EventObserver observer);
    // Main thread. What the window's script queue holds and has dropped; nothing without such a window
    // or on the headless backend.
    std::optional<ScriptQueueStats> script_stats(const std::string& label) const;

    // --- managed state: one value per type, set once (any thread) ---
    template <class T>
    bool manage(std::shared_ptr<T> value) {
        std::lock_guard lock(state_mutex_);
        return managed_.emplace(std::type_index(typeid(T)), std::shared_ptr<void>(std::move(value))).second;
    }
    // Nothing until manage<T> was called.
    template <class T>
    std::shared_ptr<T> state() const {
        std::lock_guard lock(state_mutex_);
        auto it = managed_.find(std::type_index(typeid(T)));
        if (it == managed_.end()) return nullptr;
        return std::static_pointer_cast<T>(it->second);
    }

    // --- the command bridge ---
    // Main thread. Takes one message posted by a page (see invoke.hpp for its form) from the window
    // `label`, whose page is at `page_url`, and answers through sink exactly once.
    // `token` is the message's bridge token; a message without the right one is refused.
    // `body_base64` is the raw body in standard base64, when the page sent one.
    void receive_message(const std::string& label, const std::string& page_url, const std::string& token,
                         const std::string& message_json, std::optional<std::string> body_base64,
                         InvokeResponder::Sink sink);
    // Main thread. A call as the headless harness makes it: as if the own page of window `label`
    // had invoked `command`.
    void invoke(const std::string& label, const std::string& command, InvokePayload payload,
                InvokeResponder::Sink sink);

    // The page-side script injected into every own page (exposes window.__ZARVEL__).
    const std::string& page_script() const { return page_script_; }
    // The per-start token that the page script sends with each message.
    const std::string& bridge_token() const { return bridge_token_; }

    // The asynchronous schemes registered at build time (besides kPageScheme).
    std::vector<std::string> scheme_names() const;

    // --- shell operations ---
    // Main thread, before run(): adds an operation under its key; fails when the key is taken or is
    // not of the form "<facility>|<operation>".
    Status register_operation(std::string key, OperationHandler handler);
    bool has_operation(const std::string& key) const;
    // The objects pages hold by number (menus, tray icons, images); "resources|close" drops one.
    ResourceTable& resources() { return resources_; }
    // Main thread. The toolkit's window (a GtkWindow*) that shows `label`; nullptr when there is none
    // (no such window, or the headless backend).
    void* native_window_handle(const std::string& label) const;
    // The scripts injected into own pages before the bridge script, in order.
    const std::vector<std::string>& extra_page_scripts() const { return extra_scripts_; }

    // Called by the backends (main thread).
    void dispatch_window_event(const std::string& label, WindowEvent& event);
    void handle_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder);
    void window_destroyed(const std::string& label);
    void page_loaded(const std::string& label, const std::string& url);
    // Whether the window's navigation hook lets it go to url (true when it has none).
    bool navigation_allowed(const std::string& label, const std::string& url);
    // A page of window `label` asked for a new window or tab showing url (a link with a target of
    // its own, a middle or Ctrl/Shift click on a link, window.open). No window is ever made: the
    // new-window handler decides what becomes of the link.
    void new_window_requested(const std::string& label, const std::string& url);

    // Main thread, before run() (a plug-in's init): who takes the pages' new-window requests.
    using NewWindowHandler = std::function<void(App&, const std::string& label, const std::string& url)>;
    void set_new_window_handler(NewWindowHandler handler);

private:
    friend class AppBuilder;
    App(AppSettings settings, BackendKind kind);

    struct Loop;
    template <class Op>
    Status window_op(const std::string& label, Op op);
    void run_event(const RunEvent& event);
    void start_ready();
    void route_call(InvokeCall& call);

    AppSettings settings_;
    BackendKind kind_;
    std::unique_ptr<Backend> backend_;
    std::unique_ptr<Loop> loop_;
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    WindowEventHook window_hook_;
    RunEventHook run_hook_;
    InvokeHandler invoke_handler_;
    AccessGate access_gate_;
    MessageOpener message_opener_;
    std::unordered_map<std::string, OperationHandler> operations_;
    ResourceTable resources_;
    std::vector<std::string> extra_scripts_;
    std::unordered_map<std::string, SchemeHandler> schemes_;
    std::string page_script_;
    std::string bridge_token_;

    mutable std::mutex windows_mutex_;
    std::vector<std::string> window_labels_;  // creation order
    // The records are touched on the main thread only; the map is guarded for look-ups elsewhere.
    std::unordered_map<std::string, std::unique_ptr<NativeWindow>> natives_;
    std::unordered_map<std::string, std::function<void(App&, const std::string&, const std::string&)>>
        page_hooks_;
    std::unordered_map<std::string, std::function<bool(App&, const std::string&, const std::string&)>>
        navigation_hooks_;

    NewWindowHandler new_window_handler_;

    mutable std::mutex observer_mutex_;
    EventObserver observer_;

    mutable std::mutex state_mutex_;
    std::unordered_map<std::type_index, std::shared_ptr<void>> managed_;
};

class AppBuilder {
public:
    AppBuilder& plugin(Plugin plugin);
    AppBuilder& setup(SetupHook hook);
    AppBuilder& on_window_event(WindowEventHook hook);
    // An asynchronous scheme for every web view: the handler may answer later from any thread.
    AppBuilder& register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler);
    AppBuilder& invoke_handler(InvokeHandler handler);
    AppBuilder& access_gate(AccessGate gate);
    AppBuilder& message_opener(MessageOpener opener);
    // A script injected at document start into the top frame of every own page, before the bridge.
    AppBuilder& page_script(std::string script);

    // Prepares the application: initialises the plug-ins in order, then the backend (the GTK one
    // opens the display). No window exists yet and nothing runs.
    Result<std::unique_ptr<App>> build(AppSettings settings, BackendKind kind = BackendKind::gtk);

private:
    std::vector<Plugin> plugins_;
    SetupHook setup_;
    WindowEventHook window_hook_;
    InvokeHandler invoke_handler_;
    AccessGate access_gate_;
    MessageOpener message_opener_;
    std::vector<std::string> extra_scripts_;
    std::vector<std::pair<std::string, SchemeHandler>> schemes_;
};

}  // namespace zarvel::shell
