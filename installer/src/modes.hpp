#pragma once
// The installer's entry: its mode from the command line, and the two modes without a window.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::installer {

enum class Mode { window, silent_update, uninstall };

struct ModeChoice {
    Mode mode = Mode::window;
    std::optional<std::string> folder;  // uninstall: the argument after "--uninstall"
};

// "--uninstall" (exactly) anywhere wins and takes the next argument as its folder; else one of the
// nine silent flags (any letter case) is a silent update; else the window.
ModeChoice select_mode(const std::vector<std::string>& args);

using ShowError = std::function<void(const std::string&)>;

// Installs into the detected folder (else the default one) and starts the program: 0, or 1 after
// one shown error.
int run_silent_update(const ShowError& show_error);
// The uninstall mode: 0, or 1 after one shown error.
int run_uninstall(const std::optional<std::string>& folder, const ShowError& show_error);

// The installer's error box, captioned "Zarvel Setup"; the text also goes to standard error, which
// is all there is without a display.
void show_error_box(const std::string& text);

// The whole process: the exit code.
int installer_main(int argc, char** argv);

}  // namespace zarvel::installer
