/*
 * Turns the configured origin into the websocket URL, then splits that URL into what the handshake
 * needs. It also checks connection ids and builds and checks the Sec-WebSocket-Protocol value that
 * carries the session tag, token and proof. socket_target parses the URL that realtime_socket_url
 * produces.
 */
#include "desktop/src/realtime/realtime_url.hpp"

#include "common/uuid_forms.hpp"

#include "common/text.hpp"
#include "common/url.hpp"

namespace zarvel::realtime {

Result<std::string> realtime_socket_url(std::string_view origin) {
    auto u = url::parse(origin);
    if (!u) return fail("Invalid Zarvel realtime URL");
    const std::string& s = u->scheme;
    // http and https are accepted here and mapped to ws and wss below.
    const bool scheme_ok = s == "ws" || s == "wss" || s == "http" || s == "https";
    if (!scheme_ok || !u->host || u->host->empty() || !u->username.empty() || !u->password.empty() ||
        u->query || u->fragment || (u->path != "/" && u->path != "/ws"))
        return fail("Zarvel realtime URL must be an http(s) or ws(s) origin");
    const std::string scheme = s == "http" ? "ws" : s == "https" ? "wss" : s;
    std::string out = scheme + "://" + *u->host;
    // The parser keeps a port only when it is not the scheme's default; http and ws share 80, https
    // and wss 443.
    if (u->port) out += ":" + std::to_string(*u->port);
    return out + "/ws";
}

Result<SocketTarget> socket_target(std::string_view socket_url) {
    auto u = url::parse(socket_url);
    if (!u || (u->scheme != "ws" && u->scheme != "wss") || !u->host || u->host->empty())
        return fail("Invalid Zarvel realtime connection URL");
    SocketTarget t;
    t.tls = u->scheme == "wss";
    t.host = *u->host;
    // Drops the brackets of an IPv6 literal for resolution: "[::1]" becomes "::1", while
    // host_header keeps the brackets.
    if (t.host.front() == '[') t.host = t.host.substr(1, t.host.size() - 2);
    t.port = std::to_string(u->port.value_or(t.tls ? 443 : 80));
    t.host_header = *u->host + (u->port ? ":" + std::to_string(*u->port) : "");
    t.path = u->path;
    if (u->query) t.path += "?" + *u->query;
    return t;
}

bool is_uuid_text(std::string_view t) {
    return parse_uuid_any_form(t).has_value();
}

std::vector<std::string> protocol_items(std::string_view session_tag, std::string_view token,
                                        const std::optional<std::string>& proof) {
    std::vector<std::string> items{std::string(session_tag), std::string(token)};
    if (proof) items.push_back(*proof);
    return items;
}

Result<std::string> protocol_header(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) {
        if (!out.empty()) out += ", ";
        out += item;
    }
    for (unsigned char c : out)
        if (!(c == '\t' || (c >= 0x20 && c < 0x7f))) return fail("Invalid Zarvel session credential");
    return out;
}

bool accepted_protocol(std::string_view reply_header, const std::vector<std::string>& offered) {
    const std::string_view chosen = trim_ascii(reply_header);
    // An empty or whitespace-only reply means the backend chose nothing, which counts as refusal.
    if (chosen.empty()) return false;
    // The whole trimmed value must equal one offered item; an echoed list of several items matches
    // none.
    for (const auto& item : offered)
        if (chosen == item) return true;
    return false;
}

}  // namespace zarvel::realtime
