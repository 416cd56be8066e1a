#pragma once
// A small registry of keys and typed values, one file per hive.
//
// Keys are paths of names separated by backslashes, compared without regard to ASCII letter case, and
// created with their missing parents. Values keep the order in which they were first written; subkeys
// are listed in a stable order (their names compared without case). Every change rewrites the hive's
// file atomically under a lock, so two processes writing the same hive never lose each other's keys.
//
// Hive files: $ZARVEL_REGISTRY_DIR/<hive>.json when that variable names an absolute folder (tests);
// otherwise the current user's hive lies in the user's configuration folder and the machine hive in
// /etc/zarvel/registry (read-only for the user).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

namespace zarvel::platform::registry {

enum class Hive { current_user, local_machine };

enum class Kind { sz, expand_sz, multi_sz, dword, binary };

struct Value {
    Kind kind = Kind::sz;
    std::string text;                 // sz, expand_sz; multi_sz items joined by NUL characters
    std::uint32_t dword = 0;          // dword
    std::vector<std::uint8_t> bytes;  // binary
};

// The file that holds a hive.
std::optional<std::filesystem::path> hive_file(Hive hive);

// Whether the key exists.
bool key_exists(Hive hive, std::string_view key);
// Creates the key and its missing parents; an existing key is only opened.
Status create_key(Hive hive, std::string_view key);
// Writes one value, creating the key (and its parents) when it is missing.
Status set_value(Hive hive, std::string_view key, std::string_view name, const Value& value);
Status set_string(Hive hive, std::string_view key, std::string_view name, std::string_view text);
Status set_dword(Hive hive, std::string_view key, std::string_view name, std::uint32_t value);
// One value; none when the key or the value is missing.
std::optional<Value> get_value(Hive hive, std::string_view key, std::string_view name);
// A value read as text: sz and expand_sz as stored (not expanded), multi_sz with its items joined by
// line feeds; none when missing or of another kind.
std::optional<std::string> get_text(Hive hive, std::string_view key, std::string_view name);
// The names of the key's direct subkeys in enumeration order; empty when the key is missing.
std::vector<std::string> subkeys(Hive hive, std::string_view key);
// Removes one value. Fails when the key or the value does not exist.
Status delete_value(Hive hive, std::string_view key, std::string_view name);
// Removes a key with everything below it. Fails when the key does not exist.
Status delete_tree(Hive hive, std::string_view key);

}  // namespace zarvel::platform::registry
