// The web-view facility: each window of this shell holds one web view with the window's label, which
// fills the window. Pages may list them, read their place and size in the window (physical pixels)
// and open or close the developer tools.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "shell/facilities/core_common.hpp"
#include "shell/facilities/window_gtk.hpp"

namespace zarvel::shell::facilities::core {

namespace {

using Json = json::Json;

// The web view of the window a call names (its "label", else the calling window).
Operation web_view_operation(std::function<Result<Json>(GtkWindow*, WebKitWebView*)> body) {
    // Argument and label errors come before the backend check, so the headless backend still
    // reports a bad argument first.
    return [body](App& app, const InvokeCall& call) -> Result<Json> {
        auto args = Args::read(Wording::core, call, {"label"});
        if (!args) return fail(args.error());
        auto label = target_window(app, call, *args);
        if (!label) return fail(label.error());
        if (app.backend_kind() != BackendKind::gtk) return fail(needs_display(call.command));
        auto* window = static_cast<GtkWindow*>(app.native_window_handle(*label));
        // The web view must be the window's single child; any other child, or no window, gives the
        // same error.
        GtkWidget* child = window ? gtk_bin_get_child(GTK_BIN(window)) : nullptr;
        if (!child || !WEBKIT_IS_WEB_VIEW(child))
            return fail("The window \"" + *label + "\" has no web view");
        return body(window, WEBKIT_WEB_VIEW(child));
    };
}

// GTK allocation, in logical pixels relative to the window.
GtkAllocation allocation_of(WebKitWebView* view) {
    GtkAllocation a{};
    gtk_widget_get_allocation(GTK_WIDGET(view), &a);
    return a;
}

}  // namespace

Status register_webview_facility(App& app) {
    return register_all(
        app, "webview",
        {
            {"list",
             [](App& a, const InvokeCall& call) -> Result<Json> {
                 auto args = Args::read(Wording::core, call, {});
                 if (!args) return fail(args.error());
                 Json all = Json::array();
                 // Each window holds one web view with the window's own label, so both fields
                 // carry the same text.
                 for (const auto& label : a.window_labels())
                     all.push_back(Json{{"label", label}, {"windowLabel", label}});
                 return all;
             }},
            {"position", web_view_operation([](GtkWindow* w, WebKitWebView* view) -> Result<Json> {
                 const GtkAllocation a = allocation_of(view);
                 const int s = window_scale(w);
                 // Logical pixels times the window scale: an allocation x of 10 at scale 2 gives
                 // 20.
                 return Json{{"x", a.x * s}, {"y", a.y * s}};
             })},
            {"size", web_view_operation([](GtkWindow* w, WebKitWebView* view) -> Result<Json> {
                 const GtkAllocation a = allocation_of(view);
                 const int s = window_scale(w);
                 // A negative allocation is clamped to 0 before scaling.
                 return Json{{"width", std::max(a.width, 0) * s}, {"height", std::max(a.height, 0) * s}};
             })},
            {"toggle_devtools", web_view_operation([](GtkWindow*, WebKitWebView* view) -> Result<Json> {
                 WebKitSettings* settings = webkit_web_view_get_settings(view);
                 // Developer extras are switched on first because the inspector needs them; they
                 // stay on after the inspector closes.
                 webkit_settings_set_enable_developer_extras(settings, TRUE);
                 WebKitWebInspector* inspector = webkit_web_view_get_inspector(view);
                 // The inspector has its own web view only while it is open, so its presence
                 // decides between close and show.
                 if (webkit_web_inspector_get_web_view(inspector))
                     webkit_web_inspector_close(inspector);
                 else
                     webkit_web_inspector_show(inspector);
                 return nullptr;
             })},
        });
}

}  // namespace zarvel::shell::facilities::core
