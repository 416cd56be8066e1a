#pragma once
// Front-end access control: which shell operations a page may call from which window, and which
// links the link opener may open. Built once at start and never changed; the shell consults it on
// every call from a page.
//
// The rules:
//   1. the program's own commands, called from the program's own pages, pass whatever the window
//      (a command that must run only from `main` checks the label itself);
//   2. a page that is not one of the program's own is refused everything;
//   3. a shell operation passes only when a grant under its key admits the calling window's label;
//   4. the link opener opens a URL only when it matches an allowed pattern of its scope.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::access {

enum class PageContext { own, remote };

struct AccessGrant {
    PageContext context = PageContext::own;
    std::vector<std::string> window_patterns;   // glob patterns over the calling window's label
    std::vector<std::string> webview_patterns;  // glob patterns over the calling web view's label
    std::optional<std::uint32_t> scope;         // into AccessTable::operation_scopes
};

// Allowed and denied entries, each a small self-describing value (for the opener: {"url": pattern}).
struct Scope {
    std::vector<json::Json> allow;
    std::vector<json::Json> deny;
};

struct AccessTable {
    std::map<std::string, std::vector<AccessGrant>> grants;   // by operation key, sorted
    std::map<std::string, std::vector<AccessGrant>> denials;  // same shape
    std::map<std::uint32_t, Scope> operation_scopes;
    std::map<std::string, Scope> facility_scopes;  // by facility name
    bool own_commands_checked = false;             // the program defines no access entries of its own
};

// Window labels of the program.
inline constexpr std::string_view kMainWindow = "main";
inline constexpr std::string_view kGameOverlayWindow = "zarvel-game-overlay";
inline constexpr std::string_view kTrayPanelWindow = "zarvel-tray-panel";
inline constexpr std::string_view kClipNoticeWindow = "zarvel-clip-notice";
inline constexpr std::string_view kOverlayWindow = "zarvel-overlay";

// The table of the program's grants; fails when a window pattern does not compile.
Result<AccessTable> build_access_table();

// Glob matching of a label: '*' any run of characters, '?' one character; everything else literal.
bool glob_match(std::string_view pattern, std::string_view text);
// A pattern compiles when it is not empty and holds no control character.
bool glob_compiles(std::string_view pattern);

// The program's own page origin, and in a development build its development server's.
inline constexpr std::string_view kOwnPageOrigin = "zarvel://localhost";
inline constexpr std::string_view kDevServerOrigins[] = {"http://localhost:5173", "http://127.0.0.1:5173"};
PageContext classify_origin(std::string_view origin, bool development_build);

struct Caller {
    std::string window;   // the calling window's label
    std::string webview;  // the calling web view's label (the window's, here)
    PageContext page = PageContext::remote;
};

// A facility operation named by a call: "<facility>|<operation>".
struct OperationKey {
    std::string facility;
    std::string operation;
};
std::optional<OperationKey> parse_operation_key(std::string_view name);

// Rule 1 and 2: an own command.
Status check_own_command(const AccessTable& table, const Caller& caller, std::string_view command);
// Rules 2 and 3: a shell operation by key.
Status check_shell_operation(const AccessTable& table, const Caller& caller, std::string_view key);
// Rule 4: a URL for the link opener.
Status check_opener_url(const AccessTable& table, std::string_view url);

// The whole check for one call: an own command (is_own_command) or a shell operation; for the link
// opener's open_url the argument "url" must fit the scope too.
Status check_call(const AccessTable& table, const Caller& caller, std::string_view name,
                  const json::Json& args, bool is_own_command);

}  // namespace zarvel::access
