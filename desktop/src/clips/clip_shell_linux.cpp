// The trash and the file manager on this desktop: GIO's trash, the file manager's D-Bus interface,
// and the default handler for folders.
#include <gio/gio.h>

#include "common/log.hpp"
#include "desktop/src/clips/clip_library.hpp"
#include "platform/process.hpp"
#include "platform/session_bus.hpp"

namespace zarvel::clips {

namespace {

std::string take_error(GError*& error, const char* otherwise) {
    std::string why = error && error->message ? error->message : otherwise;
    g_clear_error(&error);
    return why;
}

Status trash_with_gio(const fs::path& file) {
    GFile* f = g_file_new_for_path(file.c_str());
    GError* error = nullptr;
    const gboolean done = g_file_trash(f, nullptr, &error);
    g_object_unref(f);
    if (!done) {
        diag("clips", "couldn't move a clip to the trash: " + take_error(error, "unknown error"));
        return fail("Couldn't delete the clip");
    }
    return {};
}

// org.freedesktop.FileManager1.<method>([uri], "") over a connection of our own.
Status call_file_manager(const char* method, const fs::path& item) {
    auto opened = platform::open_private_session_bus();
    if (!opened) return fail(opened.error());
    GDBusConnection* bus = *opened;
    GError* error = nullptr;
    gchar* uri = g_filename_to_uri(item.c_str(), nullptr, &error);
    if (!uri) {
        g_object_unref(bus);
        return fail(take_error(error, "no address for the item"));
    }
    GVariantBuilder uris;
    g_variant_builder_init(&uris, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&uris, "s", uri);
    g_free(uri);
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1", method,
        g_variant_new("(ass)", &uris, ""), nullptr, G_DBUS_CALL_FLAGS_NO_AUTO_START, 5000, nullptr, &error);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    if (!reply) return fail(take_error(error, "no answer"));
    g_variant_unref(reply);
    return {};
}

// The desktop's default handler for a folder: xdg-open with the folder as its one argument, no shell.
Status open_with_default_handler(const fs::path& folder) {
    gchar* program = g_find_program_in_path("xdg-open");
    if (!program) return fail("No program to open folders is installed");
    platform::SpawnOptions options;
    options.program_path = program;
    g_free(program);
    options.arg0 = "xdg-open";
    options.args = {folder.string()};
    options.end_with_parent = false;
    auto child = platform::spawn(options);
    if (!child) return fail(child.error());
    return {};  // not waited for; reaped in the background when it ends
}

Status show_item(const fs::path& file) {
    if (call_file_manager("ShowItems", file)) return {};
    return open_with_default_handler(file.parent_path());
}

Status show_folder(const fs::path& folder) {
    if (call_file_manager("ShowFolders", folder)) return {};
    return open_with_default_handler(folder);
}

constexpr ClipShell kDesktopShell{&trash_with_gio, &show_item, &show_folder};

}  // namespace

const ClipShell& desktop_clip_shell() {
    return kDesktopShell;
}

}  // namespace zarvel::clips
