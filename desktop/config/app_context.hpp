#pragma once
// The built-in configuration of zarvel-desktop. The program reads no configuration file: everything
// the shell needs to build the application is a constant, turned into one AppContext by
// build_context on the configuration thread at start.
#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "desktop/src/lib/access/access_table.hpp"
#include "desktop/config/assets.hpp"
#include "desktop/config/csp.hpp"

namespace zarvel::config {

// Identity.
inline constexpr std::string_view kProductName = "Zarvel";
inline constexpr std::string_view kMainBinaryName = "Zarvel";
inline constexpr std::string_view kVersion = "1.5.69";
inline constexpr std::string_view kIdentifier = "com.tovik.zarvel";
inline constexpr std::string_view kMainWindowLabel = "main";

struct Rgba {
    std::uint8_t r = 0, g = 0, b = 0, a = 255;
    friend bool operator==(const Rgba&, const Rgba&) = default;
};

struct Size {
    double width = 0;
    double height = 0;
    friend bool operator==(const Size&, const Size&) = default;
};

enum class Theme { system, light, dark };

// The definition of a window created from the configuration (only the main window is). Sizes are
// logical pixels. Unset options are the shell's choice.
struct WindowDefinition {
    std::string label;
    std::string page;  // a path of the asset table, without the leading "/"
    std::string title;
    Size size;
    Size min_size;
    std::optional<Size> max_size;
    std::optional<std::pair<double, double>> position;  // none: the system places the window
    bool center = false;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool maximizable = true;
    bool minimizable = true;
    bool closable = true;  // closing the main window only hides it
    bool decorations = true;
    bool shadow = true;
    bool fullscreen = false;
    bool maximized = false;
    bool transparent = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool content_protected = false;
    bool skip_taskbar = false;
    Rgba background_color;
    bool drag_drop_enabled = false;  // off: drops reach the page's own drag-and-drop handling
    Theme theme = Theme::system;
    bool use_https_scheme = false;
    bool zoom_hotkeys_enabled = false;
    bool browser_extensions_enabled = false;
    bool incognito = false;
    bool javascript_enabled = true;
    bool autofill = true;
    std::optional<bool> devtools;               // the shell's choice
    std::optional<bool> background_throttling;  // the shell's choice
};

struct SecuritySettings {
    std::string production_policy;
    std::string development_policy;
    // Directives the shell passes on exactly as written (no hashes, no nonces).
    std::vector<std::string> dangerous_disable_asset_policy_modification;
    bool freeze_prototype = false;
    std::string isolation_dir;  // the isolation pattern's folder, relative to the configuration folder
};

struct BuildSettings {
    std::string dev_url;        // "http://127.0.0.1:5173/", checked to parse as a URL
    std::string frontend_dist;  // "../dist", relative to the configuration folder
};

struct PackagingSettings {
    std::vector<std::string> icons;
};

// The updater plug-in's settings: the release endpoints, asked in this order, and the update-signing
// public key (base64 of a minisign public key file). Both are build settings of the deployment.
struct UpdaterSettings {
    std::vector<std::string> endpoints;
    std::string pubkey;
};

struct AppConfiguration {
    std::string product_name;
    std::string main_binary_name;
    std::string version;
    std::string identifier;
    std::vector<WindowDefinition> windows;  // exactly one: the main window
    SecuritySettings security;
    bool with_global_script = false;  // the shell's global script object is not injected
    BuildSettings build;
    PackagingSettings packaging;
    UpdaterSettings updater;
    // The plug-in settings as handed to the shell: {"updater": {"endpoints": [...], "pubkey": "..."}}
    json::Json plugins;
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    friend bool operator==(const SemVer&, const SemVer&) = default;
};
// Parses "MAJOR.MINOR.PATCH" (no pre-release or build part); nothing on anything else.
std::optional<SemVer> parse_semver(std::string_view text);

struct PackageIdentity {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string crate_name;  // the package name, zarvel-desktop
};

// The isolation page's values (the page itself and its relaying belong to the shell).
struct IsolationSettings {
    // "isolation-" and a lower-case v4 UUID (46 characters); the shell serves the isolation page under
    // a scheme of this name: "<scheme>://localhost".
    std::string scheme;
    // A fixed 36-character v4 UUID text kept with the settings for the shell (a build setting).
    std::string key;
    // 32 bytes from the secure random source, made anew at every start, never stored or logged.
    std::array<std::uint8_t, 32> per_start_key{};
    // The isolation page's files, in the asset-table form (empty until the isolation page is packed).
    AssetTable files;
    std::string origin() const;
};

// The default window icon: 32 x 32 RGBA, 4,096 bytes, row by row; a program constant.
inline constexpr int kIconSize = 32;
std::span<const std::uint8_t> default_window_icon();

struct AppContext {
    AppConfiguration configuration;
    PackageIdentity package;
    std::span<const std::uint8_t> default_window_icon;  // refers to the constant, no copy
    IsolationSettings isolation;
    access::AccessTable access;
    std::unique_ptr<Assets> assets;
    PolicyHosts policy_hosts;
    std::string isolation_origin_text;  // isolation.origin(), kept for the page policies

    // What serve_asset needs to build a page's policy header.
    PagePolicyInput page_policy_input() const;
    const WindowDefinition& main_window() const { return configuration.windows.front(); }
};

// Fills `context` from the built-in constants and the asset table. Fails only on a constant that does
// not parse (never with the built-in values).
Status build_context(AppContext& context, AssetTable table);

// The configuration thread's body: takes the asset table, answers the finished context.
Result<AppContext> context_thread_main(AssetTable table);

// The built-in main window definition.
WindowDefinition main_window_definition();

}  // namespace zarvel::config
