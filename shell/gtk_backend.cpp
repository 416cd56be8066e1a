// The GTK 3 + WebKitGTK 4.1 backend (X11): one GtkWindow with one WebKitWebView per window label,
// custom schemes on the default web context, and the bridge as a script message handler with reply.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cstring>

#include "common/base64.hpp"
#include "common/json.hpp"
#include "common/log.hpp"
#include "shell/backend.hpp"
#include "shell/script_queue.hpp"

// A GInputStream over a SchemeBodyStream, so that a large response is read as WebKit asks for it.
struct ZarvelBodyStream {
    // The GInputStream parent must come first, because GLib casts between this struct and its
    // parent by address.
    GInputStream parent;
    // This is a pointer to a heap-held shared_ptr because the instance is plain GObject memory in
    // which no C++ constructor or destructor runs; finalize deletes it.
    std::shared_ptr<zarvel::shell::SchemeBodyStream>* body;
};
struct ZarvelBodyStreamClass {
    GInputStreamClass parent_class;
};
// Defines zarvel_body_stream_get_type and zarvel_body_stream_parent_class, which finalize chains
// up to.
G_DEFINE_TYPE(ZarvelBodyStream, zarvel_body_stream, G_TYPE_INPUT_STREAM)

static gssize zarvel_body_stream_read(GInputStream* stream, void* buffer, gsize count, GCancellable*,
                                      GError** error) {
    auto* self = reinterpret_cast<ZarvelBodyStream*>(stream);
    // A stream that was never given a body, or was already closed, reads as end of data (0 bytes).
    if (!self->body || !*self->body) return 0;
    // Reads at most count bytes straight into WebKit's buffer, and the count the body returns is
    // passed on as is, so a 0 from the body ends the response.
    auto got = (*self->body)->read(std::span<char>(static_cast<char*>(buffer), count));
    // A failed read becomes a G_IO_ERROR that carries the body's message, plus the -1 that
    // GInputStream expects.
    if (!got) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, got.error().c_str());
        return -1;
    }
    return static_cast<gssize>(*got);
}

static gboolean zarvel_body_stream_close(GInputStream* stream, GCancellable*, GError**) {
    auto* self = reinterpret_cast<ZarvelBodyStream*>(stream);
    // Drops this stream's share of the body at once instead of waiting for finalize; the holder
    // stays allocated, and later reads see an empty pointer.
    if (self->body) self->body->reset();
    return TRUE;
}

static void zarvel_body_stream_finalize(GObject* object) {
    auto* self = reinterpret_cast<ZarvelBodyStream*>(object);
    // Deleting the holder releases the share this stream still had, if close did not release it
    // already.
    delete self->body;
    self->body = nullptr;
    G_OBJECT_CLASS(zarvel_body_stream_parent_class)->finalize(object);
}

static void zarvel_body_stream_class_init(ZarvelBodyStreamClass* klass) {
    G_OBJECT_CLASS(klass)->finalize = zarvel_body_stream_finalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = zarvel_body_stream_read;
    G_INPUT_STREAM_CLASS(klass)->close_fn = zarvel_body_stream_close;
}

static void zarvel_body_stream_init(ZarvelBodyStream* self) {
    self->body = nullptr;
}

namespace zarvel::shell {

namespace {

// The caller gets the only reference to the new stream; the stream keeps the body alive until it
// is closed or finalized.
GInputStream* body_input_stream(std::shared_ptr<SchemeBodyStream> body) {
    auto* stream = static_cast<ZarvelBodyStream*>(g_object_new(zarvel_body_stream_get_type(), nullptr));
    stream->body = new std::shared_ptr<SchemeBodyStream>(std::move(body));
    return G_INPUT_STREAM(stream);
}

constexpr const char* kHandlerName = "zarvel";
constexpr const char* kLabelKey = "zarvel-window-label";
// 64u << 20 is 67,108,864 bytes (64 MiB).
constexpr gsize kMaxRequestBody = 64u << 20;

// Takes ownership of a GLib-allocated string, copies it and frees it; null gives an empty string.
std::string take_string(char* s) {
    std::string out = s ? s : "";
    g_free(s);
    return out;
}

// --- custom schemes ---

struct SchemeData {
    // There is one per registered scheme, handed to WebKit as user data and deleted by the destroy
    // notify given at registration.
    App* app;
    std::string scheme;
};

// Turns a SchemeResponse into a WebKit response: a streamed body is read on demand through
// ZarvelBodyStream, and any other body is served from one in-memory copy.
void finish_scheme_request(WebKitURISchemeRequest* request, SchemeResponse response) {
    GInputStream* stream = nullptr;
    gint64 length = 0;
    if (response.stream) {
        length = static_cast<gint64>(response.stream->length());
        stream = body_input_stream(std::move(response.stream));
    } else {
        // g_bytes_new copies the body, so the SchemeResponse need not outlive this call; the
        // memory stream keeps its own reference to the bytes.
        auto* bytes = g_bytes_new(response.body.data(), response.body.size());
        stream = g_memory_input_stream_new_from_bytes(bytes);
        g_bytes_unref(bytes);
        length = static_cast<gint64>(response.body.size());
    }
    WebKitURISchemeResponse* reply = webkit_uri_scheme_response_new(stream, length);
    // The response keeps its own reference to the stream, so this one is released.
    g_object_unref(stream);
    webkit_uri_scheme_response_set_status(reply, static_cast<guint>(response.status), nullptr);
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    // Content-Type is matched without regard to case and is also kept among the headers. With no
    // such header the type falls back to application/octet-stream.
    bool typed = false;
    for (const auto& h : response.headers) {
        if (g_ascii_strcasecmp(h.name.c_str(), "Content-Type") == 0) {
            webkit_uri_scheme_response_set_content_type(reply, h.value.c_str());
            typed = true;
        }
        soup_message_headers_append(headers, h.name.c_str(), h.value.c_str());
    }
    if (!typed) webkit_uri_scheme_response_set_content_type(reply, "application/octet-stream");
    webkit_uri_scheme_response_set_http_headers(reply, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, reply);
    g_object_unref(reply);
}

// Runs on the main thread for each request to a registered scheme. It copies the method, URI,
// headers, body and the calling window's label into a SchemeRequest, then hands that to the app
// with a responder, which may be called later and from any thread.
void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
    auto* sd = static_cast<SchemeData*>(data);
    SchemeRequest req;
    const char* method = webkit_uri_scheme_request_get_http_method(request);
    // WebKit may report no method, and GET is assumed then.
    req.method = method ? method : "GET";
    req.uri = webkit_uri_scheme_request_get_uri(request);
    if (SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request)) {
        // Each header pair that libsoup holds becomes one HttpHeader, in the order libsoup gives
        // them.
        soup_message_headers_foreach(
            headers,
            [](const char* name, const char* value, gpointer out) {
                static_cast<std::vector<HttpHeader>*>(out)->push_back({name, value});
            },
            &req.headers);
    }
    // The body is read synchronously in 16 KiB chunks. The getter returns a new reference, which
    // is released once reading is done.
    if (GInputStream* body = webkit_uri_scheme_request_get_http_body(request)) {
        char buffer[16384];
        for (;;) {
            gssize n = g_input_stream_read(body, buffer, sizeof buffer, nullptr, nullptr);
            // A read error (-1) ends the body just as end of data (0) does.
            if (n <= 0) break;
            // Reading stops at the first chunk that would take the body past kMaxRequestBody, so
            // the body keeps only the chunks before it and never exceeds 64 MiB.
            if (req.body.size() + static_cast<gsize>(n) > kMaxRequestBody) break;
            req.body.insert(req.body.end(), buffer, buffer + n);
        }
        g_object_unref(body);
    }
    // The label comes from the data that the window constructor sets on each view it makes; a
    // request without one leaves req.window as it was built.
    if (WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request)) {
        if (auto* label = static_cast<const char*>(g_object_get_data(G_OBJECT(view), kLabelKey)))
            req.window = label;
    }

    // The extra reference, owned by the shared_ptr, keeps the request alive while the responder or
    // a posted finish still holds a copy; the last copy to go unrefs it.
    g_object_ref(request);
    std::shared_ptr<WebKitURISchemeRequest> held(request,
                                                 [](WebKitURISchemeRequest* r) { g_object_unref(r); });
    App* app = sd->app;
    SchemeResponder responder([app, held](SchemeResponse response) {
        // The response sits behind a shared pointer so the finish lambda can be copied cheaply
        // into post. finish moves the response out, so it must run only once.
        auto shared = std::make_shared<SchemeResponse>(std::move(response));
        auto finish = [held, shared] { finish_scheme_request(held.get(), std::move(*shared)); };
        // WebKit is called only on the main thread, so a reply made on another thread is posted
        // there.
        if (app->on_main_thread())
            finish();
        else
            app->post(finish);
    });
    // The request is handed over by value, and this handler may return before the response is
    // ready.
    app->handle_scheme_request(sd->scheme, std::move(req), std::move(responder));
}

// --- replies of the bridge ---

// Holds one reference on a reply until it is answered.
struct PendingReply {
    // Takes its own reference so the reply outlives the signal that delivered it; copying is
    // deleted so that each reference is released exactly once.
    explicit PendingReply(WebKitScriptMessageReply* r) : reply(webkit_script_message_reply_ref(r)) {}
    PendingReply(const PendingReply&) = delete;
    PendingReply& operator=(const PendingReply&) = delete;
    ~PendingReply() { webkit_script_message_reply_unref(reply); }
    WebKitScriptMessageReply* reply;
};

// The replies are made in a context of our own: the context of an incoming message is WebKit's
// shared one, which it releases on its own schedule. Main thread only; lives until the process ends.
JSCContext* reply_context() {
    // Made on first use and never released.
    static JSCContext* context = jsc_context_new();
    return context;
}

// Answers the page with one object: {json: text} for a value, {bytes64: text} for bytes, and
// {error: message} for a failure.
void deliver_reply(PendingReply& pending, InvokeReply& reply) {
    JSCContext* context = reply_context();
    JSCValue* value = nullptr;
    if (auto* value_json = std::get_if<json::Json>(&reply)) {
        // The value crosses as JSON text that the page parses itself: an object handed over as a
        // script value reaches the page with its keys in another order.
        json::Json wrapped = {{"json", value_json->dump(-1, ' ', true, json::Json::error_handler_t::replace)}};
        // For the value {"b":1,"a":2}, the page gets an object whose json property is the string
        // {"b":1,"a":2}, with the key order kept. The replace handler turns invalid UTF-8 into
        // replacement characters so that the dump does not fail.
        value = jsc_value_new_from_json(context, wrapped.dump().c_str());
    } else if (auto* bytes = std::get_if<Bytes>(&reply)) {
        // The channel carries no ArrayBuffer: the page script decodes the base64 text.
        std::string text = "{\"bytes64\":\"" + base64_encode(*bytes) + "\"}";
        // The base64 alphabet needs no JSON escaping, so the text built above is valid JSON as it
        // stands.
        value = jsc_value_new_from_json(context, text.c_str());
    } else {
        json::Json error = {{"error", std::get<InvokeError>(reply).message}};
        value = jsc_value_new_from_json(
            context, error.dump(-1, ' ', true, json::Json::error_handler_t::replace).c_str());
    }
    // When no JSC value could be made, the reply is still answered with an error message, so the
    // page's call does not stay pending.
    if (!value) {
        webkit_script_message_reply_return_error_message(pending.reply,
                                                         "The answer could not be passed to the page");
        return;
    }
    // Returning the value does not consume this reference, which is dropped afterwards.
    webkit_script_message_reply_return_value(pending.reply, value);
    g_object_unref(value);
}

// Gives the named property only when it is a string; a missing property, or one of another type,
// gives nullopt. The fetched value is released in every case.
std::optional<std::string> string_property(JSCValue* object, const char* name) {
    JSCValue* v = jsc_value_object_get_property(object, name);
    std::optional<std::string> out;
    if (v && jsc_value_is_string(v)) out = take_string(jsc_value_to_string(v));
    if (v) g_object_unref(v);
    return out;
}

// --- windows ---

class GtkNativeWindow final : public NativeWindow {
public:
    // Builds the GTK window and its web view from the definition, connects the signals, and starts
    // the page now unless it is to load on demand. scripts_ is created before anything that could
    // reach it.
    GtkNativeWindow(App& app, const WindowDefinition& def, WebKitWebContext* context)
        : app_(app), label_(def.label), requested_url_(resolve_page_url(def.url)) {
        // The runner captures this, and the destructor resets scripts_ first so that the runner
        // cannot be called after the window is gone.
        scripts_ = std::make_unique<ScriptQueue>(label_, [this](const std::string& script, ScriptQueue::Done finished) {
            run_script(script, std::move(finished));
        });
        window_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
        gtk_window_set_title(window_, def.title.c_str());
        gtk_window_set_default_size(window_, def.size.width, def.size.height);
        // Hints are set only for the limits that are given; with neither limit, GTK's defaults
        // stay.
        GdkGeometry geometry{};
        int hints = 0;
        if (def.min_size) {
            geometry.min_width = def.min_size->width;
            geometry.min_height = def.min_size->height;
            hints |= GDK_HINT_MIN_SIZE;
        }
        if (def.max_size) {
            geometry.max_width = def.max_size->width;
            geometry.max_height = def.max_size->height;
            hints |= GDK_HINT_MAX_SIZE;
        }
        if (hints)
            gtk_window_set_geometry_hints(window_, nullptr, &geometry, static_cast<GdkWindowHints>(hints));
        gtk_window_set_resizable(window_, def.resizable);
        gtk_window_set_decorated(window_, def.decorations);
        gtk_window_set_keep_above(window_, def.always_on_top);
        gtk_window_set_skip_taskbar_hint(window_, def.skip_taskbar);
        gtk_window_set_focus_on_map(window_, def.focused);
        // The RGBA visual is used only when the screen offers one, but the window is made
        // app-paintable either way.
        if (def.transparent) {
            if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(window_))))
                gtk_widget_set_visual(GTK_WIDGET(window_), visual);
            gtk_widget_set_app_paintable(GTK_WIDGET(window_), TRUE);
        }

        WebKitUserContentManager* content = webkit_user_content_manager_new();
        static const char* const kOwnPages[] = {"zarvel://*/*", nullptr};
        for (const auto& extra : app.extra_page_scripts()) {
            WebKitUserScript* first =
                webkit_user_script_new(extra.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                       WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
            webkit_user_content_manager_add_script(content, first);
            webkit_user_script_unref(first);
        }
        WebKitUserScript* script =
            webkit_user_script_new(app.page_script().c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                   WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, kOwnPages, nullptr);
        webkit_user_content_manager_add_script(content, script);
        webkit_user_script_unref(script);
        // The detail after :: must equal kHandlerName, or the page's messages never reach
        // on_message. This handler is kept apart from signals_ because it sits on the content
        // manager rather than on the window or the view.
        message_signal_ = g_signal_connect(content, "script-message-with-reply-received::zarvel",
                                           G_CALLBACK(&GtkNativeWindow::on_message), this);
        webkit_user_content_manager_register_script_message_handler_with_reply(content, kHandlerName,
                                                                               nullptr);
        // content_ keeps the reference from webkit_user_content_manager_new; the destructor
        // disconnects the handler and then releases it.
        content_ = content;

        // The shared web context carries the custom schemes registered in init.
        view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                             "user-content-manager", content, nullptr));
        // The view owns a copy of the label and frees it along with itself; on_scheme_request
        // reads it to name the window a request came from.
        g_object_set_data_full(G_OBJECT(view_), kLabelKey, g_strdup(label_.c_str()), g_free);
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
        webkit_settings_set_enable_javascript(settings, TRUE);
        // Channels of 0 to 255 become 0.0 to 1.0, so an alpha of 128 gives about 0.502.
        GdkRGBA background{def.background.r / 255.0, def.background.g / 255.0, def.background.b / 255.0,
                           def.background.a / 255.0};
        webkit_web_view_set_background_color(view_, &background);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));

        // Each handler on the window or view is recorded with its object, so the destructor can
        // disconnect them all before it destroys the widget and on_destroy never runs on a window
        // being torn down.
        signals_.push_back(
            {G_OBJECT(window_),
             g_signal_connect(window_, "delete-event", G_CALLBACK(&GtkNativeWindow::on_delete), this)});
        signals_.push_back(
            {G_OBJECT(window_),
             g_signal_connect(window_, "destroy", G_CALLBACK(&GtkNativeWindow::on_destroy), this)});
        signals_.push_back(
            {G_OBJECT(window_),
             g_signal_connect(window_, "window-state-event", G_CALLBACK(&GtkNativeWindow::on_state), this)});
        signals_.push_back(
            {G_OBJECT(window_),
             g_signal_connect(window_, "focus-in-event", G_CALLBACK(&GtkNativeWindow::on_focus_in), this)});
        signals_.push_back(
            {G_OBJECT(window_),
             g_signal_connect(window_, "focus-out-event", G_CALLBACK(&GtkNativeWindow::on_focus_out), this)});
        signals_.push_back({G_OBJECT(view_), g_signal_connect(view_, "load-changed",
                                                              G_CALLBACK(&GtkNativeWindow::on_load), this)});
        signals_.push_back({G_OBJECT(view_), g_signal_connect(view_, "decide-policy",
                                                              G_CALLBACK(&GtkNativeWindow::on_policy), this)});
        signals_.push_back({G_OBJECT(view_), g_signal_connect(view_, "create",
                                                              G_CALLBACK(&GtkNativeWindow::on_create), this)});
        signals_.push_back({G_OBJECT(view_), g_signal_connect(view_, "web-process-terminated",
                                                              G_CALLBACK(&GtkNativeWindow::on_crash), this)});

        gtk_widget_show(GTK_WIDGET(view_));
        // A hidden window may load its page when it is first shown, or when a script is first run in
        // it: until then it has no web process of its own, and nothing but the visible windows' pages
        // competes with the first paint.
        signals_.push_back({G_OBJECT(window_), g_signal_connect(window_, "map", G_CALLBACK(&GtkNativeWindow::on_map), this)});
        // Only a window that asks for it and starts hidden waits to load; a visible window with
        // load_when_shown loads at once.
        load_on_demand_ = def.load_when_shown && !def.visible;
        if (!load_on_demand_) start_page();
        // A visible window is shown, and it is also presented when it is to take focus.
        if (def.visible) {
            gtk_widget_show(GTK_WIDGET(window_));
            if (def.focused) gtk_window_present(window_);
        }
    }

    // The order matters. The queue goes first so no script reaches the view, then the message
    // handler. Then, only if GTK has not already destroyed the window, the window's handlers are
    // disconnected and the widget is destroyed.
    ~GtkNativeWindow() override {
        scripts_.reset();
        if (content_) {
            g_signal_handler_disconnect(content_, message_signal_);
            g_object_unref(content_);
        }
        if (!destroyed_) {
            for (auto& [object, id] : signals_) g_signal_handler_disconnect(object, id);
            gtk_widget_destroy(GTK_WIDGET(window_));
        }
    }

    Status show() override {
        gtk_widget_show(GTK_WIDGET(window_));
        return {};
    }
    Status hide() override {
        gtk_widget_hide(GTK_WIDGET(window_));
        return {};
    }
    Status unminimize() override {
        gtk_window_deiconify(window_);
        return {};
    }
    Status minimize() override {
        gtk_window_iconify(window_);
        return {};
    }
    Status focus() override {
        gtk_window_present_with_time(window_, GDK_CURRENT_TIME);
        return {};
    }
    Status set_web_view_visible(bool visible) override {
        gtk_widget_set_visible(GTK_WIDGET(view_), visible);
        return {};
    }
    // Marking the page as started keeps a later map or eval from loading requested_url_ over this
    // navigation.
    Status navigate(const std::string& url) override {
        requested_url_ = url;
        page_started_ = true;
        webkit_web_view_load_uri(view_, url.c_str());
        return {};
    }
    bool page_started() const override { return page_started_; }
    void eval(const std::string& script, std::function<void(Result<std::string>)> done) override {
        // A page that is not there yet is loaded for it; the script waits for the end of that load.
        start_page();
        scripts_->eval(script, std::move(done));
    }
    // Unlike eval, this never starts the page.
    void send_event(const std::string& script, std::function<void()> handed_on) override {
        scripts_->event(script, std::move(handed_on));
    }
    std::optional<ScriptQueueStats> script_stats() const override { return scripts_->stats(); }
    // The script queue's runner: every script is sent with a completion callback, which is what lets
    // the queue bound what the web engine holds for the page.
    void run_script(const std::string& script, std::function<void(Result<std::string>)> done) {
        // Once GTK has destroyed the window the view must not be used, so the script fails at
        // once.
        if (destroyed_) {
            done(fail("The window is gone"));
            return;
        }
        // The callback moves to the heap because the async call passes on only a pointer; on_eval
        // takes it back and frees it. It holds no pointer to this window.
        auto* cb = new std::function<void(Result<std::string>)>(std::move(done));
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, &GtkNativeWindow::on_eval, cb);
    }
    std::string page_url() const override {
        const char* uri = webkit_web_view_get_uri(view_);
        // Before WebKit has a URI, for instance before the first load has committed, the requested
        // URL is returned instead.
        return uri ? uri : requested_url_;
    }
    WindowInfo info() const override {
        WindowInfo info;
        info.label = label_;
        info.url = page_url();
        if (const char* title = gtk_window_get_title(window_)) info.title = title;
        info.visible = gtk_widget_get_visible(GTK_WIDGET(window_));
        info.web_view_visible = gtk_widget_get_visible(GTK_WIDGET(view_));
        // minimized_ comes from the last window-state event, while focus is asked of GTK on each
        // call.
        info.minimized = minimized_;
        info.focused = gtk_window_is_active(window_);
        return info;
    }
    // GTK emits destroy during this call, so on_destroy has run by the time it returns.
    void destroy() override { gtk_widget_destroy(GTK_WIDGET(window_)); }
    void* native_handle() const override { return window_; }

private:
    // The app may set close_prevented while the event is being dispatched; returning TRUE then
    // stops GTK from destroying the window.
    static gboolean on_delete(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        WindowEvent event{WindowEventKind::close_requested};
        w->app_.dispatch_window_event(w->label_, event);
        return event.close_prevented ? TRUE : FALSE;
    }
    // Runs on every destruction of the widget, whether by the user or by destroy(). From then on
    // run_script fails at once, the destructor skips its own destroy, and the queue is held.
    static void on_destroy(GtkWidget*, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        w->destroyed_ = true;
        w->scripts_->hold();
        w->app_.window_destroyed(w->label_);
    }
    // minimized_ follows the iconified bit of the new state, and FALSE lets other handlers see the
    // event too.
    static gboolean on_state(GtkWidget*, GdkEventWindowState* event, gpointer self) {
        static_cast<GtkNativeWindow*>(self)->minimized_ =
            (event->new_window_state & GDK_WINDOW_STATE_ICONIFIED) != 0;
        return FALSE;
    }
    // Focus changes only notify the app; returning FALSE leaves GTK's own handling in place.
    static gboolean on_focus_in(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        WindowEvent event{WindowEventKind::focused};
        w->app_.dispatch_window_event(w->label_, event);
        return FALSE;
    }
    static gboolean on_focus_out(GtkWidget*, GdkEvent*, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        WindowEvent event{WindowEventKind::unfocused};
        w->app_.dispatch_window_event(w->label_, event);
        return FALSE;
    }
    // Loads the page once, and later calls return at once. A window that loads on demand holds its
    // queue until the first load finishes: a hidden window's first eval calls this, which holds
    // the queue, then queues its script, and on_load resumes the queue.
    void start_page() {
        if (page_started_) return;
        page_started_ = true;
        first_load_waiting_ = load_on_demand_;
        if (first_load_waiting_) scripts_->hold();
        webkit_web_view_load_uri(view_, requested_url_.c_str());
    }
    static void on_map(GtkWidget*, gpointer self) { static_cast<GtkNativeWindow*>(self)->start_page(); }
    // Only the end of a load counts. WebKit also reports that end after a failed load, so a held
    // queue is resumed in that case as well.
    static void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
        if (event != WEBKIT_LOAD_FINISHED) return;
        auto* w = static_cast<GtkNativeWindow*>(self);
        if (w->first_load_waiting_) {
            w->first_load_waiting_ = false;
            w->scripts_->resume();
        }
        // Every finished load is reported to the app, not only the first.
        w->app_.page_loaded(w->label_, w->page_url());
    }
    static gboolean on_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                              gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        // Responses and other kinds of decision keep WebKit's default handling.
        if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
            return FALSE;
        WebKitNavigationAction* action =
            webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        // A request for a new window, and a modified click on a link to this page, are both
        // refused and passed to the app with the link, which is empty when WebKit gives none.
        if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION || opens_elsewhere(action)) {
            // Pages never open windows of their own (the program opens the ones it has): the link
            // goes to the new-window handler instead.
            webkit_policy_decision_ignore(decision);
            w->app_.new_window_requested(w->label_, uri ? uri : "");
            return TRUE;
        }
        // The app can refuse any other navigation; returning FALSE lets WebKit go on with its
        // default.
        if (!w->app_.navigation_allowed(w->label_, uri ? uri : "")) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
        return FALSE;
    }
    // A click on a link that asks for a new tab or window although the link targets this page: the
    // middle button, or the primary one with Ctrl or Shift held (and neither Alt nor Meta).
    static bool opens_elsewhere(WebKitNavigationAction* action) {
        // Only link clicks count. A left click with Ctrl, or a middle click, gives true; the same
        // clicks with Alt, Meta or Super held, or a right click (button 3), give false.
        if (!action || webkit_navigation_action_get_navigation_type(action) != WEBKIT_NAVIGATION_TYPE_LINK_CLICKED)
            return false;
        const guint button = webkit_navigation_action_get_mouse_button(action);
        const guint mods = webkit_navigation_action_get_modifiers(action);
        if (mods & (GDK_MOD1_MASK | GDK_META_MASK | GDK_SUPER_MASK)) return false;
        if (button == 2) return true;
        // 0: no button (a link activated by a script or from the keyboard).
        return button <= 1 && (mods & (GDK_CONTROL_MASK | GDK_SHIFT_MASK)) != 0;
    }
    // window.open: WebKit asks for the new view; none is made, the link goes to the handler.
    static GtkWidget* on_create(WebKitWebView*, WebKitNavigationAction* action, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        WebKitURIRequest* request = action ? webkit_navigation_action_get_request(action) : nullptr;
        const char* uri = request ? webkit_uri_request_get_uri(request) : nullptr;
        w->app_.new_window_requested(w->label_, uri ? uri : "");
        // No view is returned, so WebKit opens nothing.
        return nullptr;
    }
    // The end of the web process is only logged, with the termination reason as a number; the page
    // is not reloaded here.
    static void on_crash(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        diag("shell",
             "the page of \"" + w->label_ + "\" ended (" + std::to_string(static_cast<int>(reason)) + ")");
    }
    static void on_eval(GObject* object, GAsyncResult* result, gpointer data) {
        // Takes back the callback made in run_script, and frees it on every path out.
        std::unique_ptr<std::function<void(Result<std::string>)>> done(
            static_cast<std::function<void(Result<std::string>)>*>(data));
        GError* error = nullptr;
        JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(object), result, &error);
        if (!value) {
            std::string message = error && error->message ? error->message : "the script failed";
            if (error) g_error_free(error);
            (*done)(fail(message));
            return;
        }
        // Both undefined and any value for which no JSON text comes back reach the callback as the
        // text null.
        std::string text = jsc_value_is_undefined(value) ? "null" : take_string(jsc_value_to_json(value, 0));
        g_object_unref(value);
        (*done)(text.empty() ? std::string("null") : text);
    }
    static gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                               gpointer self) {
        auto* w = static_cast<GtkNativeWindow*>(self);
        std::string token, json;
        std::optional<std::string> body64;
        // The message is read only when it is an object. A token or json that is missing or not a
        // string becomes empty, and a missing body64 stays nullopt.
        if (jsc_value_is_object(value)) {
            token = string_property(value, "token").value_or("");
            json = string_property(value, "json").value_or("");
            body64 = string_property(value, "body64");
        }
        // The reply is referenced before the handler returns; the last copy of the callback or of
        // a posted delivery releases it.
        auto pending = std::make_shared<PendingReply>(reply);
        App& app = w->app_;
        // The answer may come from any thread, but delivery always runs on the main thread.
        app.receive_message(w->label_, w->page_url(), token, json, std::move(body64),
                            [&app, pending](InvokeReply answer) {
                                auto shared = std::make_shared<InvokeReply>(std::move(answer));
                                auto deliver = [pending, shared] { deliver_reply(*pending, *shared); };
                                if (app.on_main_thread())
                                    deliver();
                                else
                                    app.post(deliver);
                            });
        // TRUE tells WebKit that the reply will be answered later, through the pending reference.
        return TRUE;
    }

    App& app_;
    std::string label_;
    // This is the URL from the definition, or the last one given to navigate(); page_url() falls
    // back to it.
    std::string requested_url_;
    GtkWindow* window_ = nullptr;
    WebKitWebView* view_ = nullptr;
    WebKitUserContentManager* content_ = nullptr;
    gulong message_signal_ = 0;
    // Handlers connected on window_ and view_, kept so the destructor can disconnect them.
    std::vector<std::pair<GObject*, gulong>> signals_;
    // Set by on_destroy once GTK has destroyed the window.
    bool destroyed_ = false;
    bool minimized_ = false;
    // Set once a page load is started, by start_page or by navigate.
    bool page_started_ = false;
    bool load_on_demand_ = false;
    // A page loaded on demand: scripts asked for meanwhile wait for the end of its first load.
    bool first_load_waiting_ = false;
    std::unique_ptr<ScriptQueue> scripts_;
};

// Initializes GTK and registers the schemes once, and all windows share one web context.
class GtkBackend final : public Backend {
public:
    Status init(App& app) override {
        // Only the X11 backend is allowed, and without a display init fails.
        gdk_set_allowed_backends("x11");
        if (!gtk_init_check(nullptr, nullptr)) return fail("Couldn't open the display");
        context_ = webkit_web_context_get_default();
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(context_);
        std::vector<std::string> schemes = app.scheme_names();
        // kPageScheme is registered along with the app's schemes, ahead of them.
        schemes.insert(schemes.begin(), kPageScheme);
        for (const auto& scheme : schemes) {
            webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
            webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());
            // Each scheme is marked secure and CORS-enabled, and WebKit deletes its SchemeData
            // through the destroy notify.
            webkit_web_context_register_uri_scheme(
                context_, scheme.c_str(), on_scheme_request, new SchemeData{&app, scheme},
                [](gpointer data) { delete static_cast<SchemeData*>(data); });
        }
        return {};
    }

    Result<std::unique_ptr<NativeWindow>> create_window(App& app, const WindowDefinition& def) override {
        // Construction here cannot fail, so the result always holds a window.
        return std::unique_ptr<NativeWindow>(new GtkNativeWindow(app, def, context_));
    }

private:
    WebKitWebContext* context_ = nullptr;
};

}  // namespace

std::unique_ptr<Backend> make_gtk_backend() {
    return std::make_unique<GtkBackend>();
}

}  // namespace zarvel::shell
