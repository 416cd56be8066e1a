#pragma once
// Supported games installed on this machine (Minecraft, and two Steam games with posters cut from
// the Steam client's artwork cache). Reads only; nothing is kept between calls.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

namespace zarvel::game_detection {

namespace fs = std::filesystem;

struct InstalledGame {
    std::string id;
    std::string title;
    std::string platform;
    std::optional<std::string> poster;
};

struct SteamGameEntry {
    std::string_view id;
    std::string_view title;
    std::uint32_t app_id;
};
std::span<const SteamGameEntry> steam_games();

// The folders and files whose presence shows Minecraft: the game's data folder, the data folder of
// its packaged launcher, and the launcher program; in the order tried.
std::vector<fs::path> minecraft_candidates();
// A candidate that exists, else an open Minecraft window (asked only then).
bool minecraft_installed(const std::function<bool()>& minecraft_window_open);

// The poster files of an app, in the order tried: the fixed names, then the first 64 readable
// entries of the app's cache folder whose names are poster names.
std::vector<fs::path> steam_poster_candidates(const fs::path& steam_root, std::uint32_t app_id);
std::optional<std::string> find_steam_poster(const fs::path& steam_root, std::uint32_t app_id);
bool is_poster_file_name(const fs::path& path);
// A file of 1 to 3,999,999 bytes decoded as JPEG and cut into a poster data URL.
std::optional<std::string> poster_data_url(const fs::path& path);

std::vector<InstalledGame> list_installed_games(const std::function<bool()>& minecraft_window_open);

// [{id, title, platform, poster}], poster null when absent.
json::Json to_json(const std::vector<InstalledGame>& games);

}  // namespace zarvel::game_detection
