/*
 * Finds an existing Zarvel installation and decides whether a folder may hold one. detect_existing
 * walks three registry uninstall locations and lets from_record collect candidate folders from
 * each record's location, icon and uninstall command. It takes the first candidate that passes
 * validate_install_folder, preferring one that already holds a program file, and checks the
 * default folder last. The folder rule and the path helpers are shared with the install engine,
 * and to_json hands the result to the page.
 */
#include "installer/src/folder_rules.hpp"

#include <sys/stat.h>

#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <vector>

#include "common/text.hpp"
#include "installer/src/command_line.hpp"
#include "platform/known_folders.hpp"
#include "platform/registry.hpp"

namespace zarvel::installer {

namespace fs = std::filesystem;
namespace reg = platform::registry;

namespace {

constexpr std::string_view kDriveRootMessage = "Choose a dedicated folder for Zarvel, not a drive root.";
constexpr std::string_view kSubfolderMessage = "Choose a Zarvel subfolder inside this location.";

// Trims Unicode white space from both ends.
std::string_view trim_space(std::string_view s) { return trim_unicode(s); }

// The folders no installation may take as a whole, in the order they are tested: the home folder,
// the per-user data and configuration folders, the system's program folders, its configuration
// folder and the temporary folder.
std::vector<std::string> well_known_folders() {
    std::vector<std::string> out;
    if (auto h = platform::home_dir()) out.push_back(h->string());
    if (auto d = platform::data_home()) out.push_back(d->string());
    if (auto c = platform::config_home()) out.push_back(c->string());
    out.emplace_back("/usr");
    out.emplace_back("/opt");
    out.emplace_back("/etc");
    const char* tmp = std::getenv("TMPDIR");
    // An unset or empty TMPDIR falls back to /tmp.
    out.emplace_back(tmp && *tmp ? tmp : "/tmp");
    return out;
}

// Accepts surrounding white space, one optional sign and decimal digits only. More than 11 digits
// are refused before parsing so that the value fits a long long, and the result must lie in the
// 32-bit signed range: -2147483648 passes, 2147483648 fails.
bool parses_as_i32(std::string_view s) {
    s = trim_space(s);
    if (s.empty()) return false;
    std::size_t i = 0;
    if (s[0] == '+' || s[0] == '-') i = 1;
    if (i >= s.size()) return false;
    for (std::size_t j = i; j < s.size(); ++j)
        if (s[j] < '0' || s[j] > '9') return false;
    long long v = 0;
    auto digits = s.substr(i);
    if (digits.size() > 11) return false;
    auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    if (ec != std::errc() || p != digits.data() + digits.size()) return false;
    if (s[0] == '-') v = -v;
    return v >= -2147483648LL && v <= 2147483647LL;
}

std::optional<std::string> parent_folder(std::string_view path) {
    if (path.empty()) return std::nullopt;
    fs::path p{std::string(path)};
    while (p.has_relative_path() && !p.has_filename()) p = p.parent_path();  // a trailing separator
    if (!p.has_relative_path()) return std::nullopt;                          // the root itself
    // Example: /opt/Zarvel/ loses its trailing separator and gives /opt, while a bare name such as
    // Zarvel.exe has an empty parent and gives none.
    auto parent = p.parent_path();
    if (parent.empty()) return std::nullopt;
    return parent.string();
}

std::optional<ExistingInstall> from_record(reg::Hive hive, const std::string& key) {
    // A missing value reads as empty text, so the tests below treat missing and empty alike.
    auto text = [&](std::string_view name) { return reg::get_text(hive, key, name).value_or(""); };
    // Only records whose display name is exactly Zarvel are considered.
    if (text("DisplayName") != "Zarvel") return std::nullopt;
    const std::string location = text("InstallLocation");
    const std::string icon = text("DisplayIcon");
    const std::string uninstall = text("UninstallString");

    std::vector<std::string> candidates;
    // Candidates are tried in this order: the install location, the icon's folder, then the folder
    // of the uninstall program.
    candidates.push_back(trim_folder_argument(location));
    if (auto f = icon_folder(icon)) candidates.push_back(*f);
    if (auto items = parse_uninstall_command(uninstall); items && !items->empty())
        if (auto f = parent_folder(items->front())) candidates.push_back(*f);

    std::optional<std::string> chosen;
    for (const auto& c : candidates) {
        if (!validate_install_folder(c)) continue;
        // First pass: the first valid candidate that holds either program file wins.
        if (is_regular_file(join_folder(c, kProgramName)) || is_regular_file(join_folder(c, kOlderProgramName))) {
            chosen = c;
            break;
        }
    }
    // Second pass: when no candidate holds a program file, the first valid candidate is taken
    // anyway.
    if (!chosen)
        for (const auto& c : candidates)
            if (validate_install_folder(c)) {
                chosen = c;
                break;
            }
    if (!chosen) return std::nullopt;
    return ExistingInstall{text("DisplayVersion"), *chosen, uninstall, is_our_uninstall_command(uninstall)};
}

}  // namespace

json::Json to_json(const ExistingInstall& install) {
    json::Json j = json::Json::object();
    j["version"] = install.version;
    j["dir"] = install.dir;
    j["uninstall"] = install.uninstall;
    j["ours"] = install.ours;
    return j;
}

json::Json to_json(const std::optional<ExistingInstall>& install) {
    return install ? to_json(*install) : json::Json(nullptr);
}

std::string trim_folder_argument(std::string_view text) {
    while (!text.empty() && text.front() == '\0') text.remove_prefix(1);
    while (!text.empty() && text.back() == '\0') text.remove_suffix(1);
    // The order matters: NULs go first, then white space, then quotes, so a text such as
    // "/opt/Zarvel"  with surrounding blanks becomes /opt/Zarvel.
    text = trim_space(text);
    while (!text.empty() && text.front() == '"') text.remove_prefix(1);
    while (!text.empty() && text.back() == '"') text.remove_suffix(1);
    return std::string(trim_space(text));
}

std::string join_folder(std::string_view folder, std::string_view name) {
    std::string out(folder);
    // A separator is added only when one is missing, so /opt/Z/ and /opt/Z both give /opt/Z/name,
    // and an empty folder gives /name.
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

bool is_regular_file(std::string_view path) {
    struct stat st {};
    return ::stat(std::string(path).c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string find_app_executable(std::string_view folder) {
    struct stat st {};
    const std::string preferred = join_folder(folder, kProgramName);
    if (::stat(preferred.c_str(), &st) == 0) return preferred;
    const std::string older = join_folder(folder, kOlderProgramName);
    if (::stat(older.c_str(), &st) == 0) return older;
    // With neither file present, the preferred name is returned for a fresh install.
    return preferred;
}

Status validate_install_folder(std::string_view folder) {
    // A relative or empty text is refused with the drive-root message.
    if (folder.empty() || folder.front() != '/') return fail(std::string(kDriveRootMessage));
    std::size_t names = 0;
    std::size_t i = 0;
    while (i < folder.size()) {
        auto j = folder.find('/', i);
        if (j == std::string_view::npos) j = folder.size();
        auto part = folder.substr(i, j - i);
        if (part == "..") return fail(std::string(kDriveRootMessage));
        // Empty components from doubled separators and . components count as no name, so / and /./
        // are refused as the root.
        if (!part.empty() && part != ".") ++names;
        i = j + 1;
    }
    if (names == 0) return fail(std::string(kDriveRootMessage));
    for (const auto& known : well_known_folders())
        if (same_folder_text(folder, known)) return fail(std::string(kSubfolderMessage));
    return {};
}

bool same_folder_text(std::string_view a, std::string_view b) {
    // Texts of unequal length never match, so /opt and /opt/ differ.
    if (a.size() != b.size()) return false;
    return ascii_lower(a) == ascii_lower(b);
}

std::string default_install_dir() {
    auto data = platform::data_home();
    // Falls back to /Zarvel when the data folder is unknown or is not valid UTF-8.
    if (data && is_valid_utf8(data->string())) return data->string() + "/Zarvel";
    return "/Zarvel";
}

std::optional<std::string> icon_folder(std::string_view display_icon) {
    std::string_view t = trim_space(display_icon);
    std::string path;
    // A quoted icon path runs up to the next quote, which drops anything after it, such as an icon
    // index.
    if (!t.empty() && t.front() == '"') {
        auto rest = t.substr(1);
        auto q = rest.find('"');
        path = std::string(q == std::string_view::npos ? rest : rest.substr(0, q));
    } else {
        auto comma = t.rfind(',');
        // An unquoted text loses its last comma only when the part after it parses as a 32-bit
        // integer: /opt/Z/Z.exe,-3 gives the folder /opt/Z, while /opt/a,b keeps its comma.
        if (comma != std::string_view::npos && parses_as_i32(t.substr(comma + 1)))
            path = std::string(t.substr(0, comma));
        else
            path = std::string(t);
    }
    return parent_folder(path);
}

bool is_our_uninstall_command(std::string_view text) {
    auto items = parse_uninstall_command(text);
    if (!items) return false;
    for (const auto& i : *items)
        if (i == "--uninstall") return true;
    return false;
}

std::optional<ExistingInstall> detect_existing() {
    const std::pair<reg::Hive, std::string_view> locations[] = {
        {reg::Hive::current_user, kUninstallKey},
        {reg::Hive::local_machine, kUninstallKey},
        {reg::Hive::local_machine, kUninstallKeyWow},
    };
    for (const auto& [hive, base] : locations) {
        for (const auto& sub : reg::subkeys(hive, base)) {
            // The first matching record wins, with the current user's records searched before the
            // machine's.
            if (auto found = from_record(hive, std::string(base) + "\\" + sub)) return found;
        }
    }
    const std::string dir = default_install_dir();
    if (is_regular_file(join_folder(dir, kProgramName)) || is_regular_file(join_folder(dir, kOlderProgramName)))
        return ExistingInstall{"", dir, "", true};
    return std::nullopt;
}

}  // namespace zarvel::installer
