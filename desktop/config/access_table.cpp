#include "desktop/config/access_table.hpp"

namespace zarvel::config {

AccessTable build_access_table() {
    AccessTable table;
    // The link opener's facility-wide scope: the URL patterns it may open.
    AccessScope opener;
    for (const char* pattern : {"mailto:*", "tel:*", "http://*", "https://*"}) {
        ScopeValue::Map entry;
        entry.emplace("url", ScopeValue{std::string(pattern)});
        opener.allow.push_back(ScopeValue{std::move(entry)});
    }
    table.facility_scopes.emplace("opener", std::move(opener));
    table.own_commands_checked = false;
    return table;
}

}  // namespace zarvel::config
