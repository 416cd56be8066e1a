/*
 * Builds the content security policy texts as lists of directives and renders them as text.
 * policy_directives assembles the directives in a fixed order from the host settings, and
 * join_policy writes them out; production_policy and development_policy differ only in the
 * development flag. page_policy takes a policy text apart again with split_policy, appends the
 * page's nonce and hash sources to script-src and the isolation origin to default-src, and joins
 * it back. The round trip keeps directive order and source order, so the header lists the
 * directives in the order policy_directives built them.
 */
#include "desktop/config/csp.hpp"

#include <sstream>

namespace zarvel::config {

namespace {

std::string https(std::string_view host) {
    return "https://" + std::string(host);
}

// The order of the push_back calls is the order of the directives in the text.
std::vector<Directive> policy_directives(const PolicyHosts& h, std::string_view isolation, bool development) {
    std::vector<Directive> d;
    d.push_back({"default-src", {"'self'"}});
    d.push_back({"script-src", {"'self'", "'wasm-unsafe-eval'"}});
    d.push_back({"object-src", {"'none'"}});
    d.push_back({"base-uri", {"'self'"}});
    d.push_back({"frame-ancestors", {"'none'"}});
    d.push_back({"style-src", {"'self'", "'unsafe-inline'", https(h.font_styles)}});

    std::vector<std::string> img = {"'self'", std::string(kClipOrigin), "data:", "blob:"};
    // The development flag only adds these loopback origins, here and in media-src; every other
    // directive is the same in both texts.
    if (development) img.insert(img.end(), {"http://127.0.0.1:*", "http://localhost:*"});
    img.insert(img.end(), {https(h.maker_content_second), https(h.maker_content_main)});
    for (const auto& a : h.game_avatars) img.push_back(https(a));
    img.push_back(https(h.avatar_images));
    for (const auto& t : h.video_thumbnails) img.push_back(https(t));
    img.push_back(https(h.stream_thumbnails));
    for (const auto& m : h.music_artwork) img.push_back(https(m));
    img.push_back("https://*." + h.gif_domain);
    img.push_back(https(h.store_artwork));
    d.push_back({"img-src", img});

    std::vector<std::string> media = {"'self'", std::string(kClipOrigin), "data:", "blob:"};
    if (development) media.insert(media.end(), {"http://127.0.0.1:*", "http://localhost:*"});
    media.insert(media.end(),
                 {https(h.maker_content_second), https(h.maker_content_main), "https://*." + h.gif_domain});
    d.push_back({"media-src", media});

    d.push_back({"font-src", {"'self'", "data:", https(h.font_files)}});

    // The loopback http and ws origins are listed here in both modes, not only in development.
    d.push_back({"connect-src",
                 {"'self'", std::string(kIpcOrigin), std::string(kClipOrigin),
                  "data:", "blob:", "https://*." + h.maker_domain, "wss://*." + h.maker_domain,
                  "https://*." + h.maker_second_domain, "wss://*." + h.maker_second_domain, https(h.gif_api),
                  https(h.music_api), "http://127.0.0.1:*", "ws://127.0.0.1:*", "http://localhost:*",
                  "ws://localhost:*"}});

    // Local frames: the program's own pages ('self'), the clip scheme and the isolation page.
    std::vector<std::string> frames = {"'self'", std::string(kClipOrigin)};
    // An empty isolation origin adds nothing, so frame-src then lists no isolation page.
    if (!isolation.empty()) frames.emplace_back(isolation);
    frames.insert(frames.end(), {https(h.video_embed), https(h.stream_player), https(h.stream_clips),
                                 https(h.second_stream_player), https(h.maker_api)});
    d.push_back({"frame-src", frames});
    return d;
}

}  // namespace

std::string isolation_origin(std::string_view scheme_identifier) {
    return std::string(scheme_identifier) + "://localhost";
}

std::string production_policy(const PolicyHosts& hosts, std::string_view isolation) {
    return join_policy(policy_directives(hosts, isolation, false));
}

std::string development_policy(const PolicyHosts& hosts, std::string_view isolation) {
    return join_policy(policy_directives(hosts, isolation, true));
}

// Splits on ';' and then on whitespace: "a b; c" gives {a, [b]} and {c, []}. A segment without a
// word, such as one after a trailing ';', is skipped, so an empty policy gives an empty list.
// Repeated directive names stay separate entries.
std::vector<Directive> split_policy(std::string_view policy) {
    std::vector<Directive> out;
    std::size_t pos = 0;
    while (pos <= policy.size()) {
        std::size_t end = policy.find(';', pos);
        if (end == std::string_view::npos) end = policy.size();
        std::istringstream words{std::string(policy.substr(pos, end - pos))};
        Directive d;
        if (words >> d.name) {
            std::string source;
            while (words >> source) d.sources.push_back(source);
            out.push_back(std::move(d));
        }
        // When no ';' was left, end equals the size and pos goes one past it, which ends the loop.
        pos = end + 1;
    }
    return out;
}

// Directives are separated by "; " and sources by one space; a directive without sources is
// written as its bare name.
std::string join_policy(const std::vector<Directive>& directives) {
    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += "; ";
        out += d.name;
        for (const auto& s : d.sources) {
            out += ' ';
            out += s;
        }
    }
    return out;
}

std::string page_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                        std::span<const std::string> nonces, std::string_view isolation) {
    auto directives = split_policy(policy);
    for (auto& d : directives) {
        if (d.name == "script-src") {
            // Each nonce is wrapped as "'nonce-<n>'" and comes before the hashes, which arrive
            // already quoted. A policy without script-src drops both, and a repeated script-src
            // gets both on each copy.
            for (const auto& n : nonces) d.sources.push_back("'nonce-" + n + "'");
            for (auto h : script_hashes) d.sources.emplace_back(h);
        } else if (d.name == "default-src" && !isolation.empty()) {
            d.sources.emplace_back(isolation);
        }
        // style-src and every other directive stay exactly as written.
    }
    return join_policy(directives);
}

}  // namespace zarvel::config
