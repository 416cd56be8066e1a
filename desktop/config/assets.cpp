/*
 * Serves the program's embedded, Brotli-compressed front-end files. The asset table's entries must
 * be sorted by path. find_asset binary-searches them, brotli_decode inflates an entry and checks
 * its size, and decode_asset reports the lookup as found, missing or damaged. box_assets wraps a
 * table in EmbeddedAssets behind the Assets interface. serve_asset turns a request path into a
 * key, tries a fixed list of fallbacks through that interface, picks a MIME type, and attaches a
 * Content-Security-Policy built from the page's script hashes to HTML pages.
 */
#include "desktop/config/assets.hpp"

#include <brotli/decode.h>

#include <algorithm>

#include "common/url.hpp"
#include "common/text.hpp"
#include "desktop/config/csp.hpp"

namespace zarvel::config {

// lower_bound needs the entries sorted by path; an unsorted table can miss entries that are
// present. The equality check turns a near match into nullptr.
const AssetEntry* find_asset(const AssetTable& table, std::string_view path) {
    auto it = std::lower_bound(table.entries.begin(), table.entries.end(), path,
                               [](const AssetEntry& e, std::string_view p) { return e.path < p; });
    if (it == table.entries.end() || it->path != path) return nullptr;
    return &*it;
}

std::optional<std::vector<std::uint8_t>> brotli_decode(std::span<const std::uint8_t> compressed,
                                                       std::size_t expected_size) {
    // One byte more than expected, so that a stream that would decode to more is caught.
    std::vector<std::uint8_t> out(expected_size + 1);
    // decoded goes in as the buffer capacity and comes back as the byte count actually written.
    std::size_t decoded = out.size();
    if (BrotliDecoderDecompress(compressed.size(), compressed.data(), &decoded, out.data()) !=
        BROTLI_DECODER_RESULT_SUCCESS)
        return std::nullopt;
    // Example: with expected_size 100 the buffer holds 101 bytes, so a stream decoding to 99 or to
    // 101 or more bytes fails rather than being truncated.
    if (decoded != expected_size) return std::nullopt;
    out.resize(decoded);
    return out;
}

DecodedAsset decode_asset(const AssetTable& table, std::string_view path) {
    DecodedAsset result;
    const AssetEntry* e = find_asset(table, path);
    // An unknown path leaves the default lookup result and no bytes.
    if (!e) return result;
    auto bytes = brotli_decode(e->compressed, e->size);
    if (!bytes) {
        result.lookup = AssetLookup::damaged;
        return result;
    }
    result.lookup = AssetLookup::found;
    result.bytes = std::move(*bytes);
    return result;
}

namespace {

class EmbeddedAssets final : public Assets {
public:
    explicit EmbeddedAssets(AssetTable table) : table_(table) {}

    // A damaged entry is reported here just like a missing one; only lookup tells the two apart.
    std::optional<std::vector<std::uint8_t>> get_asset(std::string_view path) const override {
        auto d = decode_asset(table_, path);
        if (d.lookup != AssetLookup::found) return std::nullopt;
        return std::move(d.bytes);
    }
    // Hands out the still-compressed bytes, not the decoded content.
    std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> list_assets() const override {
        std::vector<std::pair<std::string_view, std::span<const std::uint8_t>>> out;
        out.reserve(table_.entries.size());
        for (const auto& e : table_.entries) out.emplace_back(e.path, e.compressed);
        return out;
    }
    // Table-wide hashes come first, followed by those of every page_hashes record for this page;
    // repeated records add their hashes again.
    std::vector<std::string_view> page_script_hashes(std::string_view page) const override {
        std::vector<std::string_view> out(table_.script_hashes.begin(), table_.script_hashes.end());
        for (const auto& p : table_.page_hashes)
            if (p.page == page) out.insert(out.end(), p.hashes.begin(), p.hashes.end());
        return out;
    }
    DecodedAsset lookup(std::string_view path) const override { return decode_asset(table_, path); }

private:
    AssetTable table_;
};

bool has_suffix(std::string_view s, std::string_view suffix) {
    // Only the tail of the path is lower-cased, so ".PNG" matches ".png"; the suffixes themselves
    // must be lower case.
    return s.size() >= suffix.size() && ascii_lower(s.substr(s.size() - suffix.size())) == suffix;
}

// Only the content bytes are folded to lower case, so each prefix passed in must already be lower
// case.
bool starts_with_ci(std::span<const std::uint8_t> head, std::string_view prefix) {
    if (head.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        char c = static_cast<char>(head[i]);
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != prefix[i]) return false;
    }
    return true;
}

// Error bodies are always plain UTF-8 text with no policy header.
AssetResponse error_response(int status, std::string reason, std::string_view text) {
    AssetResponse r;
    r.status = status;
    r.reason = std::move(reason);
    r.mime_type = "text/plain; charset=utf-8";
    r.body.assign(text.begin(), text.end());
    return r;
}

}  // namespace

std::unique_ptr<Assets> box_assets(AssetTable table) {
    return std::make_unique<EmbeddedAssets>(table);
}

std::string mime_type_for(std::string_view path, std::span<const std::uint8_t> head) {
    struct Known {
        std::string_view ext, type;
    };
    static constexpr Known kKnown[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".wasm", "application/wasm"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".webp", "image/webp"},
        {".gif", "image/gif"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".ttf", "font/ttf"},
        {".otf", "font/otf"},
        {".wav", "audio/wav"},
        {".mp3", "audio/mpeg"},
        {".ogg", "audio/ogg"},
        {".mp4", "video/mp4"},
        {".webm", "video/webm"},
        {".txt", "text/plain; charset=utf-8"},
        {".md", "text/markdown; charset=utf-8"},
    };
    // The extension decides first, in table order; content sniffing only applies when no extension
    // matches.
    for (const auto& k : kKnown)
        if (has_suffix(path, k.ext)) return std::string(k.type);
    // No known extension: look at the content.
    if (starts_with_ci(head, "<!doctype html") || starts_with_ci(head, "<html"))
        return "text/html; charset=utf-8";
    if (starts_with_ci(head, "\x89png")) return "image/png";
    if (head.size() >= 4 && head[0] == 0 && head[1] == 'a' && head[2] == 's' && head[3] == 'm')
        return "application/wasm";
    if (starts_with_ci(head, "<svg") || starts_with_ci(head, "<?xml")) return "image/svg+xml";
    return "application/octet-stream";
}

// Example: "/foo/bar/?x=1" becomes "/foo/bar", and both "" and "/" become "/index.html". The query
// and fragment are cut before percent-decoding, so encoded '?' or '#' characters stay part of the
// path.
std::string asset_key_for_request(std::string_view request_path) {
    std::string_view p = request_path;
    if (auto cut = p.find_first_of("?#"); cut != std::string_view::npos) p = p.substr(0, cut);
    if (!p.empty() && p.back() == '/') p.remove_suffix(1);
    std::string decoded = url::percent_decode(p);
    if (decoded.empty()) return "/index.html";
    if (decoded.front() == '/') decoded.erase(0, 1);
    return "/" + decoded;
}

AssetResponse serve_asset(const Assets& assets, std::string_view request_path,
                          const PagePolicyInput& policy) {
    const std::string key = asset_key_for_request(request_path);
    // Example: key "/about" tries "/about", "/about.html", "/about/index.html" and finally
    // "/index.html", so unknown paths fall back to the main page.
    const std::string candidates[] = {key, key + ".html", key + "/index.html", "/index.html"};
    for (const auto& candidate : candidates) {
        DecodedAsset d = assets.lookup(candidate);
        if (d.lookup == AssetLookup::missing) continue;
        // A damaged entry ends the search at once instead of falling through to the next
        // candidate.
        if (d.lookup == AssetLookup::damaged)
            return error_response(500, "Internal Server Error",
                                  "This part of Zarvel is damaged. Reinstall Zarvel.");
        AssetResponse r;
        r.status = 200;
        r.reason = "OK";
        r.served_path = candidate;
        // Sniffing looks at no more than the first 64 decoded bytes.
        r.mime_type = mime_type_for(candidate, std::span<const std::uint8_t>(d.bytes).first(
                                                   std::min<std::size_t>(d.bytes.size(), 64)));
        // Only HTML responses get a policy header, built from the served candidate's hashes rather
        // than from the requested path.
        if (r.mime_type.starts_with("text/html")) {
            const auto hashes = assets.page_script_hashes(candidate);
            r.headers.emplace_back("Content-Security-Policy",
                                   page_policy(policy.policy, hashes, {}, policy.isolation_origin));
        }
        r.body = std::move(d.bytes);
        return r;
    }
    // This is reached only when all four candidates are missing, including "/index.html".
    return error_response(404, "Not Found", "Not found");
}

}  // namespace zarvel::config
