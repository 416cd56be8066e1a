#pragma once
// The Microsoft sign-in window (`microsoft-oauth`): a web view on the Microsoft authorisation page
// whose navigations are held to https pages of the two Microsoft sign-in hosts. Reaching the desktop
// redirect page hands its query to the front end as `oauth_callback` and closes the window.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::oauth {

inline constexpr std::string_view kMicrosoftWindowLabel = "microsoft-oauth";
inline constexpr std::string_view kMicrosoftWindowTitle = "Sign in to Microsoft";
inline constexpr int kMicrosoftWindowWidth = 500;
inline constexpr int kMicrosoftWindowHeight = 600;
inline constexpr std::string_view kMicrosoftRedirectPath = "/oauth20_desktop.srf";

// What one navigation in the window leads to.
struct NavigationDecision {
    bool allow = false;
    // For the desktop redirect page: the `oauth_callback` payload (the target's query as written,
    // "error=unknown" when it has none); the window is then closed.
    std::optional<std::string> callback;
};

// The navigation rules: pure, for every target URL the window is about to load.
NavigationDecision microsoft_navigation(std::string_view target);

// What the command needs of the application shell.
struct MicrosoftWindowServices {
    // Creates a web-view window with this label, title and inner size on an external URL; the policy
    // is asked before every navigation and returns whether it may go on. The error is the window
    // layer's text (for example when a window with the label exists).
    std::function<Status(const std::string& label, const std::string& url, const std::string& title,
                         int width, int height, std::function<bool(const std::string& target)> policy)>
        create_window;
    // Asks the window with this label to close (nothing when there is none).
    std::function<void(const std::string& label)> close_window;
    // Emits an event with a JSON payload to every listener.
    std::function<void(const std::string& event, const json::Json& payload)> emit;
};

// zarvel_start_microsoft_login: checks the URL against the two hosts and opens the window on the
// checked URL's serialisation. Errors: the check's texts, or the window layer's text.
Status start_microsoft_login(std::string_view url, const MicrosoftWindowServices& services);

}  // namespace zarvel::oauth
