#pragma once
// The embedded front end: every file of frontend/ packed at build time into one static table, each
// file brotli-compressed on its own, with the script hash list of the content security policy.
//
// The table is a program constant; nothing here copies the compressed bytes. Any thread may use it.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zarvel::config {

// One packed file. `path` is its place in the front-end folder with "/" separators and a leading "/"
// ("/index.html", "/assets/main.js"); paths are case-sensitive.
struct AssetEntry {
    std::string_view path;
    std::span<const std::uint8_t> compressed;  // one brotli stream
    std::size_t size = 0;                      // length of the decoded bytes
};

// Further script hash sources for one page (the front end's pages carry none).
struct PageHashes {
    std::string_view page;
    std::span<const std::string_view> hashes;
};

// The plain record of three static references that the start function hands to build_context.
// `entries` is sorted by path (byte order); `script_hashes` holds one "'sha256-<base64>'" source per
// script file (".js") in the packing walk's order.
struct AssetTable {
    std::span<const AssetEntry> entries;
    std::span<const std::string_view> script_hashes;
    std::span<const PageHashes> page_hashes;
};

// The table generated from frontend/ by the build.
const AssetTable& frontend_asset_table();

// Outcome of decoding one entry: found and decoded, not in the table, or in the table but damaged
// (the stored bytes do not decode to the recorded size).
enum class AssetLookup { found, missing, damaged };

struct DecodedAsset {
    AssetLookup lookup = AssetLookup::missing;
    std::vector<std::uint8_t> bytes;  // filled only when found
};

// Finds the entry for the exact path (binary search) and decodes it into a fresh buffer.
DecodedAsset decode_asset(const AssetTable& table, std::string_view path);
const AssetEntry* find_asset(const AssetTable& table, std::string_view path);

// Decodes one brotli stream that must yield exactly `expected_size` bytes; nothing when it does not.
std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed,
                                                       std::size_t expected_size);

// The four operations through which the shell reads the table.
class Assets {
public:
    virtual ~Assets() = default;
    // Called once when the application is set up; does nothing.
    virtual void setup_assets() {}
    // The decoded bytes of the exact path; nothing when the path is not in the table or its entry
    // does not decode.
    virtual std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const = 0;
    // Every entry once, (path, compressed bytes), in table order, without decoding.
    virtual std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const = 0;
    // The whole script hash list, followed by the page's own list.
    virtual std::vector<std::string_view> page_script_hashes(std::string_view page) const = 0;
    // The three-way lookup behind get_asset, so that the server can tell a damaged entry from a
    // missing one.
    virtual DecodedAsset lookup(std::string_view path) const = 0;
};

// The table behind the Assets interface (refers to the table, copies nothing).
std::unique_ptr<Assets> box_assets(AssetTable table);

// The media type for a served file, from its name and, for names without a known extension, its
// first bytes. Texts carry "; charset=utf-8".
std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> head);

// The table key for a request path: one trailing "/" dropped, percent-escapes decoded, the empty
// path read as "index.html", one leading "/" dropped, then "/" put in front. Anything from "?" or
// "#" on is not part of the path.
std::string asset_key_for_request(std::string_view request_path);

// One complete response of the program's own scheme.
struct AssetResponse {
    int status = 200;
    std::string reason;  // "OK", "Not Found", "Internal Server Error"
    std::string mime_type;
    std::vector<std::pair<std::string, std::string>> headers;  // Content-Security-Policy on pages
    std::vector<std::uint8_t> body;
    std::string served_path;  // the table key that answered (empty on an error)
};

// What the page policy of a served HTML page is built from (see csp.hpp).
struct PagePolicyInput {
    std::string_view policy;            // the production policy text
    std::string_view isolation_origin;  // appended to default-src
};

// Serves one request on the program's own origin: the exact key, then key + ".html", then
// key + "/index.html", then "/index.html". A damaged entry met on the way answers 500 (never the
// main page in its place); when not even the main page exists, 404. HTML pages get the policy header
// with the page's script hashes.
AssetResponse serve_asset(const Assets& assets, std::string_view request_path, const PagePolicyInput& policy);

}  // namespace zarvel::config
