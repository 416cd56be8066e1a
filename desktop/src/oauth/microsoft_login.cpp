/*
 * Decides, for each navigation of the Microsoft sign-in web view, whether it may go on or is the
 * desktop redirect that carries the result, and opens that window once its starting URL passes the
 * host check. start_microsoft_login wraps microsoft_navigation in a policy that the window layer
 * calls before every load. Reaching the redirect emits `oauth_callback` with the raw query and
 * then asks for the window to close.
 */
#include "desktop/src/oauth/microsoft_login.hpp"

#include "common/url.hpp"
#include "desktop/src/oauth/sign_in_url.hpp"

namespace zarvel::oauth {

namespace {

// The query exactly as the target wrote it: after the first '?', up to the fragment.
std::optional<std::string> raw_query(std::string_view target) {
    const auto hash = target.find('#');
    const std::string_view before_fragment = target.substr(0, hash);
    const auto q = before_fragment.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    return std::string(before_fragment.substr(q + 1));
}

}  // namespace

NavigationDecision microsoft_navigation(std::string_view target) {
    NavigationDecision d;
    auto parsed = url::parse(target);
    if (!parsed || parsed->scheme != "https" || !parsed->host) return d;
    const std::string& host = *parsed->host;
    if (host == kMicrosoftAccountHost && parsed->path == kMicrosoftRedirectPath) {
        // The parsed URL knows whether a query is present; its text is taken as written.
        d.callback = parsed->query ? raw_query(target).value_or("") : "error=unknown";
        return d;
    }
    // The redirect page returns earlier with allow still false, so it is never loaded; any other
    // https page goes on only on an exact host match.
    for (auto allowed : microsoft_hosts())
        if (host == allowed) d.allow = true;
    return d;
}

Status start_microsoft_login(std::string_view url, const MicrosoftWindowServices& services) {
    auto checked = check_sign_in_url(url, microsoft_hosts());
    if (!checked) return fail(checked.error());
    if (!services.create_window) return fail("Windows cannot be opened in this build");
    auto policy = [services](const std::string& target) {
        const NavigationDecision d = microsoft_navigation(target);
        if (d.callback) {
            if (services.emit) services.emit("oauth_callback", json::Json(*d.callback));
            if (services.close_window) services.close_window(std::string(kMicrosoftWindowLabel));
        }
        return d.allow;
    };
    return services.create_window(std::string(kMicrosoftWindowLabel), checked->href(),
                                  std::string(kMicrosoftWindowTitle), kMicrosoftWindowWidth,
                                  kMicrosoftWindowHeight, policy);
}

}  // namespace zarvel::oauth
