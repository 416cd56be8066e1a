/*
 * Holds the fixed sign-in host lists and checks a URL against one of them, returning the parsed
 * URL so callers open its serialisation rather than the text they were given. query_parameter
 * pulls one form-encoded value out of a raw query.
 */
#include "desktop/src/oauth/sign_in_url.hpp"

#include <array>

#include "common/text.hpp"

namespace zarvel::oauth {

namespace {

constexpr std::array<std::string_view, 4> kProviderHosts = {"github.com", "discord.com",
                                                            "accounts.spotify.com", "id.twitch.tv"};
constexpr std::array<std::string_view, 2> kMicrosoftHosts = {kMicrosoftAccountHost, kMicrosoftIdentityHost};

}  // namespace

std::span<const std::string_view> provider_hosts() {
    return kProviderHosts;
}
std::span<const std::string_view> microsoft_hosts() {
    return kMicrosoftHosts;
}

Result<url::Url> check_sign_in_url(std::string_view text, std::span<const std::string_view> allowed_hosts) {
    auto parsed = url::parse(text);
    if (!parsed) return fail("Invalid sign-in URL");
    if (parsed->scheme != "https") return fail("Sign-in URL must use https");
    // Lower-casing lets "Login.Live.com" match; a URL without a host compares as "" and matches no
    // listed host.
    const std::string host = ascii_lower(parsed->host.value_or(""));
    for (auto allowed : allowed_hosts)
        if (host == allowed) return parsed;
    return fail("Refusing to open an unexpected sign-in host: " + host);
}

std::optional<std::string> query_parameter(std::string_view query, std::string_view name) {
    while (true) {
        const auto amp = query.find('&');
        const std::string_view piece = query.substr(0, amp);
        // The piece must be longer than the name with '=' right after it, so "state" alone or
        // "stateX=1" is skipped while "state=" yields "". For "a=1&state=x+y" the second piece
        // gives "x y"; '+' is replaced before percent-decoding, so an encoded plus stays a plus.
        if (piece.size() > name.size() && piece.substr(0, name.size()) == name && piece[name.size()] == '=') {
            std::string value(piece.substr(name.size() + 1));
            for (auto& c : value)
                if (c == '+') c = ' ';
            return url::percent_decode(value);
        }
        if (amp == std::string_view::npos) return std::nullopt;
        query.remove_prefix(amp + 1);
    }
}

}  // namespace zarvel::oauth
