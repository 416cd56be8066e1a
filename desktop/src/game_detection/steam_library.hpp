#pragma once
// The Steam client's own files: where it is installed, its library folders and whether an app of
// it is fully installed. Only reads.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::game_detection {

namespace fs = std::filesystem;

// Largest library list and app manifest read here; larger files are not parsed.
inline constexpr std::uint64_t kLibraryFoldersMaxBytes = 1'048'576;
inline constexpr std::uint64_t kAppManifestMaxBytes = 262'144;
inline constexpr std::uint64_t kSteamRegistryMaxBytes = 1'048'576;

// A value of the client's current-user key (Software\Valve\Steam), read from the registry file
// it keeps under the home folder (~/.steam/registry.vdf).
std::optional<std::string> steam_registry_value(std::string_view name);

// The Steam root folder: the "SteamPath" value when it names an existing folder (1 to 1,024
// bytes), else ~/.steam/steam, else Steam under the user's data folder (~/.local/share/Steam).
// The folder found is resolved to its real path, as running processes report theirs.
std::optional<fs::path> find_steam_root();

// The library folders of a Steam root, the root always first, each folder once.
std::vector<fs::path> steam_library_folders(const fs::path& root);

// True when some library holds a manifest of the app with the fully-installed flag and the
// app's folder under steamapps/common exists.
bool steam_app_installed(const std::vector<fs::path>& libraries, std::uint32_t app_id);

// The value of the first line of an app manifest whose key equals key (ASCII case ignored).
std::optional<std::string> acf_value(std::string_view text, std::string_view key);

// Two paths are the same folder when their non-empty components are equal (case counts).
bool same_path(const fs::path& a, const fs::path& b);

}  // namespace zarvel::game_detection
