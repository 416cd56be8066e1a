/*
 * Builds and runs the web-view application shell. AppBuilder::build moves its hooks, schemes and
 * plug-ins into an App, initialises the plug-ins, the backend and the core facilities, in that
 * order. run() then drives GLib's default main loop: work posted from any thread waits in a FIFO
 * that a single idle source drains in posting order. The first posted step, start_ready, creates
 * the configured windows and runs the set-up hook. Windows live in label-keyed maps guarded by
 * windows_mutex_. Page messages pass the token and origin checks, the message opener and the
 * access gate, and then reach either a registered operation or the invoke handler. Events reach
 * only the program's own pages, as dispatch scripts.
 */
#include "shell/app.hpp"

#include <glib-unix.h>
#include <glib.h>

#include <atomic>
#include <csignal>
#include <deque>
#include <exception>
#include <thread>
#include <utility>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "common/uuid.hpp"
#include "shell/backend.hpp"
#include "shell/facilities.hpp"

namespace zarvel::shell {

namespace {

// The exact sentence that window_op returns for an unknown label.
std::string no_window(const std::string& label) {
    return "There is no window labelled \"" + label + "\"";
}

}  // namespace

// Anything containing "://" counts as a whole URL and is returned untouched. Otherwise leading
// slashes are stripped, so "/tray.html", "//tray.html" and "tray.html" all give kOwnPageOrigin +
// "/tray.html". An empty url gives the origin followed by "/".
std::string resolve_page_url(const std::string& url) {
    if (url.find("://") != std::string::npos) return url;
    std::string path = url;
    while (!path.empty() && path.front() == '/') path.erase(path.begin());
    return std::string(kOwnPageOrigin) + "/" + path;
}

// The statement calls __dispatch only when window.__ZARVEL__ exists, so a page without the bridge
// script ignores it instead of throwing.
std::string make_event_script(const std::string& event, const json::Json& payload) {
    // ensure_ascii keeps U+2028/U+2029 and anything else unusual out of the script text.
    auto text = [](const json::Json& v) {
        // This is a compact dump (indent -1) with ensure_ascii on. Invalid UTF-8 in a string is
        // replaced rather than raising an exception.
        return v.dump(-1, ' ', true, json::Json::error_handler_t::replace);
    };
    return "window.__ZARVEL__&&window.__ZARVEL__.__dispatch(" + text(event) + "," + text(payload) + ");";
}

// The event loop: GLib's default main context, plus a FIFO of posted work drained from one idle
// source at a time so that posted work runs exactly in posting order.
struct App::Loop {
    // This is captured when the App constructor makes the Loop, so the main thread is the thread
    // that calls AppBuilder::build.
    std::thread::id main_thread = std::this_thread::get_id();
    GMainLoop* loop = nullptr;
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    // The id of the pending drain source, or 0 when none is pending. post adds a source only while
    // this is 0, so at most one drain is ever scheduled.
    guint idle = 0;
    // Written by the first exit request, or set to 101 by a failed start. Once quitting is true,
    // later requests leave the code alone.
    int exit_code = 0;
    bool quitting = false;
    // Set once g_main_loop_run has returned. Exit work posted afterwards then does nothing.
    bool ended = false;

    // The whole queue is swapped out and idle is reset under the lock, and the work then runs
    // without the lock. Work that posts more lands in a fresh queue with a new idle source, after
    // the current batch, which keeps posting order. One failing item is logged and the rest still
    // run.
    static gboolean drain(gpointer data) {
        auto* self = static_cast<Loop*>(data);
        std::deque<std::function<void()>> work;
        {
            std::lock_guard lock(self->mutex);
            work.swap(self->queue);
            self->idle = 0;
        }
        for (auto& fn : work) {
            try {
                fn();
            } catch (const std::exception& e) {
                diag("shell", std::string("posted work failed: ") + e.what());
            }
        }
        // The source always removes itself; post adds a new one when more work arrives.
        return G_SOURCE_REMOVE;
    }
};

App::App(AppSettings settings, BackendKind kind)
    : settings_(std::move(settings)), kind_(kind), loop_(std::make_unique<Loop>()) {
    // The token is fresh for each App, and the page script embeds it. receive_message refuses
    // messages that do not carry it.
    bridge_token_ = new_uuid_v4().to_string();
    page_script_ = make_page_script(bridge_token_);
}

// Pending posted work is discarded under the lock, and its idle source is removed before the Loop
// is freed, so drain never runs with a dangling pointer. The window records are dropped before the
// main loop is unreferenced.
App::~App() {
    resources_.clear();
    {
        std::lock_guard lock(loop_->mutex);
        if (loop_->idle) g_source_remove(loop_->idle);
        loop_->idle = 0;
        loop_->queue.clear();
    }
    natives_.clear();
    if (loop_->loop) g_main_loop_unref(loop_->loop);
}

std::vector<std::string> App::plugin_names() const {
    std::vector<std::string> names;
    for (const auto& p : plugins_) names.push_back(p.name);
    return names;
}

// The pointer points into plugins_. With duplicate names the first match wins, and nullptr means
// no plug-in has that name.
const json::Json* App::plugin_config(const std::string& name) const {
    for (const auto& p : plugins_)
        if (p.name == name) return &p.config;
    return nullptr;
}

// The result is true only on the thread that built the App, whether or not run() is active.
bool App::on_main_thread() const {
    return std::this_thread::get_id() == loop_->main_thread;
}

// Work posted before run() simply waits and drains once the loop starts. run posts start_ready
// last, so it runs after anything posted earlier.
void App::post(std::function<void()> work) {
    std::lock_guard lock(loop_->mutex);
    loop_->queue.push_back(std::move(work));
    // This attaches to the default main context at default priority, passing the Loop itself as
    // data.
    if (!loop_->idle) loop_->idle = g_idle_add_full(G_PRIORITY_DEFAULT, &Loop::drain, loop_.get(), nullptr);
}

namespace {
// The handler keeps its source, so every further SIGTERM or SIGINT posts another exit(0). Each one
// is announced as exit_requested, but the first code stands.
gboolean on_terminate(gpointer data) {
    static_cast<App*>(data)->exit(0);
    return G_SOURCE_CONTINUE;
}
}  // namespace

// Signal handlers are installed only for the GTK backend. After the loop returns, ended is set
// before the signal sources go and before the exit event, so a late exit() is ignored.
int App::run(RunEventHook hook) {
    run_hook_ = std::move(hook);
    loop_->loop = g_main_loop_new(nullptr, FALSE);
    guint term = 0, intr = 0;
    if (kind_ == BackendKind::gtk) {
        // A polite stop from the session or a terminal takes the same road as a quit.
        term = g_unix_signal_add(SIGTERM, on_terminate, this);
        intr = g_unix_signal_add(SIGINT, on_terminate, this);
    }
    post([this] { start_ready(); });
    g_main_loop_run(loop_->loop);
    loop_->ended = true;
    if (term) g_source_remove(term);
    if (intr) g_source_remove(intr);
    run_event(RunEvent{RunEventKind::exit, loop_->exit_code});
    return loop_->exit_code;
}

void App::start_ready() {
    // Code 101 is fixed with quitting set, so an exit() that was already posted or arrives later
    // cannot replace it. Such a request is still announced as exit_requested.
    auto stop = [this](const std::string& why) {
        diag("shell", why);
        loop_->exit_code = 101;
        loop_->quitting = true;
        g_main_loop_quit(loop_->loop);
    };
    // Windows are made in settings order. The first failure stops the run, and the windows made
    // before it stay until destruction.
    for (const auto& def : settings_.windows) {
        if (auto made = create_window(def); !made)
            return stop("couldn't create the window \"" + def.label + "\": " + made.error());
    }
    if (setup_) {
        Status ok;
        try {
            ok = setup_(*this);
        } catch (const std::exception& e) {
            // An exception from the set-up hook becomes an ordinary failure, so it also ends the
            // run with 101.
            ok = fail(e.what());
        }
        if (!ok) return stop("set-up failed: " + ok.error());
    }
    // ready is announced only when every window exists and set-up succeeded.
    run_event(RunEvent{RunEventKind::ready, 0});
}

void App::exit(int code) {
    // The request is always posted, even from the main thread, so exit_requested is announced from
    // the loop. For example, exit(3) then exit(5) announces both requests, and run returns 3.
    post([this, code] {
        if (loop_->ended) return;
        // Every request before the loop has ended is announced; the first one's code stands.
        run_event(RunEvent{RunEventKind::exit_requested, code});
        if (!loop_->quitting) {
            loop_->quitting = true;
            loop_->exit_code = code;
        }
        g_main_loop_quit(loop_->loop);
    });
}

// Hook exceptions are logged and swallowed, so a failing hook cannot break the loop or the exit
// path.
void App::run_event(const RunEvent& event) {
    if (!run_hook_) return;
    try {
        run_hook_(*this, event);
    } catch (const std::exception& e) {
        diag("shell", std::string("run-event hook failed: ") + e.what());
    }
}

// --- windows ---

Status App::create_window(WindowDefinition definition) {
    // The lock is released before the backend call, which calls back into App and takes
    // windows_mutex_ itself. The label joins window_labels_ and natives_ only once the backend has
    // succeeded.
    if (definition.label.empty()) return fail("A window needs a label");
    {
        std::lock_guard lock(windows_mutex_);
        if (natives_.count(definition.label))
            return fail("A window labelled \"" + definition.label + "\" already exists");
    }
    {
        // The first page load may ask the navigation hook before the window is recorded.
        std::lock_guard lock(windows_mutex_);
        // The backend may consult navigation_allowed for the first page during create_window, so
        // the hook must already be findable.
        navigation_hooks_[definition.label] = definition.on_navigation;
    }
    auto native = backend_->create_window(*this, definition);
    if (!native) {
        std::lock_guard lock(windows_mutex_);
        // The hook installed early is removed on failure, so a failed label leaves no trace and
        // may be tried again.
        navigation_hooks_.erase(definition.label);
        return fail(native.error());
    }
    std::lock_guard lock(windows_mutex_);
    window_labels_.push_back(definition.label);
    page_hooks_[definition.label] = definition.on_page_load;
    navigation_hooks_[definition.label] = definition.on_navigation;
    natives_.emplace(definition.label, std::move(*native));
    return {};
}

bool App::has_window(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    return natives_.count(label) != 0;
}

std::vector<std::string> App::window_labels() const {
    std::lock_guard lock(windows_mutex_);
    return window_labels_;
}

std::optional<WindowInfo> App::window_info(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = natives_.find(label);
    if (it == natives_.end()) return std::nullopt;
    // info() is called while windows_mutex_ is held.
    return it->second->info();
}

template <class Op>
Status App::window_op(const std::string& label, Op op) {
    // Off the main thread, the label is checked now, so a missing window fails at once. The posted
    // work looks the label up again, because the window may be destroyed before the work runs. Its
    // outcome is discarded.
    if (!on_main_thread()) {
        if (!has_window(label)) return fail(no_window(label));
        post([this, label, op] {
            NativeWindow* native = nullptr;
            {
                std::lock_guard lock(windows_mutex_);
                auto it = natives_.find(label);
                if (it != natives_.end()) native = it->second.get();
            }
            if (native) (void)op(*native);
        });
        return {};
    }
    // The raw pointer is taken under the lock, and op runs after the lock is released. The hooks
    // that op may reach can then call has_window or other locking members without deadlocking on
    // the non-recursive mutex.
    NativeWindow* native = nullptr;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = natives_.find(label);
        if (it == natives_.end()) return fail(no_window(label));
        native = it->second.get();
    }
    return op(*native);
}

Status App::show_window(const std::string& label) {
    return window_op(label, [](NativeWindow& w) { return w.show(); });
}
Status App::hide_window(const std::string& label) {
    return window_op(label, [](NativeWindow& w) { return w.hide(); });
}
Status App::unminimize_window(const std::string& label) {
    return window_op(label, [](NativeWindow& w) { return w.unminimize(); });
}
Status App::minimize_window(const std::string& label) {
    return window_op(label, [](NativeWindow& w) { return w.minimize(); });
}
Status App::focus_window(const std::string& label) {
    return window_op(label, [](NativeWindow& w) { return w.focus(); });
}
Status App::set_web_view_visible(const std::string& label, bool visible) {
    return window_op(label, [visible](NativeWindow& w) { return w.set_web_view_visible(visible); });
}
Status App::navigate(const std::string& label, const std::string& url) {
    // The URL is resolved before posting, so the posted copy already holds the full URL.
    std::string resolved = resolve_page_url(url);
    return window_op(label, [resolved](NativeWindow& w) { return w.navigate(resolved); });
}
Status App::eval(const std::string& label, const std::string& script,
                 std::function<void(Result<std::string>)> done) {
    // Success here means only that the script was handed to the window. Its result or error
    // reaches done later.
    return window_op(label, [script, done](NativeWindow& w) {
        w.eval(script, done);
        return Status{};
    });
}

Status App::close_window(const std::string& label) {
    // The hook runs synchronously and may call prevent_close(). Without a hook the flag stays
    // false and the window is destroyed.
    return window_op(label, [this, label](NativeWindow& w) {
        WindowEvent event{WindowEventKind::close_requested};
        dispatch_window_event(label, event);
        if (!event.close_prevented) w.destroy();
        return Status{};
    });
}

void App::dispatch_window_event(const std::string& label, WindowEvent& event) {
    if (!window_hook_) return;
    try {
        window_hook_(*this, label, event);
    } catch (const std::exception& e) {
        diag("shell", std::string("window-event hook failed: ") + e.what());
    }
}

// An unknown label returns early, so a second destruction report fires no second destroyed event.
void App::window_destroyed(const std::string& label) {
    std::shared_ptr<NativeWindow> gone;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = natives_.find(label);
        if (it == natives_.end()) return;
        // Ownership moves into a shared_ptr held by a posted no-op. The NativeWindow is deleted
        // only when that work has run and its drain batch is released, which is after the backend
        // callback has returned.
        gone.reset(it->second.release());
        natives_.erase(it);
        page_hooks_.erase(label);
        navigation_hooks_.erase(label);
        std::erase(window_labels_, label);
    }
    // The backend may still be inside the window's own callback: let the record go afterwards.
    post([gone] {});
    WindowEvent event{WindowEventKind::destroyed};
    // The records are already gone, so the hook sees has_window(label) as false.
    dispatch_window_event(label, event);
}

void App::page_loaded(const std::string& label, const std::string& url) {
    std::function<void(App&, const std::string&, const std::string&)> hook;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = page_hooks_.find(label);
        // The hook is copied under the lock and called outside it, so it may create or close
        // windows.
        if (it != page_hooks_.end()) hook = it->second;
    }
    if (!hook) return;
    try {
        hook(*this, label, url);
    } catch (const std::exception& e) {
        diag("shell", std::string("page-load hook failed: ") + e.what());
    }
}

bool App::navigation_allowed(const std::string& label, const std::string& url) {
    std::function<bool(App&, const std::string&, const std::string&)> hook;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = navigation_hooks_.find(label);
        if (it != navigation_hooks_.end()) hook = it->second;
    }
    if (!hook) return true;
    try {
        return hook(*this, label, url);
    } catch (const std::exception& e) {
        diag("shell", std::string("navigation hook failed: ") + e.what());
        // A throwing navigation hook blocks the navigation rather than allowing it.
        return false;
    }
}

void App::set_new_window_handler(NewWindowHandler handler) {
    new_window_handler_ = std::move(handler);
}

void App::new_window_requested(const std::string& label, const std::string& url) {
    // Without a handler the request is dropped; no window is ever opened.
    if (!new_window_handler_) return;
    try {
        new_window_handler_(*this, label, url);
    } catch (const std::exception& e) {
        diag("shell", std::string("new-window handler failed: ") + e.what());
    }
}

void* App::native_window_handle(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = natives_.find(label);
    return it == natives_.end() ? nullptr : it->second->native_handle();
}

// --- events ---

void App::set_event_observer(EventObserver observer) {
    std::lock_guard lock(observer_mutex_);
    observer_ = std::move(observer);
}

void App::emit(const std::string& event, const json::Json& payload) {
    emit(event, payload, {});
}

namespace {

// Runs an emitter's handed_on once every page the event went to has run it.
struct HandedOn {
    explicit HandedOn(std::function<void()> fn) : fn(std::move(fn)) {}
    void arrive() {
        if (--left == 0 && fn) std::exchange(fn, {})();
    }
    std::atomic<std::size_t> left{1};
    std::function<void()> fn;
};

}  // namespace

void App::emit(const std::string& event, const json::Json& payload, std::function<void()> handed_on) {
    post([this, event, payload, handed_on = std::move(handed_on)]() mutable {
        {
            std::lock_guard lock(observer_mutex_);
            // The observer runs under observer_mutex_ and sees the event even when no page
            // receives it. An observer that calls set_event_observer would deadlock.
            if (observer_) observer_(event, std::nullopt, payload);
        }
        auto countdown = handed_on ? std::make_shared<HandedOn>(std::move(handed_on)) : nullptr;
        const std::string script = make_event_script(event, payload);
        // Labels are copied once, and each window is looked up afresh, so a window destroyed
        // meanwhile is skipped.
        for (const auto& label : window_labels()) {
            NativeWindow* native = nullptr;
            {
                std::lock_guard lock(windows_mutex_);
                auto it = natives_.find(label);
                if (it != natives_.end()) native = it->second.get();
            }
            // Only the program's own pages hear events.
            if (!native || !native->page_started() || protocol::url_origin(native->page_url()) != kOwnPageOrigin)
                continue;
            // Here is a worked example with two own pages. left goes from 1 to 2 to 3, each page's
            // callback brings it to 2 and then 1, and the final arrive below runs handed_on. With
            // no own pages, handed_on runs right there.
            if (countdown) {
                ++countdown->left;
                native->send_event(script, [countdown] { countdown->arrive(); });
            } else {
                native->send_event(script, {});
            }
        }
        if (countdown) countdown->arrive();
    });
}

std::optional<ScriptQueueStats> App::script_stats(const std::string& label) const {
    std::lock_guard lock(windows_mutex_);
    auto it = natives_.find(label);
    if (it == natives_.end()) return std::nullopt;
    return it->second->script_stats();
}

// The observer gets the label as target, even when the window is missing or its page is not an own
// page.
void App::emit_to(const std::string& label, const std::string& event, const json::Json& payload) {
    post([this, label, event, payload] {
        {
            std::lock_guard lock(observer_mutex_);
            if (observer_) observer_(event, label, payload);
        }
        NativeWindow* native = nullptr;
        {
            std::lock_guard lock(windows_mutex_);
            auto it = natives_.find(label);
            if (it != natives_.end()) native = it->second.get();
        }
        if (native && native->page_started() && protocol::url_origin(native->page_url()) == kOwnPageOrigin)
            native->send_event(make_event_script(event, payload), {});
    });
}

// --- the command bridge ---

namespace {

// An empty handler, or one that returns false, means the command is unknown. A throwing handler's
// message goes only to the log, and the page gets a generic refusal.
void call_handler(const InvokeHandler& handler, InvokeCall& call) {
    bool taken = false;
    try {
        taken = handler && handler(call);
    } catch (const std::exception& e) {
        diag("shell", std::string("command handler failed: ") + e.what());
        call.responder.reject("The command failed");
        return;
    }
    if (!taken) call.responder.reject(not_a_command_sentence(call.command));
}

}  // namespace

void App::receive_message(const std::string& label, const std::string& page_url, const std::string& token,
                          const std::string& message_json, std::optional<std::string> body_base64,
                          InvokeResponder::Sink sink) {
    // The responder is made first, so every early refusal below still answers through the sink.
    InvokeResponder responder(std::move(sink));
    // The checks run in order: token, origin, body decoding, then parsing. The first failure
    // answers.
    if (token != bridge_token_) return responder.reject("The call was refused");
    const std::string origin = protocol::url_origin(page_url);
    if (origin != kOwnPageOrigin)
        return responder.reject("Only the program's own pages can call its commands");

    std::optional<Bytes> body;
    if (body_base64) {
        auto decoded = base64_decode(*body_base64);
        if (!decoded) return responder.reject("The call's body could not be read");
        body = std::move(*decoded);
    }
    // An installed opener replaces protocol::parse_message entirely.
    auto parsed = message_opener_ ? message_opener_(message_json, std::move(body))
                                  : protocol::parse_message(message_json, std::move(body));
    if (auto* error = std::get_if<InvokeError>(&parsed)) return responder.reject(error->message);
    auto& message = std::get<protocol::ParsedMessage>(parsed);

    InvokeCall call;
    call.window = label;
    call.command = std::move(message.command);
    call.payload = std::move(message.payload);
    call.headers = std::move(message.headers);
    call.origin = origin;
    call.url = page_url;
    call.app = this;
    call.responder = std::move(responder);
    route_call(call);
}

void App::route_call(InvokeCall& call) {
    // The gate sees every call, whether it names an operation or a program command. A throwing
    // gate becomes a refusal carrying its message.
    if (access_gate_) {
        Status allowed;
        try {
            allowed = access_gate_(call);
        } catch (const std::exception& e) {
            allowed = fail(std::string("The call could not be checked: ") + e.what());
        }
        if (!allowed) return call.responder.reject(allowed.error());
    }
    // Operations are matched by the exact command text. A throwing operation is logged and the
    // page gets a generic refusal.
    if (auto it = operations_.find(call.command); it != operations_.end()) {
        try {
            it->second(call);
        } catch (const std::exception& e) {
            diag("shell", "the operation " + call.command + " failed: " + e.what());
            call.responder.reject("The operation failed");
        }
        return;
    }
    call_handler(invoke_handler_, call);
}

Status App::register_operation(std::string key, OperationHandler handler) {
    // There must be exactly one '|', neither first nor last. "window|inner_size" passes; "|x",
    // "x|", "a|b|c" and "ab" fail.
    auto bar = key.find('|');
    if (bar == std::string::npos || bar == 0 || bar + 1 == key.size() || key.find('|', bar + 1) != std::string::npos)
        return fail("\"" + key + "\" is not an operation key");
    if (!handler) return fail("The operation " + key + " has no handler");
    // emplace never overwrites, so the first registration under a key stays.
    if (!operations_.emplace(std::move(key), std::move(handler)).second)
        return fail("The operation is registered twice");
    return {};
}

bool App::has_operation(const std::string& key) const {
    return operations_.count(key) != 0;
}

void App::invoke(const std::string& label, const std::string& command, InvokePayload payload,
                 InvokeResponder::Sink sink) {
    InvokeCall call;
    call.responder = InvokeResponder(std::move(sink));
    // An empty command is refused before it reaches the access gate.
    if (command.empty()) return call.responder.reject("The call names no command");
    std::string url;
    {
        std::lock_guard lock(windows_mutex_);
        auto it = natives_.find(label);
        // A missing window still gets a call; its URL is the default own page, the resolved
        // "index.html". The origin is always the own origin, and no headers are set.
        url = it != natives_.end() ? it->second->page_url() : resolve_page_url("index.html");
    }
    call.window = label;
    call.command = command;
    call.payload = std::move(payload);
    call.origin = kOwnPageOrigin;
    call.url = url;
    call.app = this;
    route_call(call);
}

void App::handle_scheme_request(const std::string& scheme, SchemeRequest request, SchemeResponder responder) {
    const SchemeHandler* handler = nullptr;
    // The own page scheme is always served by settings_.pages, never by schemes_. An empty pages
    // handler yields 404 like an unknown scheme.
    if (scheme == kPageScheme) {
        if (settings_.pages) handler = &settings_.pages;
    } else if (auto it = schemes_.find(scheme); it != schemes_.end()) {
        handler = &it->second;
    }
    if (!handler) return responder.respond(SchemeResponse{404, {}, {}, nullptr});
    try {
        (*handler)(std::move(request), responder);
    } catch (const std::exception& e) {
        diag("shell", "the " + scheme + " scheme failed: " + e.what());
        // A throwing handler gets a 500 response.
        responder.respond(SchemeResponse{500, {}, {}, nullptr});
    }
}

std::vector<std::string> App::scheme_names() const {
    std::vector<std::string> names;
    for (const auto& [name, handler] : schemes_) names.push_back(name);
    return names;
}

// --- builder ---

AppBuilder& AppBuilder::plugin(Plugin plugin) {
    plugins_.push_back(std::move(plugin));
    return *this;
}
AppBuilder& AppBuilder::setup(SetupHook hook) {
    setup_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::on_window_event(WindowEventHook hook) {
    window_hook_ = std::move(hook);
    return *this;
}
AppBuilder& AppBuilder::register_asynchronous_uri_scheme(std::string scheme, SchemeHandler handler) {
    schemes_.emplace_back(std::move(scheme), std::move(handler));
    return *this;
}
AppBuilder& AppBuilder::invoke_handler(InvokeHandler handler) {
    invoke_handler_ = std::move(handler);
    return *this;
}
AppBuilder& AppBuilder::access_gate(AccessGate gate) {
    access_gate_ = std::move(gate);
    return *this;
}
AppBuilder& AppBuilder::message_opener(MessageOpener opener) {
    message_opener_ = std::move(opener);
    return *this;
}
AppBuilder& AppBuilder::page_script(std::string script) {
    extra_scripts_.push_back(std::move(script));
    return *this;
}

// Schemes are checked before plug-ins, so plug-in init and the facilities find the scheme map
// already filled. Plug-ins initialise before backend_ exists. Any failure returns early, and the
// partly built App is destroyed.
Result<std::unique_ptr<App>> AppBuilder::build(AppSettings settings, BackendKind kind) {
    std::unique_ptr<App> app(new App(std::move(settings), kind));
    app->setup_ = std::move(setup_);
    app->window_hook_ = std::move(window_hook_);
    app->invoke_handler_ = std::move(invoke_handler_);
    app->access_gate_ = std::move(access_gate_);
    app->message_opener_ = std::move(message_opener_);
    app->extra_scripts_ = std::move(extra_scripts_);
    for (auto& [name, handler] : schemes_) {
        // Registering the own page scheme, or the same name twice, fails the build.
        if (name == kPageScheme || app->schemes_.count(name))
            return fail("The scheme \"" + name + "\" is registered twice");
        app->schemes_.emplace(name, std::move(handler));
    }
    app->plugins_ = std::move(plugins_);
    for (auto& plugin : app->plugins_) {
        if (!plugin.init) continue;
        if (auto ok = plugin.init(*app); !ok)
            return fail("the " + plugin.name + " plug-in failed: " + ok.error());
    }
    // Core and menu/tray facilities register their operations after the backend has initialised. A
    // plug-in key they also use makes the build fail as a duplicate.
    app->backend_ = kind == BackendKind::gtk ? make_gtk_backend() : make_headless_backend();
    if (auto ok = app->backend_->init(*app); !ok) return fail(ok.error());
    if (auto ok = facilities::register_core_facilities(*app); !ok) return fail(ok.error());
    if (auto ok = facilities::register_menu_tray_facilities(*app); !ok) return fail(ok.error());
    return app;
}

}  // namespace zarvel::shell
