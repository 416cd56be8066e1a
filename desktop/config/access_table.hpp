#pragma once
// The access rules of the pages: which shell operations a page may call from which window, and which
// links the link opener may open. Built once by build_context and handed to the shell's access
// authority; never changed while the program runs. The program's own commands are not in it.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace zarvel::config {

// A small self-describing value of a scope entry.
struct ScopeValue {
    using List = std::vector<ScopeValue>;
    using Map = std::map<std::string, ScopeValue>;
    std::variant<std::monostate, bool, double, std::string, List, Map> value;
};

struct AccessScope {
    std::vector<ScopeValue> allow;
    std::vector<ScopeValue> deny;
};

enum class AccessContext { own_pages, remote };

// One grant of one operation.
struct AccessGrant {
    AccessContext context = AccessContext::own_pages;
    std::string remote_pattern;                 // only for AccessContext::remote
    std::vector<std::string> window_patterns;   // glob patterns on the calling window's label
    std::vector<std::string> webview_patterns;  // glob patterns on the calling web view's label
    std::optional<std::uint32_t> scope;         // into AccessTable::scopes
};

struct AccessTable {
    // Operation key ("<facility>|<operation>" in the shell's naming) to its grants, tried in order.
    std::map<std::string, std::vector<AccessGrant>> grants;
    std::map<std::string, std::vector<AccessGrant>> denials;
    std::map<std::uint32_t, AccessScope> scopes;
    std::map<std::string, AccessScope> facility_scopes;  // facility name to its scope
    bool own_commands_checked = false;                   // the program defines no own entries
};

// The hook through which the configuration gets its access table. The grant data is keyed by the
// shell's own operation names; until it is filled in, the table grants nothing (every shell
// operation is refused) apart from the link opener's URL scope.
AccessTable build_access_table();

}  // namespace zarvel::config
