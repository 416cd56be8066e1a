/*
 * Turns the built-in constants into one AppContext. context_thread_main default-constructs a
 * context and hands it to build_context, which fills, in order: identity, the single main window,
 * the page policies, the build paths, the packaging icons, the updater settings, the package
 * identity, the boxed asset table, a fresh per-start isolation key, the access table and the
 * window icon. Two local checks guard constants along the way: parses_as_http_url for the
 * development server address and parse_semver for the version. A failure returns early, and
 * context_thread_main then drops the partly filled context.
 */
#include "desktop/config/app_context.hpp"

#include <charconv>

#include "common/crypto.hpp"
#include "common/uuid.hpp"
#include "desktop/config/deployment.hpp"

namespace zarvel::config {

namespace {

constexpr std::string_view kDevUrl = "http://127.0.0.1:5173/";
constexpr std::string_view kFrontendDist = "../dist";
constexpr std::string_view kIsolationDir = "isolation";

// A plain check that a text is an absolute http(s) URL with a host: scheme "://" host [":" port] "/"...
bool parses_as_http_url(std::string_view url) {
    std::string_view rest;
    if (url.starts_with("http://"))
        rest = url.substr(7);
    else if (url.starts_with("https://"))
        rest = url.substr(8);
    else
        return false;
    // The authority ends at the first path, query or fragment mark, or at the end of the text when
    // there is none.
    const auto end = rest.find_first_of("/?#");
    const std::string_view authority = rest.substr(0, end);
    // Any '@' means user information before the host, which this check refuses outright.
    if (authority.empty() || authority.find('@') != std::string_view::npos) return false;
    // The last colon separates the port, so a text such as "host:" leaves an empty port.
    const auto colon = authority.rfind(':');
    const std::string_view host = colon == std::string_view::npos ? authority : authority.substr(0, colon);
    if (host.empty()) return false;
    if (colon != std::string_view::npos) {
        const std::string_view port = authority.substr(colon + 1);
        unsigned value = 0;
        auto [p, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        // An empty port, trailing non-digits or a value above 65535 all fail.
        if (ec != std::errc() || p != port.data() + port.size() || value > 65535) return false;
    }
    return true;
}

}  // namespace

// Example: "1.5.69" yields 1, 5 and 69; "01.2.3", "1.2", "1.2.3-rc" and a part too large for 64
// bits all yield nothing.
std::optional<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::uint64_t* parts[] = {&v.major, &v.minor, &v.patch};
    const char* p = text.data();
    const char* end = text.data() + text.size();
    for (int i = 0; i < 3; ++i) {
        if (p == end || *p < '0' || *p > '9') return std::nullopt;
        // A lone "0" is allowed; a zero followed by another digit is refused.
        if (*p == '0' && p + 1 != end && p[1] >= '0' && p[1] <= '9') return std::nullopt;  // no leading zeros
        auto [next, ec] = std::from_chars(p, end, *parts[i]);
        if (ec != std::errc()) return std::nullopt;
        p = next;
        if (i < 2) {
            if (p == end || *p != '.') return std::nullopt;
            ++p;
        }
    }
    // Anything after the patch number, such as a pre-release suffix, rejects the whole text.
    if (p != end) return std::nullopt;
    return v;
}

std::string IsolationSettings::origin() const {
    return isolation_origin(scheme);
}

// Only the production policy is handed on; the development policy is never used here.
PagePolicyInput AppContext::page_policy_input() const {
    return PagePolicyInput{configuration.security.production_policy, isolation_origin_text};
}

WindowDefinition main_window_definition() {
    WindowDefinition w;
    w.label = std::string(kMainWindowLabel);
    w.page = "index.html";
    w.title = "Zarvel";
    w.size = {1320, 820};
    w.min_size = {800, 520};
    w.background_color = {24, 24, 24, 255};
    return w;
}

// policy_hosts is read but not set here, so the policies use whatever the caller's context already
// holds; context_thread_main passes a default one.
Status build_context(AppContext& context, AssetTable table) {
    AppConfiguration& c = context.configuration;

    // 1. Identity.
    c.product_name = std::string(kProductName);
    c.main_binary_name = std::string(kMainBinaryName);
    c.version = std::string(kVersion);
    c.identifier = std::string(kIdentifier);

    // 2. The one configured window.
    c.windows.clear();
    c.windows.push_back(main_window_definition());

    // 3. Security settings. The isolation origin is known before the policies that allow it in frames.
    context.isolation.scheme = deployment::kIsolationScheme;
    context.isolation.key = deployment::kIsolationKey;
    context.isolation_origin_text = context.isolation.origin();
    c.security.production_policy = production_policy(context.policy_hosts, context.isolation_origin_text);
    c.security.development_policy = development_policy(context.policy_hosts, context.isolation_origin_text);
    c.security.dangerous_disable_asset_policy_modification = {"style-src"};
    c.security.freeze_prototype = false;
    c.with_global_script = false;

    // 4. Isolation folder, development server, built front end.
    c.security.isolation_dir = std::string(kIsolationDir);
    // The development server constant is checked before it is stored, so a bad value stops the
    // build before the remaining steps run.
    if (!parses_as_http_url(kDevUrl)) return fail("The built-in development server address is not a URL");
    c.build.dev_url = std::string(kDevUrl);
    c.build.frontend_dist = std::string(kFrontendDist);

    // 5. Packaging.
    c.packaging.icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                         "icons/icon.ico"};

    // 6. Plug-in settings: the updater only.
    c.updater.endpoints = {deployment::kUpdateEndpoint1, deployment::kUpdateEndpoint2};
    c.updater.pubkey = deployment::kUpdatePubkey;
    c.plugins = json::Json::object();
    // This reads c.updater, so it must follow the two assignments above; the shell receives the
    // same values twice, once as typed settings and once as JSON.
    c.plugins["updater"] = {{"endpoints", c.updater.endpoints}, {"pubkey", c.updater.pubkey}};

    // 7. Package identity.
    auto version = parse_semver(kVersion);
    // The package version comes from the same constant as c.version, so the two always agree.
    if (!version) return fail("The built-in version is not a semantic version");
    context.package.name = "Zarvel";
    context.package.version = *version;
    context.package.authors = "Tovik";
    context.package.description = "Zarvel social and gaming desktop application";
    context.package.crate_name = "zarvel-desktop";

    // 8. The asset table behind its interface; the per-start isolation key.
    context.assets = box_assets(table);
    crypto_init();
    // crypto_init is called before random_bytes fills all 32 bytes of the per-start key.
    random_bytes(context.isolation.per_start_key);

    // 9. Access rules.
    auto access = access::build_access_table();
    // A failing access table aborts the whole build and passes its error text through unchanged.
    if (!access) return fail(access.error());
    context.access = std::move(*access);

    // 10. The icon, referred to where it lies.
    context.default_window_icon = default_window_icon();
    return {};
}

Result<AppContext> context_thread_main(AssetTable table) {
    AppContext context;
    // The partly filled context is dropped on failure; only a complete one is returned.
    if (auto s = build_context(context, table); !s) return fail(s.error());
    return context;
}

}  // namespace zarvel::config
