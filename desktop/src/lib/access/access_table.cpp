/*
 * Builds the table of which program windows may call which shell operations, and checks each call
 * from a web page against it. program_grants lists the operation keys for each window.
 * build_access_table turns each key into one AccessGrant that admits pages of the program's own
 * origin whose window name matches the window as a glob, and it gives the "opener" facility its
 * URL scope. check_call sends a program command to check_own_command and a "facility|operation"
 * name to check_shell_operation, where a denial overrides any grant. open_url additionally goes
 * through the opener URL check. Pages of a remote origin are refused on every path.
 */
#include "desktop/src/lib/access/access_table.hpp"

#include <algorithm>
#include <utility>

#include "common/text.hpp"
#include "common/url.hpp"
#include "desktop/src/lib/access/catalogue.hpp"

namespace zarvel::access {

namespace {

// One window name and the operation keys it is granted.
struct WindowGrant {
    std::string_view window;
    std::vector<std::string> keys;
};

// Turns a facility's default operations into keys; an unknown facility gives an empty list.
std::vector<std::string> default_keys(std::string_view facility) {
    std::vector<std::string> keys;
    if (const FacilityEntry* f = find_facility(facility))
        for (std::string_view op : f->default_set) keys.push_back(operation_key(f->name, op));
    return keys;
}

void append(std::vector<std::string>& to, const std::vector<std::string>& from) {
    to.insert(to.end(), from.begin(), from.end());
}

// The grants by window, in label order; a key's records keep this order.
std::vector<WindowGrant> program_grants() {
    const std::vector<std::string> listening = {"event|listen", "event|unlisten"};

    std::vector<std::string> main;
    // Each core facility contributes its default set to the main window.
    for (const auto& f : facility_catalogue())
        if (f.core) append(main, default_keys(f.name));
    for (std::string_view op : {"close", "hide", "maximize", "minimize", "set_fullscreen", "start_dragging",
                                "toggle_maximize", "unmaximize"})
        main.push_back(operation_key("window", op));
    // The main window's own list names these three again beside the default set.
    for (std::string_view op : {"internal_toggle_maximize", "is_fullscreen", "is_maximized"})
        main.push_back(operation_key("window", op));
    append(main, default_keys("opener"));
    main.push_back(operation_key("process", "restart"));
    append(main, default_keys("updater"));

    // Each key becomes one record for each window that lists it. A key listed twice for the main
    // window gets two equal records, which any_admits treats like one.
    return {
        {kClipNoticeWindow, listening},
        {kMainWindow, main},
        {kGameOverlayWindow, default_keys("event")},
        {kOverlayWindow, listening},
        {kTrayPanelWindow, listening},
    };
}

// The page context must match exactly. After that, a match of either the window or the webview
// pattern admits the caller.
bool record_admits(const AccessGrant& g, const Caller& caller) {
    if (g.context != caller.page) return false;
    for (const auto& p : g.window_patterns)
        if (glob_match(p, caller.window)) return true;
    for (const auto& p : g.webview_patterns)
        if (glob_match(p, caller.webview)) return true;
    return false;
}

// A key with no records admits nobody.
bool any_admits(const std::map<std::string, std::vector<AccessGrant>>& m, std::string_view key,
                const Caller& caller) {
    auto it = m.find(std::string(key));
    if (it == m.end()) return false;
    return std::any_of(it->second.begin(), it->second.end(),
                       [&](const AccessGrant& g) { return record_admits(g, caller); });
}

// Facility names also allow upper case and '-'; operation names allow only lower case, digits and
// '_'.
bool facility_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool operation_name_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

// An entry admits only through a string "url" field that globs against the normalised href.
bool url_pattern_matches(const json::Json& entry, std::string_view href) {
    const auto it = entry.find("url");
    return it != entry.end() && it->is_string() && glob_match(it->get_ref<const std::string&>(), href);
}

}  // namespace

// Only '*' and '?' are special. Example: pattern "a*c" with "abbc": 'a' matches, '*' records
// star=1 and mark=1, 'b' fails against 'c' twice, and each failure retries with the star taking
// one more character, until 'c' matches at the end. An empty text matches only an empty or all-'*'
// pattern.
bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative matching with one backtrack point for the last '*'.
    std::size_t p = 0, t = 0, star = std::string_view::npos, mark = 0;
    while (t < text.size()) {
        if (p < pattern.size() && (pattern[p] == '?' || pattern[p] == text[t])) {
            ++p;
            ++t;
        } else if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            mark = t;
        } else if (star != std::string_view::npos) {
            p = star + 1;
            t = ++mark;
        } else {
            return false;
        }
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

// A pattern compiles when it is not empty and contains no control character below 0x20.
bool glob_compiles(std::string_view pattern) {
    return !pattern.empty() && std::none_of(pattern.begin(), pattern.end(),
                                            [](char c) { return static_cast<unsigned char>(c) < 0x20; });
}

// Fails on the first invalid window pattern. own_commands_checked false lets any page of the
// program's own origin call the program's commands.
Result<AccessTable> build_access_table() {
    AccessTable table;
    for (const auto& wg : program_grants()) {
        if (!glob_compiles(wg.window))
            return fail("The window pattern \"" + std::string(wg.window) + "\" is not valid");
        for (const auto& key : wg.keys)
            table.grants[key].push_back(
                AccessGrant{PageContext::own, {std::string(wg.window)}, {}, std::nullopt});
    }
    table.facility_scopes["opener"] = Scope{opener_url_patterns(), {}};
    table.own_commands_checked = false;
    return table;
}

// Dev server origins count as the program's own only in development builds.
PageContext classify_origin(std::string_view origin, bool development_build) {
    if (origin == kOwnPageOrigin) return PageContext::own;
    if (development_build)
        for (std::string_view dev : kDevServerOrigins)
            if (origin == dev) return PageContext::own;
    return PageContext::remote;
}

// Splits at the first '|', and both sides must be non-empty. "window|close" parses; "window|"
// doesn't; "a|b|c" fails because '|' is not allowed in an operation.
std::optional<OperationKey> parse_operation_key(std::string_view name) {
    const auto colon = name.find('|');
    if (colon == std::string_view::npos || colon == 0 || colon + 1 == name.size()) return std::nullopt;
    const std::string_view facility = name.substr(0, colon);
    const std::string_view operation = name.substr(colon + 1);
    if (!std::all_of(facility.begin(), facility.end(), facility_name_char) ||
        !std::all_of(operation.begin(), operation.end(), operation_name_char))
        return std::nullopt;
    return OperationKey{std::string(facility), std::string(operation)};
}

Status check_own_command(const AccessTable& table, const Caller& caller, std::string_view command) {
    if (caller.page != PageContext::own)
        return fail("Pages from other sites can't call the program's commands");
    if (table.own_commands_checked && !any_admits(table.grants, command, caller))
        return fail("The window \"" + caller.window + "\" can't call " + std::string(command));
    return {};
}

// A matching denial refuses the call even when a grant also matches.
Status check_shell_operation(const AccessTable& table, const Caller& caller, std::string_view key) {
    if (caller.page != PageContext::own) return fail("Pages from other sites can't use the shell");
    if (any_admits(table.denials, key, caller) || !any_admits(table.grants, key, caller))
        return fail("The window \"" + caller.window + "\" can't use " + std::string(key));
    return {};
}

// The URL is normalised through url::parse and href. Deny patterns are checked first, then allow
// patterns. An unparsable URL, a missing opener scope, or no matching allow pattern refuses the
// link.
Status check_opener_url(const AccessTable& table, std::string_view url) {
    const auto scope = table.facility_scopes.find("opener");
    auto parsed = url::parse(url);
    if (scope == table.facility_scopes.end() || !parsed) return fail("That link can't be opened");
    const std::string href = parsed->href();
    for (const auto& d : scope->second.deny)
        if (url_pattern_matches(d, href)) return fail("That link can't be opened");
    for (const auto& a : scope->second.allow)
        if (url_pattern_matches(a, href)) return {};
    return fail("That link can't be opened");
}

Status check_call(const AccessTable& table, const Caller& caller, std::string_view name,
                  const json::Json& args, bool is_own_command) {
    if (is_own_command) return check_own_command(table, caller, name);
    const auto key = parse_operation_key(name);
    // A name that is not an operation key gets the same refusal as a program command when it comes
    // from a remote page. An own page is told the name, cut to 120 code points.
    if (!key) {
        if (caller.page != PageContext::own)
            return fail("Pages from other sites can't call the program's commands");
        return fail("\"" + cut_code_points(name, 120) + "\" is not a command of this program");
    }
    if (auto s = check_shell_operation(table, caller, name); !s) return s;
    if (key->facility == "opener" && key->operation == "open_url") {
        // Args that are not an object count as having no url.
        const auto u = args.is_object() ? args.find("url") : args.end();
        if (u == args.end() || !u->is_string()) return fail("That link can't be opened");
        return check_opener_url(table, u->get_ref<const std::string&>());
    }
    return {};
}

}  // namespace zarvel::access
