/*
 * Picks the run mode from the command-line arguments and runs the uninstall, the silent update or
 * the window. Errors are printed to standard error and, when a display can be opened, also shown
 * in a modal dialog.
 */
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

#include "installer/src/installer_window.hpp"
#include "installer/src/modes.hpp"

namespace zarvel::installer {

void show_error_box(const std::string& text) {
    std::fprintf(stderr, "Zarvel Setup: %s\n", text.c_str());
    // Without a usable display, only the printed message remains.
    if (!gtk_init_check(nullptr, nullptr)) return;
    GtkWidget* box = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s",
                                            text.c_str());
    gtk_window_set_title(GTK_WINDOW(box), "Zarvel Setup");
    gtk_dialog_run(GTK_DIALOG(box));
    gtk_widget_destroy(box);
    while (gtk_events_pending()) gtk_main_iteration();
}

int installer_main(int argc, char** argv) {
    std::vector<std::string> args(argv, argv + argc);
    const ModeChoice choice = select_mode(args);
    switch (choice.mode) {
        case Mode::uninstall: return run_uninstall(choice.folder, show_error_box);
        case Mode::silent_update: return run_silent_update(show_error_box);
        case Mode::window: break;
    }
    return run_window_mode(argc, argv);
}

}  // namespace zarvel::installer
