// The desktop's default handlers through GIO (the same look-up the desktop's own "open" uses).
#include "desktop/src/realtime/system_opener.hpp"

#include <gio/gio.h>

namespace zarvel::realtime {

namespace {

Status launch(const char* uri) {
    GError* error = nullptr;
    if (g_app_info_launch_default_for_uri(uri, nullptr, &error)) return {};
    std::string text = error && error->message ? error->message : "the system refused to open it";
    if (error) g_error_free(error);
    return fail(text);
}

}  // namespace

Status open_url_in_browser(const std::string& url) {
    return launch(url.c_str());
}

Status open_path_with_default_app(const std::filesystem::path& path) {
    GFile* file = g_file_new_for_path(path.c_str());
    char* uri = g_file_get_uri(file);
    Status s = launch(uri);
    g_free(uri);
    g_object_unref(file);
    return s;
}

}  // namespace zarvel::realtime
