// The embedded asset table: the packed front end round-trips, the request fall-backs, damaged
// entries, media types and the policy header of pages.
#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/text.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/config/assets.hpp"
#include "desktop/config/csp.hpp"

namespace zarvel::config {
namespace {

namespace fs = std::filesystem;

// Reads the file in binary mode, so its bytes are compared exactly as stored.
std::vector<std::uint8_t> read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::uint8_t> compress(std::string_view text) {
    // Brotli quality 5 with the default window; the buffer is the encoder's bound plus slack, and
    // size goes in as the capacity and comes back as the compressed length, which the resize
    // keeps.
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(text.size()) + 16);
    std::size_t size = out.size();
    EXPECT_TRUE(BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, text.size(),
                                      reinterpret_cast<const std::uint8_t*>(text.data()), &size, out.data()));
    out.resize(size);
    return out;
}

std::string text_of(const std::vector<std::uint8_t>& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The walk order of the packing step: case-insensitive names, folders where their names sort.
void walk(const fs::path& dir, const std::string& prefix, std::vector<std::string>& out) {
    std::vector<fs::directory_entry> entries(fs::directory_iterator(dir), {});
    // Lower-cased names set the order; names equal apart from case are ordered by their exact
    // bytes, so the order is total.
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        auto al = ascii_lower(a.path().filename().string()), bl = ascii_lower(b.path().filename().string());
        return al != bl ? al < bl : a.path().filename().string() < b.path().filename().string();
    });
    for (const auto& e : entries) {
        const std::string name = e.path().filename().string();
        if (prefix == "/" && name == "isolation") continue;  // packed on its own
        if (e.is_directory())
            walk(e.path(), prefix + name + "/", out);
        else if (e.is_regular_file())
            out.push_back(prefix + name);
    }
}

TEST(FrontendAssets, EveryPackedFileDecodesToTheFileAndScriptsMatchTheirHashes) {
    const fs::path root = ZARVEL_FRONTEND_DIR;
    const AssetTable& table = frontend_asset_table();
    std::vector<std::string> files;
    walk(root, "/", files);
    // The table must hold one entry per walked file, with paths sorted by plain byte comparison,
    // which can differ from the case-insensitive walk order.
    ASSERT_EQ(table.entries.size(), files.size());
    ASSERT_TRUE(std::is_sorted(table.entries.begin(), table.entries.end(),
                               [](const AssetEntry& a, const AssetEntry& b) { return a.path < b.path; }));

    // crypto_init runs before the first sha256 call.
    crypto_init();
    std::vector<std::string> expected_hashes;
    for (const auto& key : files) {
        SCOPED_TRACE(key);
        const auto bytes = read_file(root / key.substr(1));
        DecodedAsset d = decode_asset(table, key);
        // Every walked file must decode as found, giving back exactly its bytes on disk.
        ASSERT_EQ(d.lookup, AssetLookup::found);
        EXPECT_EQ(d.bytes, bytes);
        // Each .js file adds one policy hash source: 'sha256-' plus the base64 of its digest, in
        // single quotes.
        if (key.ends_with(".js"))
            expected_hashes.push_back(
                "'sha256-" +
                base64_encode(std::span<const std::uint8_t>(sha256(std::span<const std::uint8_t>(bytes)))) +
                "'");
    }
    std::vector<std::string> hashes(table.script_hashes.begin(), table.script_hashes.end());
    EXPECT_EQ(hashes, expected_hashes);  // one per script, in walk order

    // The five pages are there, each with an empty list of further hashes.
    for (const char* page :
         {"/index.html", "/tray.html", "/overlay.html", "/clip-notice.html", "/player/index.html"}) {
        EXPECT_NE(find_asset(table, page), nullptr) << page;
        // Each page's script hashes match the table's full list in count, so no page adds hashes
        // of its own.
        auto boxed = box_assets(table);
        EXPECT_EQ(boxed->page_script_hashes(page).size(), table.script_hashes.size());
    }
}

TEST(FrontendAssets, NoPageHasAnInlineScript) {
    auto assets = box_assets(frontend_asset_table());
    for (const char* page :
         {"/index.html", "/tray.html", "/overlay.html", "/clip-notice.html", "/player/index.html"}) {
        const std::string html = text_of(*assets->get_asset(page));
        std::size_t pos = 0;
        // Each <script tag must carry src= and be closed at once by </script>, leaving no room for
        // inline code; pos moves to the tag's end so the search goes on after it.
        while ((pos = html.find("<script", pos)) != std::string::npos) {
            const std::size_t end = html.find('>', pos);
            EXPECT_NE(html.substr(pos, end - pos).find(" src="), std::string::npos) << page;
            EXPECT_EQ(html.compare(end + 1, 9, "</script>"), 0) << page;
            pos = end;
        }
    }
}

// A small table of our own, with one damaged entry.
class ServeTest : public ::testing::Test {
protected:
    // Builds a table by hand: each text is compressed, and std::map iterates by path, so entries_
    // come out sorted like a packed table.
    void SetUp() override {
        add("/index.html", "<!doctype html><title>main</title>");
        add("/player/index.html", "<!doctype html><title>player</title>");
        add("/about.html", "<!doctype html><title>about</title>");
        add("/assets/main-1a2b.js", "console.log(1);");
        add("/assets/site.css", "body{}");
        add("/a b.svg", "<svg/>");
        add("/broken.js", "will not decode");
        // Flipping one byte and cutting the stream in half leaves /broken.js undecodable.
        compressed_["/broken.js"][3] ^= 0x5a;  // damage the stream
        compressed_["/broken.js"].resize(compressed_["/broken.js"].size() / 2);
        add("/sized.html", "size mismatch");
        for (const auto& [path, data] : compressed_) {
            std::size_t size = originals_[path].size();
            if (path == "/sized.html") size += 1;  // recorded size disagrees with the stream
            entries_.push_back({path, data, size});
        }
        // Two hash sources that the page header should append to script-src.
        hashes_ = {"'sha256-AAAA'", "'sha256-BBBB'"};
        table_ = AssetTable{entries_, hashes_, {}};
        assets_ = box_assets(table_);
    }
    void add(const std::string& path, std::string text) {
        originals_[path] = text;
        compressed_[path] = compress(text);
    }
    AssetResponse serve(std::string_view path) {
        // Every request is served with the test policy and an isolation origin, which the page
        // header adds to default-src.
        return serve_asset(*assets_, path, {policy_, "isolation-x://localhost"});
    }

    std::map<std::string, std::string> originals_;
    std::map<std::string, std::vector<std::uint8_t>> compressed_;  // sorted, like the packed table
    std::vector<AssetEntry> entries_;
    std::vector<std::string_view> hashes_;
    AssetTable table_;
    std::unique_ptr<Assets> assets_;
    std::string policy_ = "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'";
};

TEST_F(ServeTest, FallBacks) {
    struct Case {
        std::string request, served;
        int status = 200;
    };
    // Paths without an extension try .html and then a folder's index.html; a trailing slash, a
    // query and an extra leading slash are ignored, %20 is decoded, lookup is case-sensitive, and
    // an unknown path falls back to the main page. A damaged entry gives 500 with no served path,
    // also when reached through the .html fall-back from /sized.
    const Case cases[] = {
        {"/index.html", "/index.html"},
        {"/", "/index.html"},
        {"", "/index.html"},
        {"/about", "/about.html"},
        {"/about/", "/about.html"},
        {"/player", "/player/index.html"},
        {"/player/", "/player/index.html"},
        {"/settings/profile", "/index.html"},  // a route of the front end
        {"/Index.html", "/index.html"},        // case differs: not found, main page
        {"/ASSETS/main-1a2b.js", "/index.html"},
        {"/assets/main-1a2b.js", "/assets/main-1a2b.js"},
        {"/assets/main-1a2b.js?v=3", "/assets/main-1a2b.js"},
        {"/a%20b.svg", "/a b.svg"},
        {"//index.html", "/index.html"},
        {"/broken.js", "", 500},  // damaged: an error, never the main page
        {"/sized", "", 500},      // the fall-back to a damaged entry too
        {"/sized.html", "", 500},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.request);
        AssetResponse r = serve(c.request);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.served_path, c.served);
        if (c.status == 200) {
            // For successful answers the body must equal the original text, so the entry was fully
            // decompressed.
            EXPECT_EQ(text_of(r.body), originals_[c.served]);
        }
    }
    // get_asset returns nothing both for a damaged entry and for a missing one.
    EXPECT_EQ(assets_->get_asset("/broken.js"), std::nullopt);
    EXPECT_EQ(assets_->get_asset("/nothing"), std::nullopt);
    // list_assets counts damaged entries too, since entries_ includes /broken.js and /sized.html.
    EXPECT_EQ(assets_->list_assets().size(), entries_.size());
}

TEST_F(ServeTest, WithoutAMainPageTheAnswerIsAnError) {
    // In byte order a space sorts before every letter, so /a b.svg is the first entry of the
    // map-ordered list.
    std::vector<AssetEntry> few = {entries_.front()};  // "/a b.svg" only
    auto assets = box_assets(AssetTable{few, {}, {}});
    AssetResponse r = serve_asset(*assets, "/missing", {policy_, ""});
    // Without /index.html there is no page to fall back to, so a missing path gives 404.
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.served_path.empty());
}

TEST_F(ServeTest, OnlyPagesCarryThePolicyWithTheScriptHashes) {
    AssetResponse page = serve("/");
    ASSERT_EQ(page.headers.size(), 1u);
    EXPECT_EQ(page.headers[0].first, "Content-Security-Policy");
    // The page header adds the isolation origin to default-src and the table's two hashes after
    // 'self' in script-src, leaving style-src as given.
    EXPECT_EQ(page.headers[0].second,
              "default-src 'self' isolation-x://localhost; script-src 'self' 'sha256-AAAA' 'sha256-BBBB'; "
              "style-src 'self' 'unsafe-inline'");
    EXPECT_EQ(page.mime_type, "text/html; charset=utf-8");
    // Scripts and stylesheets are served with no policy header.
    EXPECT_TRUE(serve("/assets/main-1a2b.js").headers.empty());
    EXPECT_TRUE(serve("/assets/site.css").headers.empty());
}

TEST(MimeTypes, ByNameThenByContent) {
    const std::span<const std::uint8_t> none;
    const std::pair<const char*, const char*> by_name[] = {
        {"/index.html", "text/html; charset=utf-8"},
        {"/assets/main.js", "text/javascript; charset=utf-8"},
        {"/assets/a.css", "text/css; charset=utf-8"},
        {"/assets/x.wasm", "application/wasm"},
        {"/emoji/1f600.svg", "image/svg+xml"},
        {"/favicon.png", "image/png"},
        {"/minecraft-cover.jpg", "image/jpeg"},
        {"/assets/font.woff2", "font/woff2"},
        {"/assets/font.woff", "font/woff"},
        {"/sounds/zarvel/join.wav", "audio/wav"},
        {"/sounds/noti1.mp3", "audio/mpeg"},
        {"/tournament-games/a.ico", "image/x-icon"},
        {"/x.webp", "image/webp"},
        {"/LICENSE.txt", "text/plain; charset=utf-8"},
        {"/README.md", "text/markdown; charset=utf-8"},
        {"/IMAGE.PNG", "image/png"},
    };
    // Names are matched by extension regardless of case, as /IMAGE.PNG shows.
    for (auto [path, type] : by_name) EXPECT_EQ(mime_type_for(path, none), type) << path;
    const std::string html = "<!DOCTYPE html><p>";
    // A name without a known extension falls back to sniffing the content, here an HTML doctype;
    // with no content either, the type is application/octet-stream.
    EXPECT_EQ(mime_type_for("/page", std::span<const std::uint8_t>(
                                         reinterpret_cast<const std::uint8_t*>(html.data()), html.size())),
              "text/html; charset=utf-8");
    EXPECT_EQ(mime_type_for("/blob", none), "application/octet-stream");
}

}  // namespace
}  // namespace zarvel::config
