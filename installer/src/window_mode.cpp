// The installer's window: its built-in configuration, its grants, the folder dialog and the run.
#include <gtk/gtk.h>

#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/stack_thread.hpp"
#include "desktop/config/assets.hpp"
#include "desktop/src/lib/access/access_table.hpp"
#include "desktop/src/lib/test_seams.hpp"
#include "desktop/src/lib/access/catalogue.hpp"
#include "installer/src/installer_commands.hpp"
#include "installer/src/installer_window.hpp"
#include "shell/app.hpp"

namespace zarvel::config {
// Declares the accessor for the installer's built-in asset table, used by the page server below.
const AssetTable& installer_asset_table();
}

namespace zarvel::installer {

namespace {

using Json = json::Json;

// The operations the page may call: the shell's default sets of its families, and four writes.
std::set<std::string> build_grants() {
    std::set<std::string> grants;
    // A family the catalogue doesn't know is skipped; each grant is the "family|operation" key.
    for (std::string_view family : {"window", "app", "event", "image", "menu", "path", "resources", "tray", "webview"}) {
        const auto* facility = access::find_facility(family);
        if (!facility) continue;
        for (auto op : facility->default_set) grants.insert(access::operation_key(family, op));
    }
    grants.insert("window|close");
    grants.insert("window|minimize");
    grants.insert("window|start_dragging");
    // Matches the operation that the dialog plugin registers in run_window_mode.
    grants.insert("dialog|open");
    return grants;
}

// The folder and file open dialog: {directory, defaultPath, title, multiple} → a path, or null when
// the user cancels.
void open_dialog(shell::InvokeCall& call) {
    const Json empty = Json::object();
    // Missing arguments act as an empty object: every flag false, every text empty.
    const Json& args = call.args() ? *call.args() : empty;
    auto flag = [&](const char* key) {
        const Json* v = json::member(args, key);
        // Only a real boolean true counts; the string "true" reads as false.
        return v && v->is_boolean() && v->get<bool>();
    };
    auto text = [&](const char* key) -> std::string {
        const Json* v = json::member(args, key);
        return v && v->is_string() ? v->get<std::string>() : std::string();
    };
    const bool directory = flag("directory");
    const std::string title = text("title");
    GtkWindow* parent = static_cast<GtkWindow*>(call.app->native_window_handle(call.window));
    GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
        title.c_str(), parent, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    const std::string start = text("defaultPath");
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dialog), start.c_str());
    // Modal: this call blocks until the user closes the dialog.
    const gint response = gtk_native_dialog_run(GTK_NATIVE_DIALOG(dialog));
    Json result = nullptr;
    // Any response other than accept, or an accepted dialog with no filename, answers JSON null.
    if (response == GTK_RESPONSE_ACCEPT) {
        if (gchar* path = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
            result = std::string(path);
            g_free(path);
        }
    }
    // The dialog is released before the answer; the call is resolved exactly once on every path.
    g_object_unref(dialog);
    call.responder.resolve(result);
}

// Centres the window on its monitor's work area.
void centre(shell::App& app, const std::string& label) {
    auto* window = static_cast<GtkWindow*>(app.native_window_handle(label));
    if (!window) return;
    GdkDisplay* display = gdk_display_get_default();
    // Uses the primary monitor, else the first one; with no display or monitor the window stays
    // where it is.
    GdkMonitor* monitor = display ? gdk_display_get_primary_monitor(display) : nullptr;
    if (!monitor && display) monitor = gdk_display_get_monitor(display, 0);
    if (!monitor) return;
    GdkRectangle area;
    gdk_monitor_get_workarea(monitor, &area);
    // A work area at x 0 that is 1920 by 1080 gives (1920 − 760) / 2 = 580 and (1080 − 480) / 2 =
    // 300.
    gtk_window_move(window, area.x + (area.width - kInstallerWindowWidth) / 2,
                    area.y + (area.height - kInstallerWindowHeight) / 2);
}

}  // namespace

const std::set<std::string>& installer_grants() {
    // Built once on first use; the initialisation of a function-local static is thread-safe.
    static const std::set<std::string> grants = build_grants();
    return grants;
}

Status check_installer_call(const shell::InvokeCall& call) {
    // The origin is checked first, for shell operations and the six commands alike.
    if (call.origin != shell::kOwnPageOrigin) return fail("Setup answers only its own page.");
    // Names that don't parse as operation keys go on to dispatch_installer_command, which answers
    // the six and returns false for the rest.
    if (!access::parse_operation_key(call.command)) return {};  // one of the six commands, or none
    // A shell operation must come from window "main" and be in the granted set.
    if (call.window != "main" || !installer_grants().contains(call.command))
        return fail("\"" + call.command + "\" is not allowed in the Setup window.");
    return {};
}

shell::AppSettings installer_settings() {
    shell::AppSettings settings;
    // Setup's own identifier and version, separate from the carried program's kAppIdentifier and
    // kCarriedVersion.
    settings.identifier = "com.tovik.zarvel.setup";
    settings.product_name = "Zarvel Setup";
    settings.version = "1.5.55";
    shell::WindowDefinition main;
    main.label = "main";
    main.url = "index.html";
    main.title = "Zarvel Setup";
    main.size = {kInstallerWindowWidth, kInstallerWindowHeight};
    main.resizable = false;
    main.decorations = false;
    main.background = {11, 11, 15, 255};
    // Only the installer's own page: no link, redirect or script takes the window elsewhere.
    main.on_navigation = [](shell::App&, const std::string&, const std::string& url) {
        // The origin must be followed by "/", so a URL that only begins with the origin text, with
        // no slash after it, is refused.
        return url.starts_with(std::string(shell::kOwnPageOrigin) + "/");
    };
    lib::install_test_probe(main);
    settings.windows.push_back(std::move(main));
    settings.pages = [](shell::SchemeRequest request, shell::SchemeResponder responder) {
        // The asset table is boxed once, on the first page request.
        static const auto assets = config::box_assets(config::installer_asset_table());
        // The installer's page is served without a content security policy.
        auto served = config::serve_asset(*assets, shell::uri_path(request.uri), config::PagePolicyInput{});
        shell::SchemeResponse response;
        response.status = served.status;
        response.headers.push_back({"Content-Type", served.mime_type});
        response.body = std::move(served.body);
        responder.respond(std::move(response));
    };
    return settings;
}

int run_window_mode(int, char**) {
    // Builds the grant set on a thread with an 8 MiB stack before any window exists; a failure
    // exits with 101.
    Status built = run_on_thread_with_stack(8 * 1024 * 1024, "zarvel-setup-cfg", [] { (void)installer_grants(); });
    if (!built) {
        std::fprintf(stderr, "[installer] the configuration could not be built: %s\n", built.error().c_str());
        return 101;
    }
    shell::AppBuilder builder;
    builder
        .plugin({"dialog", Json::object(),
                 [](shell::App& app) -> Status { return app.register_operation("dialog|open", open_dialog); }})
        .invoke_handler(lib::wrap_invoke_handler(dispatch_installer_command))
        .access_gate(lib::wrap_access_gate(check_installer_call))
        // Closing the window ends the installer.
        .on_window_event([](shell::App& app, const std::string& label, shell::WindowEvent& event) {
            // Only the destruction of "main" ends the run, with exit code 0.
            if (label == "main" && event.kind == shell::WindowEventKind::destroyed) app.exit(0);
        })
        .setup([](shell::App& app) -> Status {
            // Runs in setup, after the window exists, so its native handle can be found.
            centre(app, "main");
            return {};
        });
    auto app = builder.build(installer_settings(), shell::BackendKind::gtk);
    if (!app) {
        std::fprintf(stderr, "error while running Zarvel Setup\n");
        return 101;
    }
    // The run's return value becomes the exit code; run events are ignored.
    return (*app)->run([](shell::App&, const shell::RunEvent&) {});
}

}  // namespace zarvel::installer
