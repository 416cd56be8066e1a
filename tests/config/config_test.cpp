// The built-in configuration and the content security policy.
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "common/base64.hpp"
#include "common/uuid.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/config/csp.hpp"

namespace zarvel::config {
namespace {

// Returns the first directive with that name, or nullptr when there is none; the tests dereference
// it directly, so they rely on the directive being present.
const Directive* find(const std::vector<Directive>& ds, std::string_view name) {
    for (const auto& d : ds)
        if (d.name == name) return &d;
    return nullptr;
}

TEST(Policy, DirectivesInOrderWithTheirFixedPoints) {
    const PolicyHosts hosts;
    const std::string policy = production_policy(hosts, "isolation-x://localhost");
    // No doubled or trailing semicolon means no empty directive, and split followed by join must
    // give back the same text.
    EXPECT_EQ(policy.find(";;"), std::string::npos);
    EXPECT_FALSE(policy.ends_with(";"));
    const auto ds = split_policy(policy);
    std::vector<std::string> names;
    for (const auto& d : ds) names.push_back(d.name);
    EXPECT_EQ(names, (std::vector<std::string>{"default-src", "script-src", "object-src", "base-uri",
                                               "frame-ancestors", "style-src", "img-src", "media-src",
                                               "font-src", "connect-src", "frame-src"}));
    EXPECT_EQ(join_policy(ds), policy);

    // script-src allows WebAssembly compilation through 'wasm-unsafe-eval', and the check below
    // shows plain 'unsafe-eval' appears nowhere.
    EXPECT_EQ(find(ds, "script-src")->sources, (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'"}));
    EXPECT_EQ(find(ds, "object-src")->sources, (std::vector<std::string>{"'none'"}));
    EXPECT_EQ(find(ds, "frame-ancestors")->sources, (std::vector<std::string>{"'none'"}));
    EXPECT_EQ(policy.find("'unsafe-eval'"), std::string::npos);
    // Local origins in the Linux forms: clips in images, media and connections; the bridge in
    // connections; the isolation page in frames.
    const auto& img = find(ds, "img-src")->sources;
    // Only the four leading img-src sources are pinned, in this order; anything after them is not
    // checked here.
    EXPECT_EQ(std::vector<std::string>(img.begin(), img.begin() + 4),
              (std::vector<std::string>{"'self'", "zarclip://localhost", "data:", "blob:"}));
    const auto& connect = find(ds, "connect-src")->sources;
    // connect-src starts with self and the two local schemes and ends with plain http and ws
    // loopback on any port; the https and wss forms of loopback must not appear anywhere.
    EXPECT_EQ(std::vector<std::string>(connect.begin(), connect.begin() + 3),
              (std::vector<std::string>{"'self'", "ipc://localhost", "zarclip://localhost"}));
    const std::vector<std::string> loopback = {"http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*",
                                               "ws://localhost:*"};
    EXPECT_EQ(std::vector<std::string>(connect.end() - 4, connect.end()), loopback);
    EXPECT_EQ(policy.find("https://127.0.0.1"), std::string::npos);
    EXPECT_EQ(policy.find("wss://localhost"), std::string::npos);
    const auto& frames = find(ds, "frame-src")->sources;
    EXPECT_NE(std::find(frames.begin(), frames.end(), "isolation-x://localhost"), frames.end());
    // Remote sources are https (or wss) only.
    for (const auto& d : ds)
        for (const auto& s : d.sources)
            if (s.find("://") != std::string::npos && s.find("localhost") == std::string::npos &&
                s.find("127.0.0.1") == std::string::npos) {
                // A source counts as remote when it has a scheme and names neither localhost nor
                // 127.0.0.1.
                EXPECT_TRUE(s.starts_with("https://") || s.starts_with("wss://")) << d.name << " " << s;
            }
}

TEST(Policy, DevelopmentAddsTheDevServerForImagesAndMediaOnly) {
    const PolicyHosts hosts;
    const auto prod = split_policy(production_policy(hosts, "i://localhost"));
    const auto dev = split_policy(development_policy(hosts, "i://localhost"));
    // Both policies have the same directives in the same order, so they can be compared by index.
    ASSERT_EQ(prod.size(), dev.size());
    for (std::size_t i = 0; i < prod.size(); ++i) {
        if (prod[i].name == "img-src" || prod[i].name == "media-src") {
            auto expected = prod[i].sources;
            // The two dev server sources go in at index 4, right after the four fixed leading
            // sources, and only in img-src and media-src.
            expected.insert(expected.begin() + 4, {"http://127.0.0.1:*", "http://localhost:*"});
            EXPECT_EQ(dev[i].sources, expected) << prod[i].name;
        } else {
            EXPECT_EQ(dev[i].sources, prod[i].sources) << prod[i].name;
        }
    }
}

TEST(Policy, PageHeaderAddsHashesAndNoncesToScriptsOnly) {
    const std::string policy = production_policy(PolicyHosts{}, "iso://localhost");
    const std::string_view hashes[] = {"'sha256-one'", "'sha256-two'", "'sha256-one'"};
    const std::string nonces[] = {"12345"};
    // One nonce and three hash sources, one of them repeated, are passed together with the
    // isolation origin.
    const auto header = split_policy(page_policy(policy, hashes, nonces, "iso://localhost"));
    const auto base = split_policy(policy);
    // A nonce becomes 'nonce-' plus its value and comes before the hashes, which follow in the
    // given order with the repeat kept.
    EXPECT_EQ(find(header, "script-src")->sources,
              (std::vector<std::string>{"'self'", "'wasm-unsafe-eval'", "'nonce-12345'", "'sha256-one'",
                                        "'sha256-two'", "'sha256-one'"}));
    // default-src gains the isolation origin after 'self'.
    EXPECT_EQ(find(header, "default-src")->sources, (std::vector<std::string>{"'self'", "iso://localhost"}));
    for (const char* unchanged : {"style-src", "img-src", "connect-src", "frame-src"})
        EXPECT_EQ(find(header, unchanged)->sources, find(base, unchanged)->sources) << unchanged;
    // style-src byte for byte as built in.
    const std::string text = page_policy(policy, hashes, {}, "iso://localhost");
    const auto start = policy.find("style-src");
    const std::string style = policy.substr(start, policy.find(';', start) - start);
    // style-src is found byte for byte and followed by ';', so it is copied unchanged and is not
    // the last directive.
    EXPECT_NE(text.find(style + ";"), std::string::npos);
}

TEST(Configuration, BuiltInValues) {
    // context_thread_main builds the whole context; even with an empty AssetTable, the
    // configuration comes from built-in values.
    auto built = context_thread_main(AssetTable{});
    ASSERT_TRUE(built) << built.error();
    const AppContext& c = *built;
    EXPECT_EQ(c.configuration.product_name, "Zarvel");
    EXPECT_EQ(c.configuration.version, "1.5.69");
    EXPECT_EQ(c.configuration.identifier, "com.tovik.zarvel");
    ASSERT_EQ(c.configuration.windows.size(), 1u);
    // main_window gives the single window definition, the one labelled main.
    const WindowDefinition& w = c.main_window();
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.page, "index.html");
    EXPECT_EQ(w.title, "Zarvel");
    EXPECT_EQ(w.size, (Size{1320, 820}));
    EXPECT_EQ(w.min_size, (Size{800, 520}));
    EXPECT_FALSE(w.max_size);
    EXPECT_FALSE(w.position);
    EXPECT_FALSE(w.center);
    EXPECT_TRUE(w.visible && w.focus && w.resizable && w.decorations && w.closable);
    EXPECT_FALSE(w.fullscreen || w.transparent || w.always_on_top || w.drag_drop_enabled);
    EXPECT_EQ(w.background_color, (Rgba{24, 24, 24, 255}));

    EXPECT_EQ(c.configuration.security.dangerous_disable_asset_policy_modification,
              std::vector<std::string>{"style-src"});
    EXPECT_EQ(c.configuration.security.isolation_dir, "isolation");
    EXPECT_EQ(c.configuration.build.dev_url, "http://127.0.0.1:5173/");
    EXPECT_EQ(c.configuration.packaging.icons.size(), 5u);
    // The package version holds the configured 1.5.69 as three numbers.
    EXPECT_EQ(c.package.version, (SemVer{1, 5, 69}));
    EXPECT_EQ(c.package.crate_name, "zarvel-desktop");
    EXPECT_EQ(c.default_window_icon.size(), 4096u);
    EXPECT_EQ(c.default_window_icon.data(), default_window_icon().data());  // referred to, not copied

    // The isolation values: "isolation-" and a v4 UUID; a v4 UUID key.
    ASSERT_EQ(c.isolation.scheme.size(), 46u);
    EXPECT_TRUE(c.isolation.scheme.starts_with("isolation-"));
    EXPECT_TRUE(parse_uuid(c.isolation.scheme.substr(10)));
    EXPECT_TRUE(parse_uuid(c.isolation.key));
    EXPECT_EQ(c.isolation.origin(), c.isolation.scheme + "://localhost");
    // The built production policy already contains the isolation origin.
    EXPECT_NE(c.configuration.security.production_policy.find(c.isolation.origin()), std::string::npos);
}

TEST(Configuration, UpdaterSettings) {
    auto c = context_thread_main(AssetTable{});
    ASSERT_TRUE(c);
    const auto& u = c->configuration.updater;
    // Exactly two update endpoints, each an https URL ending in updates/latest.json.
    ASSERT_EQ(u.endpoints.size(), 2u);
    for (const auto& e : u.endpoints) {
        EXPECT_TRUE(e.starts_with("https://")) << e;
        EXPECT_TRUE(e.ends_with("/updates/latest.json")) << e;
        // No '{' means no placeholders are left to fill in the endpoint URLs.
        EXPECT_EQ(e.find('{'), std::string::npos) << e;
    }
    // The key: base64 of a minisign public key file (a comment line and a key line).
    ASSERT_EQ(u.pubkey.size(), 152u);
    auto file = base64_decode(u.pubkey);
    ASSERT_TRUE(file);
    const std::string text(file->begin(), file->end());
    // The decoded file must contain a comment line and a key line separated by a newline.
    const auto nl = text.find('\n');
    ASSERT_NE(nl, std::string::npos);
    EXPECT_TRUE(text.starts_with("untrusted comment: "));
    // Takes the line after the first newline, without the final newline: for "c\nK\n", size 4 and
    // nl 1, substr(2, 1) gives "K".
    const std::string key_line = text.substr(nl + 1, text.size() - nl - 2);
    EXPECT_TRUE(text.ends_with("\n"));
    auto key = base64_decode(key_line);
    ASSERT_TRUE(key);
    ASSERT_EQ(key->size(), 42u);
    EXPECT_EQ((*key)[0], 'E');
    EXPECT_EQ((*key)[1], 'd');
    // The plugins JSON repeats the updater endpoints and key under updater.
    EXPECT_EQ(c->configuration.plugins,
              (json::Json{{"updater", {{"endpoints", u.endpoints}, {"pubkey", u.pubkey}}}}));
}

TEST(Configuration, EveryStartMakesANewIsolationKey) {
    auto a = context_thread_main(AssetTable{});
    auto b = context_thread_main(AssetTable{});
    ASSERT_TRUE(a && b);
    // Two builds in one process must not share the per-start key, so it is made afresh at each
    // build.
    EXPECT_NE(a->isolation.per_start_key, b->isolation.per_start_key);
    EXPECT_NE(a->isolation.per_start_key, (std::array<std::uint8_t, 32>{}));
}

TEST(Configuration, SemanticVersions) {
    // Exactly three numeric parts: no pre-release or build suffix, no leading zeros beyond a lone
    // 0, and no blanks or empty parts.
    EXPECT_EQ(parse_semver("1.5.69"), (SemVer{1, 5, 69}));
    EXPECT_EQ(parse_semver("0.0.0"), (SemVer{0, 0, 0}));
    for (const char* bad :
         {"", "1", "1.5", "1.5.69.1", "1.5.x", "01.5.6", "1.5.69-beta", "1.5.69+b", " 1.5.6", "1..5"})
        EXPECT_FALSE(parse_semver(bad)) << bad;
}

TEST(Configuration, TheContextCarriesTheProgramsAccessTable) {
    auto ctx = context_thread_main(AssetTable{});
    ASSERT_TRUE(ctx) << ctx.error();
    const auto& t = ctx->access;
    // The counts of grants and opener scopes are pinned exactly, so any change to the built-in
    // access table must update them here.
    EXPECT_EQ(t.grants.size(), 107u);
    EXPECT_TRUE(t.denials.empty());
    EXPECT_FALSE(t.own_commands_checked);
    ASSERT_EQ(t.facility_scopes.count("opener"), 1u);
    EXPECT_EQ(t.facility_scopes.at("opener").allow.size(), 4u);
}

}  // namespace
}  // namespace zarvel::config
