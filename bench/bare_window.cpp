// The yardstick of bench/startup: a bare WebKitGTK window of the main window's size that loads the
// program's index.html from the same embedded asset table through a custom scheme of the same name,
// with nothing else of the program. It writes "loaded" to standard error when the page has loaded
// and then runs until it is stopped.
#include <gtk/gtk.h>
#include <glib-unix.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <string>

#include "desktop/config/assets.hpp"

namespace {

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    auto decoded = zarvel::config::decode_asset(zarvel::config::frontend_asset_table(), path);
    if (decoded.lookup != zarvel::config::AssetLookup::found) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    const std::string mime = zarvel::config::mime_type_for(path, decoded.bytes);
    GBytes* bytes = g_bytes_new(decoded.bytes.data(), decoded.bytes.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    webkit_uri_scheme_request_finish(request, stream, static_cast<gint64>(decoded.bytes.size()), mime.c_str());
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

void on_load(WebKitWebView*, WebKitLoadEvent event, gpointer) {
    if (event != WEBKIT_LOAD_FINISHED) return;
    std::fputs("loaded\n", stderr);
    std::fflush(stderr);
}

gboolean on_term(gpointer) {
    gtk_main_quit();
    return G_SOURCE_REMOVE;
}

}  // namespace

int main() {
    gdk_set_allowed_backends("x11");
    if (!gtk_init_check(nullptr, nullptr)) return 1;
    WebKitWebContext* context = webkit_web_context_get_default();
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, "zarvel");
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "zarvel");
    webkit_web_context_register_uri_scheme(context, "zarvel", serve, nullptr, nullptr);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1320, 820);
    GtkWidget* view = webkit_web_view_new_with_context(context);
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), "zarvel://localhost/index.html");
    gtk_widget_show_all(window);
    g_unix_signal_add(SIGTERM, on_term, nullptr);
    gtk_main();
    return 0;
}
