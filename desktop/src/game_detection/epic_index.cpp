/*
 * Reads Epic launcher manifests into EpicRecord values for game detection. scan_epic_manifests
 * walks each folder under shared entry and read budgets and feeds every .item file to
 * read_epic_manifest. That function streams the JSON through ManifestSax, then checks and
 * normalises the kept values. The records are returned with the longest install location first.
 * The folders come from the Wine prefixes that epic_wine_prefixes picks: a setting made through
 * set_epic_wine_prefixes, else WINEPREFIX, else .wine in the home folder.
 */
#include "desktop/src/game_detection/epic_index.hpp"

#include <algorithm>
#include <cstdlib>
#include <mutex>

#include "common/json.hpp"

#include "common/text.hpp"
#include "desktop/src/game_detection/launcher_files.hpp"
#include "desktop/src/game_detection/names.hpp"
#include "desktop/src/game_detection/path_rules.hpp"
#include "platform/known_folders.hpp"

namespace zarvel::game_detection {

namespace {

// Guards configured_prefixes. An empty optional means no setting was made, while a setting that
// holds an empty list yields no folders.
std::mutex prefixes_mutex;
std::optional<std::vector<fs::path>> configured_prefixes;

// Reads the top-level object of a manifest, keeping the four keys it uses. A known key given twice
// or holding anything but a string or null refuses the manifest; other keys are ignored.
class ManifestSax : public nlohmann::json_sax<json::Json> {
public:
    // The Key values index values and seen; none marks a key outside the four.
    enum Key { install_location, launch_executable, display_name, app_name, none };
    std::optional<std::string> values[4];
    bool seen[4] = {};

    bool null() override { return scalar(nullptr); }
    bool boolean(bool) override { return other(); }
    bool number_integer(number_integer_t) override { return other(); }
    bool number_unsigned(number_unsigned_t) override { return other(); }
    bool number_float(number_float_t, const string_t&) override { return other(); }
    bool string(string_t& v) override { return scalar(&v); }
    bool binary(binary_t&) override { return other(); }
    bool start_object(std::size_t) override {
        // Only one top-level object is accepted. A kept key whose value is an object or an array
        // refuses the manifest, while nested values under other keys are passed over.
        if (depth_ == 0 && started_) return false;
        if (depth_ == 0)
            started_ = true;
        else if (depth_ == 1 && current_ != none)
            return false;
        ++depth_;
        return true;
    }
    bool end_object() override {
        --depth_;
        return true;
    }
    bool start_array(std::size_t) override {
        if (depth_ == 0) return false;  // the manifest must be an object
        if (depth_ == 1 && current_ != none) return false;
        ++depth_;
        return true;
    }
    bool end_array() override {
        --depth_;
        return true;
    }
    bool key(string_t& k) override {
        // Only depth-1 keys select a slot; keys inside nested values are ignored. A kept key that
        // appears twice, such as two "AppName" keys, refuses the manifest.
        if (depth_ != 1) return true;
        current_ = none;
        if (k == "InstallLocation")
            current_ = install_location;
        else if (k == "LaunchExecutable")
            current_ = launch_executable;
        else if (k == "DisplayName")
            current_ = display_name;
        else if (k == "AppName")
            current_ = app_name;
        if (current_ != none) {
            if (seen[current_]) return false;
            seen[current_] = true;
        }
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
        return false;
    }

private:
    int depth_ = 0;
    bool started_ = false;
    Key current_ = none;

    // A null value leaves the slot empty, so a manifest with "AppName": null is later refused for
    // lacking an app name.
    bool scalar(const std::string* v) {
        if (depth_ == 0) return false;
        if (depth_ == 1 && current_ != none) {
            if (v) values[current_] = *v;
            current_ = none;
        }
        return true;
    }
    // Numbers, booleans and binary values are accepted only under keys that are not kept, and
    // never at the top level.
    bool other() {
        if (depth_ == 0) return false;
        return !(depth_ == 1 && current_ != none);
    }
};

// Splits on backslashes and skips empty pieces: "a", two backslashes, "b", then a trailing
// backslash gives "a" and "b".
std::vector<std::string_view> split_nonempty(std::string_view s) {
    std::vector<std::string_view> out;
    while (!s.empty()) {
        const std::size_t cut = s.find('\\');
        if (cut != 0) out.push_back(s.substr(0, cut));
        if (cut == std::string_view::npos) break;
        s.remove_prefix(cut + 1);
    }
    return out;
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

// The trailing backslash makes prefix tests against process paths match only whole folder names;
// an empty input becomes a single backslash.
std::string normalize_dir(std::string_view raw) {
    std::string dir = normalize_path(raw);
    if (dir.empty() || dir.back() != '\\') dir += '\\';
    return dir;
}

bool is_system_folder(std::string_view dir) {
    std::string_view rest;
    if (dir.size() >= 3 && is_ascii_letter(dir[0]) && dir[1] == ':' && dir[2] == '\\') {
        rest = dir.substr(3);
    } else if (dir.starts_with("\\\\")) {
        std::string_view after = dir.substr(2);
        const std::size_t a = after.find('\\');
        const std::string_view server = after.substr(0, a);
        // A UNC path with no server name, or with nothing after the server, counts as a system
        // folder.
        if (server.empty() || a == std::string_view::npos) return true;
        after.remove_prefix(a + 1);
        const std::size_t b = after.find('\\');
        const std::string_view share = after.substr(0, b);
        if (share.empty()) return true;
        rest = b == std::string_view::npos ? std::string_view() : after.substr(b + 1);
    } else {
        return true;
    }
    const auto parts = split_nonempty(rest);
    if (parts.empty()) return true;
    if (parts[0] == "windows") return true;
    if (parts.size() == 1) {
        const std::string_view p = parts[0];
        return p == "users" || p == "epic games" || p == "programdata" || p == "program files" ||
               p == "program files (x86)";
    }
    if (parts.size() == 2) {
        if (parts[0] == "users") return true;
        if (parts[1] == "epic games" && (parts[0] == "program files" || parts[0] == "program files (x86)"))
            return true;
    }
    return false;
}

// Leading UTF-8 byte order marks are stripped, repeatedly, before parsing.
std::optional<EpicRecord> read_epic_manifest(std::string_view text) {
    while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    ManifestSax sax;
    // Any syntax error or refusal by the handler gives nothing.
    if (!json::Json::sax_parse(text, &sax, json::Json::input_format_t::json, /*strict=*/true))
        return std::nullopt;

    const auto& app = sax.values[ManifestSax::app_name];
    const auto& location = sax.values[ManifestSax::install_location];
    // AppName and InstallLocation are both required; DisplayName and LaunchExecutable are
    // optional.
    if (!app || !location) return std::nullopt;

    EpicRecord record;
    const std::string_view app_trimmed = trim_unicode(*app);
    // The app name must hold 1 to 256 code points after trimming. The location must not be blank,
    // must hold at most 1024 code points before normalising, and must not be a system folder.
    if (app_trimmed.empty() || count_code_points(app_trimmed) > 256) return std::nullopt;
    record.app_name = std::string(app_trimmed);

    if (trim_unicode(*location).empty() || count_code_points(*location) > 1024) return std::nullopt;
    record.install_location = normalize_dir(*location);
    if (is_system_folder(record.install_location)) return std::nullopt;

    // A display name that cleans to empty stays unset, and launch_exe takes whatever
    // normalize_exe_name returns, empty included.
    if (const auto& name = sax.values[ManifestSax::display_name]) {
        std::string cleaned = clean_name(*name);
        if (!cleaned.empty()) record.display_name = std::move(cleaned);
    }
    if (const auto& exe = sax.values[ManifestSax::launch_executable])
        record.launch_exe = normalize_exe_name(*exe);
    return record;
}

std::vector<EpicRecord> scan_epic_manifests(const std::vector<fs::path>& folders,
                                            const EpicScanLimits& limits) {
    std::vector<EpicRecord> records;
    // Both budgets are shared across all folders. Once either reaches zero no further folder is
    // walked, and the walk stops right after the read that spends the last manifest budget.
    std::size_t entries = limits.listing_entries;
    std::size_t reads = limits.manifests;
    for (const auto& folder : folders) {
        if (entries == 0 || reads == 0) break;
        walk_folder(folder, entries, [&](const fs::path& entry, std::string_view file_name) {
            if (!ascii_lower(file_name).ends_with(".item")) return true;
            // Every .item file spends one read, even one that cannot be read or parsed.
            --reads;
            if (auto text = read_text_file_limited(entry, limits.manifest_bytes))
                if (auto record = read_epic_manifest(*text)) records.push_back(std::move(*record));
            return reads > 0;
        });
    }
    // Longest install location first, and stable so that equal lengths keep scan order; a consumer
    // that takes the first prefix match then prefers a nested install over its parent.
    std::stable_sort(records.begin(), records.end(), [](const EpicRecord& a, const EpicRecord& b) {
        return a.install_location.size() > b.install_location.size();
    });
    return records;
}

std::vector<EpicRecord> scan_epic_manifests(const fs::path& folder, const EpicScanLimits& limits) {
    return scan_epic_manifests(std::vector<fs::path>{folder}, limits);
}

std::vector<fs::path> epic_wine_prefixes() {
    {
        std::lock_guard lock(prefixes_mutex);
        if (configured_prefixes) return *configured_prefixes;
    }
    // WINEPREFIX is used only when it is set, non-empty and absolute; otherwise the home folder's
    // .wine is used, or nothing when no home folder is known.
    if (const char* env = std::getenv("WINEPREFIX"); env && *env && fs::path(env).is_absolute())
        return {fs::path(env)};
    if (auto home = platform::home_dir()) return {*home / ".wine"};
    return {};
}

void set_epic_wine_prefixes(std::optional<std::vector<fs::path>> prefixes) {
    std::lock_guard lock(prefixes_mutex);
    configured_prefixes = std::move(prefixes);
}

fs::path epic_manifest_folder(const fs::path& wine_prefix) {
    return wine_prefix / "drive_c" / "ProgramData" / "Epic" / "EpicGamesLauncher" / "Data" / "Manifests";
}

// Calls scan_epic_manifests with only the folder list, so its default limits apply.
std::vector<EpicRecord> build_epic_index() {
    std::vector<fs::path> folders;
    for (const auto& prefix : epic_wine_prefixes()) folders.push_back(epic_manifest_folder(prefix));
    return scan_epic_manifests(folders);
}

}  // namespace zarvel::game_detection
