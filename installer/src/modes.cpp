/*
 * Chooses the installer's mode from its arguments and runs the two modes that have no window.
 * Failures go to a caller-supplied error callback. A silent update installs into the detected
 * folder, or else the default one, and then starts the program. Uninstall delegates to uninstall()
 * and shows its message only on a non-zero exit code.
 */
#include "installer/src/modes.hpp"

#include "common/unicode_case.hpp"
#include "installer/src/folder_rules.hpp"
#include "installer/src/install_engine.hpp"
#include "installer/src/launch.hpp"
#include "installer/src/uninstall.hpp"

namespace zarvel::installer {

ModeChoice select_mode(const std::vector<std::string>& args) {
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Checked before the silent flags, so {"/S", "--uninstall", "/opt/z"} uninstalls with
        // folder "/opt/z". A trailing "--uninstall" gives no folder.
        if (args[i] == "--uninstall") {
            if (i + 1 < args.size()) return {Mode::uninstall, args[i + 1]};
            return {Mode::uninstall, std::nullopt};
        }
    }
    static constexpr std::string_view kSilent[] = {"/s",      "-s",         "/q",      "-q",      "/silent",
                                                   "/verysilent", "/update", "--quiet", "--silent"};
    for (const auto& a : args) {
        // Lower-cased first, so "/VERYSILENT" and "-Q" match too.
        const std::string lower = unicode_lower(a);
        for (auto flag : kSilent)
            if (lower == flag) return {Mode::silent_update, std::nullopt};
    }
    return {Mode::window, std::nullopt};
}

int run_silent_update(const ShowError& show_error) {
    const auto existing = detect_existing();
    const std::string folder = existing ? existing->dir : default_install_dir();
    // Stops at the first failure: a failed install never launches the program.
    if (auto st = run_install(folder, false, false, true); !st) {
        show_error(st.error());
        return 1;
    }
    if (auto st = launch_app(folder); !st) {
        show_error(st.error());
        return 1;
    }
    return 0;
}

int run_uninstall(const std::optional<std::string>& folder, const ShowError& show_error) {
    auto outcome = uninstall(folder);
    if (outcome.exit_code != 0) show_error(outcome.error);
    return outcome.exit_code;
}

}  // namespace zarvel::installer
