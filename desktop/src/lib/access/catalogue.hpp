#pragma once
// The shell's permission catalogue: for each facility a page may address, its operations and its
// default set. Each operation has two permissions, "allow-<operation>" and "deny-<operation>"; the
// link opener has one more, "allow-default-urls", that carries its URL patterns. The umbrella entry
// "core" stands for the default sets of the nine core facilities.
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zarvel::access {

struct FacilityEntry {
    std::string_view name;  // as in an operation key: "window", "opener", …
    bool core;              // one of the nine groups the umbrella's default set names
    std::span<const std::string_view> operations;
    std::span<const std::string_view> default_set;  // a subset of operations
};

// The thirteen facilities with operations, in catalogue order (the umbrella is not an entry here).
std::span<const FacilityEntry> facility_catalogue();
const FacilityEntry* find_facility(std::string_view name);

// The umbrella entry's name and the link opener's scope permission.
inline constexpr std::string_view kUmbrellaEntry = "core";
inline constexpr std::string_view kOpenerUrlPermission = "allow-default-urls";

// The link opener's URL patterns, each a scope entry {"url": pattern}.
std::vector<json::Json> opener_url_patterns();

struct PermissionEntry {
    std::string facility;
    std::string identifier;  // "allow-inner-size", "deny-inner-size", "allow-default-urls"
    std::vector<std::string> allows;
    std::vector<std::string> denies;
    bool has_scope = false;
};
// Every permission of the catalogue, facility by facility.
std::vector<PermissionEntry> catalogue_permissions();

// The operation key a page call names: "<facility>|<operation>".
std::string operation_key(std::string_view facility, std::string_view operation);

}  // namespace zarvel::access
