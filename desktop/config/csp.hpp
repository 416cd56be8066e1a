#pragma once
// The content security policy of every page served from the asset table.
//
// Two policy texts are built in: the production policy (in force) and the development policy (the
// same, with the development server's loopback origins allowed for images and media). Each is a
// list of directives joined by "; ", each directive its name and its sources separated by spaces.
// Local origins are the Linux custom-scheme forms: pages "zarvel://localhost", clips
// "zarclip://localhost", the command bridge "ipc://localhost", the isolation page
// "isolation-<uuid>://localhost".
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zarvel::config {

inline constexpr std::string_view kPageOrigin = "zarvel://localhost";
inline constexpr std::string_view kClipOrigin = "zarclip://localhost";
inline constexpr std::string_view kIpcOrigin = "ipc://localhost";

// The hosts the policy names by role (all https). Settings of the deployment.
struct PolicyHosts {
    std::string maker_domain = "tovik.com";         // the maker's main domain
    std::string maker_second_domain = "zarvel.gg";  // the maker's second domain
    std::string maker_content_main = "cdn.tovik.com";
    std::string maker_content_second = "cdn.zarvel.gg";
    std::string maker_api = "api.tovik.com";
    std::string font_styles = "fonts.googleapis.com";
    std::string font_files = "fonts.gstatic.com";
    std::vector<std::string> game_avatars = {"avatars.steamstatic.com", "crafatar.com"};
    std::string avatar_images = "mc-heads.net";
    std::vector<std::string> video_thumbnails = {"i.ytimg.com", "img.youtube.com"};
    std::string stream_thumbnails = "static-cdn.jtvnw.net";
    std::vector<std::string> music_artwork = {"i.scdn.co", "mosaic.scdn.co"};
    std::string gif_domain = "giphy.com";  // every subdomain is allowed
    std::string gif_api = "api.giphy.com";
    std::string music_api = "api.spotify.com";
    std::string store_artwork = "cdn.cloudflare.steamstatic.com";
    std::string video_embed = "www.youtube-nocookie.com";
    std::string stream_player = "player.twitch.tv";
    std::string stream_clips = "clips.twitch.tv";
    std::string second_stream_player = "player.kick.com";
};

// The isolation page's origin for a scheme identifier ("isolation-<uuid>").
std::string isolation_origin(std::string_view scheme_identifier);

// The built-in policy texts. `isolation_origin` is the isolation page's origin, allowed in frames.
std::string production_policy(const PolicyHosts& hosts, std::string_view isolation_origin);
std::string development_policy(const PolicyHosts& hosts, std::string_view isolation_origin);

// One directive of a policy text.
struct Directive {
    std::string name;
    std::vector<std::string> sources;
};
std::vector<Directive> split_policy(std::string_view policy);
std::string join_policy(const std::vector<Directive>& directives);

// The policy header of one served page: script-src gets a nonce source per nonce and then every
// hash source; style-src is left exactly as written; default-src gets the isolation origin appended.
std::string page_policy(std::string_view policy, std::span<const std::string_view> script_hashes,
                        std::span<const std::string> nonces, std::string_view isolation_origin);

}  // namespace zarvel::config
