#pragma once
// The tray icon "zarvel-tray" and the tray panel toggle beside it.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "common/result.hpp"
#include "desktop/src/lib/tray_state.hpp"
#include "platform/tray.hpp"

namespace zarvel::shell {
class App;
}

namespace zarvel::desktop_tray {

inline constexpr const char* kTrayIconId = "zarvel-tray";
inline constexpr const char* kTrayTooltip = "Zarvel";
inline constexpr const char* kTrayPanel = "zarvel-tray-panel";
inline constexpr const char* kTrayOpenEvent = "zarvel-tray-open";

// The icon, kept in the application's managed state: it goes with the App, whose windows and event
// loop it needs, and its click callback (which holds the App) goes with it. The process normally
// ends without taking the App down; a test that destroys its App removes the icon then.
struct TrayIconHolder {
    std::unique_ptr<tray::Icon> icon;
};

using ShowMain = std::function<void(shell::App&)>;

// How the desktop-shell commands bring the main window back; kept in the managed state by the set-up
// hook (the program's show_main_window).
struct ShowMainHook {
    ShowMain show;
};

// Each showing of the panel and each hide_tray_panel moves it on; a dismissal watch acts only while it
// still holds the value it was started with.
std::uint64_t tray_panel_generation();

// Main thread, from the set-up hook: builds the icon from a copy of the 32 x 32 RGBA window icon,
// tooltip "Zarvel", no menu. No tray host is not a failure.
Status create_tray_icon(shell::App& app, std::span<const std::uint8_t> rgba32, ShowMain show_main);

// Main thread: the icon's image (the window icon, or the drawn mark of the voice status and the
// unread count) and tooltip for a changed state; nothing while there is no icon yet.
void redraw_tray_icon(shell::App& app, const DesktopState& state);

// Main thread: what an icon click does (tray_action).
void handle_tray_icon_event(shell::App& app, const tray::Click& click, const ShowMain& show_main);

// Main thread: hides a shown panel, else places it beside the click (rounded, on top, not focused),
// starts its dismissal watch (a button press outside the panel and the icon, or Escape, hides it) and
// tells its page ("zarvel-tray-open"). icon: where the host says the icon is, if it does.
void show_tray_panel(shell::App& app, double x, double y, const ShowMain& show_main,
                     std::optional<tray::IconRect> icon = std::nullopt);

// Main thread: hides the panel and retires its dismissal watch.
void hide_tray_panel(shell::App& app);

// The panel window's page-load hook: once its page has finished loading, the hidden panel is put at
// the low memory target 2 s later (unless it is on screen by then).
void on_tray_panel_page_load(shell::App& app, const std::string& label, const std::string& url);

}  // namespace zarvel::desktop_tray
