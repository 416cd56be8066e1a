/*
 * Finds which supported games are installed here and describes them for the command layer.
 * Minecraft counts as installed when one of its fixed candidate paths exists, or otherwise when
 * the caller's window check says a Minecraft window is open. Each Steam game in the fixed table is
 * checked against the library folders of the Steam root. For each Steam game that is present,
 * poster files in the client's librarycache are tried in order, and the first one that decodes
 * becomes a JPEG data URL. Nothing is cached, so every call reads the filesystem again, and
 * to_json turns the result into the reply array.
 */
#include "desktop/src/game_detection/installed_games.hpp"

#include <array>
#include <system_error>

#include "common/files.hpp"
#include "desktop/src/game_detection/launcher_files.hpp"
#include "desktop/src/game_detection/path_rules.hpp"
#include "desktop/src/game_detection/poster_image.hpp"
#include "desktop/src/game_detection/steam_library.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::game_detection {

namespace {

// list_installed_games walks this table in order, so Steam games appear in the output in this
// order; steam_games exposes the same table as a span.
constexpr std::array<SteamGameEntry, 2> kSteamGames = {{
    {"lethal-company", "Lethal Company", 1966720},
    {"escape-the-backrooms", "Escape the Backrooms", 1943950},
}};

// Both limits bound the work one poster lookup can cause: the size cap applies to each candidate
// file read, and the entry cap applies to the cache-folder listing.
constexpr std::uint64_t kPosterMaxBytes = 3'999'999;
constexpr std::size_t kPosterListingEntries = 64;

}  // namespace

std::span<const SteamGameEntry> steam_games() {
    return kSteamGames;
}

std::vector<fs::path> minecraft_candidates() {
    std::vector<fs::path> out;
    // When the home folder is unknown, both home-based candidates are skipped, but the /opt
    // launcher path and the data-home path are still tried.
    const auto home = platform::home_dir();
    if (home) {
        out.push_back(*home / ".minecraft");
        out.push_back(*home / ".var" / "app" / "com.mojang.Minecraft" / ".minecraft");
    }
    out.emplace_back("/opt/minecraft-launcher/minecraft-launcher");
    if (auto data = platform::data_home()) out.push_back(*data / "minecraft-launcher" / "minecraft-launcher");
    return out;
}

bool minecraft_installed(const std::function<bool()>& minecraft_window_open) {
    for (const auto& c : minecraft_candidates()) {
        // The error_code form never throws, so an unreadable or broken path just counts as absent
        // and the next candidate is tried.
        std::error_code ec;
        if (fs::exists(fs::status(c, ec))) return true;
    }
    // The window check runs only after every candidate has failed, and an empty std::function
    // counts as no window.
    return minecraft_window_open && minecraft_window_open();
}

bool is_poster_file_name(const fs::path& path) {
    if (!path.has_filename()) return false;
    // The match is case-sensitive on the lossy UTF-8 name: "library_hero.jpg" passes, but
    // "Header.JPG" and "header.png" do not.
    const std::string name = utf8_lossy(path.filename().native());
    return name.ends_with(".jpg") &&
           (name.find("header") != std::string::npos || name.find("library") != std::string::npos);
}

std::vector<fs::path> steam_poster_candidates(const fs::path& root, std::uint32_t app_id) {
    const fs::path cache = root / "appcache" / "librarycache";
    const std::string id = std::to_string(app_id);
    std::vector<fs::path> out = {
        cache / id / "header.jpg",
        cache / id / "library_capsule.jpg",
        cache / (id + "_header.jpg"),
        cache / id / "library_600x900.jpg",
        cache / id / "library_600x900_2x.jpg",
        cache / id / "portrait.jpg",
        cache / (id + "_library_600x900.jpg"),
    };
    // A missing or unreadable app folder leaves only the seven fixed names.
    std::error_code ec;
    fs::directory_iterator it(cache / id, ec);
    std::size_t taken = 0;
    // Every listed entry counts toward the 64-entry limit, whether or not its name matches; an
    // iteration error also ends the listing.
    for (const fs::directory_iterator end; !ec && it != end && taken < kPosterListingEntries;
         it.increment(ec)) {
        ++taken;
        if (is_poster_file_name(it->path())) out.push_back(it->path());
    }
    return out;
}

std::optional<std::string> poster_data_url(const fs::path& path) {
    std::error_code ec;
    const auto st = fs::status(path, ec);
    if (ec || !fs::is_regular_file(st)) return std::nullopt;
    const auto size = fs::file_size(path, ec);
    // The size is checked before reading so that large files are never opened; empty files are
    // refused here too.
    if (ec || size < 1 || size > kPosterMaxBytes) return std::nullopt;
    auto bytes = files::read_regular_file(path, kPosterMaxBytes, /*no_follow=*/false);
    // The check is repeated on the bytes actually read because the file may change after
    // fs::file_size.
    if (!bytes || bytes->empty() || bytes->size() > kPosterMaxBytes) return std::nullopt;
    // A file that passes the size checks but is not a decodable JPEG still gives none.
    return poster_from_jpeg(*bytes);
}

std::optional<std::string> find_steam_poster(const fs::path& root, std::uint32_t app_id) {
    // The first candidate that yields a data URL wins, and later candidates are never read.
    for (const auto& candidate : steam_poster_candidates(root, app_id))
        if (auto url = poster_data_url(candidate)) return url;
    return std::nullopt;
}

std::vector<InstalledGame> list_installed_games(const std::function<bool()>& minecraft_window_open) {
    std::vector<InstalledGame> out;
    if (minecraft_installed(minecraft_window_open))
        out.push_back({"minecraft", "Minecraft", "Minecraft", std::nullopt});
    const auto root = find_steam_root();
    // Without a Steam root, the result holds at most the Minecraft entry.
    if (!root) return out;
    const auto libraries = steam_library_folders(*root);
    for (const auto& row : kSteamGames)
        if (steam_app_installed(libraries, row.app_id))
            out.push_back(
                {std::string(row.id), std::string(row.title), "Steam", find_steam_poster(*root, row.app_id)});
    return out;
}

json::Json to_json(const std::vector<InstalledGame>& games) {
    json::Json out = json::Json::array();
    for (const auto& g : games) {
        json::Json one = json::Json::object();
        one["id"] = g.id;
        one["title"] = g.title;
        one["platform"] = g.platform;
        // An absent poster is written as JSON null rather than left out, so every object has the
        // same four keys.
        one["poster"] = g.poster ? json::Json(*g.poster) : json::Json(nullptr);
        out.push_back(std::move(one));
    }
    return out;
}

}  // namespace zarvel::game_detection
