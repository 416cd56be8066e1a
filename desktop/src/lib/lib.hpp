#pragma once
// Start-up of zarvel-desktop and the application hooks it installs in the shell.
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/result.hpp"
#include "shell/app.hpp"
#include "shell/scheme.hpp"

namespace zarvel::config {
struct AppContext;
}

namespace zarvel::lib {

inline constexpr const char* kMainWindow = "main";
inline constexpr const char* kTrayPanelWindow = "zarvel-tray-panel";
inline constexpr const char* kClipScheme = "zarclip";
inline constexpr std::size_t kConfigThreadStack = 8u * 1024 * 1024;

// The program: builds the configuration, the plug-ins, the hooks and the application, then runs the
// event loop. Ends the process (exit code as requested, 101 when start-up fails); never returns.
[[noreturn]] void run();

// Unminimizes, shows, makes the web view visible and focuses `main`, in that order, on the main
// thread (posted when called elsewhere). Nothing when there is no `main`; failing steps are ignored.
void show_main_window(shell::App& app);

// A close request of `main` is prevented and the window hidden; every other event is left alone.
void on_main_window_event(shell::App& app, const std::string& label, shell::WindowEvent& event);

// A later start of the program: shows `main`; the arguments and working folder are not used.
void on_second_instance(shell::App& app, std::vector<std::string> args, std::string cwd);

// The zarclip scheme: serves each request on a new detached thread.
void spawn_clip_request_thread(shell::SchemeRequest request, shell::SchemeResponder responder);

// On the exit-requested event: bumps the three poller generations, then stops the clip engine.
void app_exit_hook(shell::App& app, const shell::RunEvent& event);

// The clip engine's share of the exit. The clip engine slot is not built yet: this does nothing.
void stop_clip_engine_on_exit();

// The set-up hook: registers TrayState and the show-main hook. The hidden tray panel window and the
// tray icon wait for main's page (finish_setup); nothing else is on the way to its first paint.
Status setup(shell::App& app, const config::AppContext& context);

// main's page-load hook: the rest of the set-up runs once the loaded page has been drawn (an idle
// callback at low priority). The set-up also runs it 5 s after the start should main never load.
void on_main_page_load(shell::App& app, const std::string& label, const std::string& url);

// Main thread, once (later calls do nothing): creates the hidden tray panel window and the tray
// icon, and shows on the icon a state pushed before it existed. A failure ends the program as a
// failed set-up does (101). Whatever needs the panel or the icon before then may call it.
void finish_setup(shell::App& app);

// The access rules for one call from a page (or the harness): a shell operation needs a grant for the
// calling window; the program's own commands pass from own pages.
Status check_page_call(const config::AppContext& context, const shell::InvokeCall& call);

// Opens a bridge message: only calls sealed by the isolation page under this start's key pass.
std::variant<shell::protocol::ParsedMessage, shell::InvokeError> open_page_message(
    const config::AppContext& context, const std::string& json_text, std::optional<shell::Bytes> raw_body);

// The isolation scheme: the isolation page for windows that show an own page, 403 for any other.
void serve_isolation_request(const config::AppContext& context, const shell::App* app,
                             const shell::SchemeRequest& request, const shell::SchemeResponder& responder);

// The shell's settings from the built-in configuration (windows, identity, the page scheme).
shell::AppSettings shell_settings(std::shared_ptr<const config::AppContext> context);

}  // namespace zarvel::lib
