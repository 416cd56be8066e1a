// The activity scan's view of this session: the process folder, the Steam client's registry file,
// the session's windows and the launcher indexes.
#include <unistd.h>

#include <chrono>
#include <mutex>

#include "common/unicode_case.hpp"
#include "desktop/src/activity_detect/activity_scan.hpp"
#include "desktop/src/activity_detect/pe_icons.hpp"
#include "desktop/src/activity_detect/window_icon.hpp"
#include "desktop/src/game_detection/names.hpp"
#include "desktop/src/game_detection/path_rules.hpp"
#include "desktop/src/game_detection/steam_library.hpp"
#include "desktop/src/game_overlay/minecraft_window.hpp"
#include "platform/process_list.hpp"

namespace zarvel::activity_detect {

namespace {

namespace pl = platform::process_list;

// Forwards each ScanPlatform call to the process list, Steam registry, window and launcher
// helpers. Apart from the cached executable name, it holds no state.
class SessionPlatform final : public ScanPlatform {
public:
    std::vector<std::pair<std::uint32_t, std::string>> list_processes() override {
        std::vector<std::pair<std::uint32_t, std::string>> out;
        for (auto& p : pl::list_processes()) out.emplace_back(p.pid, std::move(p.name));
        return out;
    }
    ProcessDetails query_process(std::uint32_t pid) override {
        auto image = pl::query_process(pid);
        return {std::move(image.path), std::move(image.file), image.started_ms};
    }
    // A missing value, a value that is not a decimal number, and zero all give none, so a zero
    // never reports a running game.
    std::optional<std::uint32_t> running_app_id() override {
        const auto value = gd::steam_registry_value("RunningAppID");
        if (!value) return std::nullopt;
        const auto id = gd::parse_decimal_u32(*value);
        if (!id || *id == 0) return std::nullopt;
        return id;
    }
    ForegroundInfo foreground() override { return foreground_window_info(); }
    std::optional<std::uint32_t> minecraft_window() override { return game_overlay::find_minecraft_window(); }
    std::optional<std::string> exe_icon(const std::filesystem::path& file,
                                        const std::string& image_path) override {
        return extract_exe_icon(file, image_path);
    }
    std::optional<std::string> window_icon(std::uint32_t window) override { return window_icon_png(window); }
    gd::SteamIndex build_steam_index() override { return gd::build_steam_index(); }
    std::vector<gd::EpicRecord> build_epic_index() override { return gd::build_epic_index(); }
    // Wall-clock milliseconds since the epoch. A clock set before the epoch gives 0 instead of
    // wrapping in the unsigned cast.
    std::uint64_t now_ms() override {
        const auto since = std::chrono::system_clock::now().time_since_epoch();
        if (since.count() < 0) return 0;
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    }
    std::chrono::steady_clock::time_point steady_now() override { return std::chrono::steady_clock::now(); }
    std::string own_exe_name() override {
        // Resolved once, on the first call; the language makes this static initialiser
        // thread-safe. The file name is turned to UTF-8 lossily and lowercased. If the link cannot
        // be read, the empty name stays cached for the life of the process.
        static const std::string name = [] {
            std::error_code ec;
            const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
            if (ec) return std::string();
            return unicode_lower(gd::utf8_lossy(self.filename().native()));
        }();
        return name;
    }
    std::uint32_t own_pid() override { return static_cast<std::uint32_t>(::getpid()); }
    std::string windows_folder() override { return gd::windows_folder(); }
};

}  // namespace

// One function-local instance is shared by every caller and created on first use.
ScanPlatform& session_platform() {
    static SessionPlatform platform;
    return platform;
}

}  // namespace zarvel::activity_detect
