#pragma once
// The Epic Games Launcher install index, built from the launcher's ".item" manifests. On this
// platform the launcher runs inside Wine prefixes: each prefix keeps the manifests under
// drive_c/ProgramData, and their paths stay in the Windows form the launcher wrote.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::game_detection {

namespace fs = std::filesystem;

struct EpicRecord {
    std::string app_name;                     // trimmed, 1 to 256 characters
    std::string install_location;             // normalize_dir of the install folder
    std::optional<std::string> display_name;  // clean_name, absent when empty
    std::optional<std::string> launch_exe;    // normalize_exe_name of the launch executable
    bool operator==(const EpicRecord&) const = default;
};

// The fixed budgets of one build.
struct EpicScanLimits {
    std::size_t listing_entries = 20'000;
    std::size_t manifests = 2'000;
    std::uint64_t manifest_bytes = 262'144;
};

// The Wine prefixes searched: the configured list, else the user's default prefix ($WINEPREFIX
// when set to an absolute path, else ~/.wine).
std::vector<fs::path> epic_wine_prefixes();
// Replaces the configured list; none restores the default.
void set_epic_wine_prefixes(std::optional<std::vector<fs::path>> prefixes);
// The launcher's manifest folder inside one prefix.
fs::path epic_manifest_folder(const fs::path& wine_prefix);

// Scans the manifest folders of every prefix; empty when none can be listed.
std::vector<EpicRecord> build_epic_index();
// Scans the given folders in order with one budget of listing entries and manifest reads for the
// whole build; the records sorted by install-location length, longest first (stable).
std::vector<EpicRecord> scan_epic_manifests(const std::vector<fs::path>& folders,
                                            const EpicScanLimits& limits = {});
std::vector<EpicRecord> scan_epic_manifests(const fs::path& folder, const EpicScanLimits& limits = {});

// One manifest's text (leading byte-order marks allowed); none when refused.
std::optional<EpicRecord> read_epic_manifest(std::string_view text);

// normalize_path, then a trailing backslash.
std::string normalize_dir(std::string_view raw);
// True for folders no game lives in by itself: drive and share roots, the Windows folder at any
// depth, the users, program and data folders and the launcher's own "Epic Games" folders.
bool is_system_folder(std::string_view dir);

}  // namespace zarvel::game_detection
