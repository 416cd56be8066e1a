#pragma once
// The sign-in URL check shared by the account-linking flow and the Microsoft sign-in window: an https
// URL on one of a fixed list of hosts.
#include <span>
#include <string>
#include <string_view>

#include "common/result.hpp"
#include "common/url.hpp"

namespace zarvel::oauth {

// The providers' sign-in hosts for account linking (GitHub, Discord, Spotify, Twitch), lower case.
std::span<const std::string_view> provider_hosts();
// The Microsoft account host (which serves the desktop redirect page) and the identity platform host.
inline constexpr std::string_view kMicrosoftAccountHost = "login.live.com";
inline constexpr std::string_view kMicrosoftIdentityHost = "login.microsoftonline.com";
std::span<const std::string_view> microsoft_hosts();

// Parses the text and accepts it when its scheme is https and its host (lower case, without port)
// equals one of the allowed hosts exactly. Errors: "Invalid sign-in URL", "Sign-in URL must use https",
// "Refusing to open an unexpected sign-in host: <host>".
Result<url::Url> check_sign_in_url(std::string_view text, std::span<const std::string_view> allowed_hosts);

// The first `name=` parameter of a query text ("a=1&state=x"), form-decoded ('+' is a space);
// nothing when the query has no such parameter.
std::optional<std::string> query_parameter(std::string_view query, std::string_view name);

}  // namespace zarvel::oauth
