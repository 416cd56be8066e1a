/*
 * Tests the page served to the hidden isolation frame and the sealing of the main frame's calls.
 * serve_isolation_page answers index.html with a page that carries this start's key and the main
 * origin inline, answers index.js with the bare filter script, and answers any other path with
 * 404. The SealedCalls fixture writes that page into a temporary folder and runs it under node
 * through helper scripts, so the page seals each call it is fed. Each sealed post is then opened
 * with open_sealed_call under the same key. A new key is drawn for each test, before the page is
 * served.
 */
#include "desktop/src/lib/isolation/isolation.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>

#include "common/base64.hpp"

namespace zarvel::isolation {
namespace {

namespace fs = std::filesystem;
using Json = ::zarvel::json::Json;

// A full isolation scheme with the page path; the scheme part is taken as it stands.
const std::string kUri = "isolation-0b1f3c2e-9a4d-4c1b-8e7f-2a6d5c4b3a21://localhost/index.html";

// Returns the first header whose name matches exactly, with case kept, or an empty string when
// there is none.
std::string header(const PageResponse& r, std::string_view name) {
    for (const auto& [k, v] : r.headers)
        if (k == name) return v;
    return {};
}

// The page is checked against its headers: there must be no CORS header, and the CSP allows only
// scripts carrying the nonce the page itself uses. The key appears inline as base64, the main
// origin appears as a JSON string, no @ZARVEL_ marker is left unfilled, and the filter script is
// embedded.
TEST(IsolationPage, IsServedWithThisStartsKeyAndAScriptNonce) {
    const CallKey key = new_call_key();
    const PageResponse r = serve_isolation_page(kUri, key, "zarvel://localhost");
    ASSERT_EQ(r.status, 200);
    EXPECT_NE(r.body.find("<title>Zarvel isolation</title>"), std::string::npos);
    EXPECT_EQ(header(r, "Content-Type"), "text/html; charset=utf-8");
    EXPECT_EQ(header(r, "Cache-Control"), "no-store");
    EXPECT_TRUE(header(r, "Access-Control-Allow-Origin").empty());

    std::set<std::string> nonces;
    int scripts = 0;
    const std::string open = "<script nonce=\"";
    // Each <script nonce=" found is counted, and the text up to the next quote is kept as its
    // nonce; both scripts must share one nonce.
    for (auto at = r.body.find(open); at != std::string::npos; at = r.body.find(open, at + 1), ++scripts) {
        const auto start = at + open.size();
        nonces.insert(r.body.substr(start, r.body.find('"', start) - start));
    }
    EXPECT_EQ(scripts, 2);
    ASSERT_EQ(nonces.size(), 1u);
    EXPECT_EQ(header(r, "Content-Security-Policy"),
              "default-src 'none'; script-src 'nonce-" + *nonces.begin() + "'");
    EXPECT_NE(r.body.find(base64_encode(std::span<const std::uint8_t>(key))), std::string::npos);
    EXPECT_NE(r.body.find("\"zarvel://localhost\""), std::string::npos);
    EXPECT_EQ(r.body.find("@ZARVEL_"), std::string::npos) << "every marker is filled";
    EXPECT_NE(r.body.find(filter_script()), std::string::npos) << "the filter is inline in the page";

    // The same key served twice still draws a new nonce, so the CSP differs between serves.
    const PageResponse again = serve_isolation_page(kUri, key, "zarvel://localhost");
    EXPECT_NE(header(again, "Content-Security-Policy"), header(r, "Content-Security-Policy"));

    // index.js, even with a query string, gives the bare filter script without the key. Any other
    // path, a deeper path or a .. path gives 404.
    const PageResponse js =
        serve_isolation_page("isolation-x://localhost/index.js?v=1", key, "zarvel://localhost");
    EXPECT_EQ(js.status, 200);
    EXPECT_EQ(js.body, filter_script());
    EXPECT_EQ(js.body.find(base64_encode(std::span<const std::uint8_t>(key))), std::string::npos);
    for (const char* other : {"isolation-x://localhost/key", "isolation-x://localhost/index.html/x",
                              "isolation-x://localhost/../index.html"})
        EXPECT_EQ(serve_isolation_page(other, key, "zarvel://localhost").status, 404) << other;

    // A main origin that would break out of its script string stays a string.
    const PageResponse odd = serve_isolation_page(kUri, key, "a\"</script><script>x");
    // The closing tag must not appear verbatim anywhere in the page.
    EXPECT_EQ(odd.body.find("</script><script>x"), std::string::npos);
}

TEST(IsolationPage, FreshKeysDifferAtEachStart) {
    EXPECT_NE(new_call_key(), new_call_key());
}

// Each test gets its own mkdtemp folder, removed in TearDown, and a fresh key_ that both serving
// and opening use.
class SealedCalls : public ::testing::Test {
protected:
    void SetUp() override {
        char tmpl[] = "/tmp/zarvel-isolation-test-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
        key_ = new_call_key();
    }
    void TearDown() override { fs::remove_all(dir_); }

    // Runs the served page under node with these calls; the page's posts to the main frame.
    std::vector<Json> run_page(const Json& calls) {
        // The page and the calls are written as files and passed to the node script as
        // single-quoted paths. Each output line is one JSON record: either a post from the page or
        // a warning.
        const PageResponse page = serve_isolation_page(kUri, key_, "zarvel://localhost");
        std::ofstream(dir_ / "page.html") << page.body;
        std::ofstream(dir_ / "calls.json") << calls.dump();
        return run_node(std::string(ZARVEL_SEAL_PAGE_JS) + " '" + (dir_ / "page.html").string() + "' '" +
                        (dir_ / "calls.json").string() + "'");
    }

    // Seals the calls through the main frame's script and the served page; one line per call.
    std::vector<Json> run_relay(const Json& calls, const std::string& scheme) {
        // The main frame's script for this scheme is paired with the page served under the same
        // scheme, so the main frame seals its calls by going through the page.
        std::ofstream(dir_ / "main.js") << main_frame_script(scheme);
        std::ofstream(dir_ / "page.html")
            << serve_isolation_page(scheme + "://localhost/index.html", key_, "zarvel://localhost").body;
        std::ofstream(dir_ / "calls.json") << calls.dump();
        return run_node(std::string(ZARVEL_RELAY_PAGE_JS) + " '" + (dir_ / "main.js").string() + "' '" +
                        (dir_ / "page.html").string() + "' '" + (dir_ / "calls.json").string() + "'");
    }

    // Expects node to exit with 0. Each output line is parsed as JSON; a trailing newline adds no
    // empty line, and a last line without one is still parsed.
    std::vector<Json> run_node(const std::string& args) {
        const std::string cmd = std::string(ZARVEL_NODE) + " " + args;
        FILE* p = ::popen(cmd.c_str(), "r");
        EXPECT_NE(p, nullptr);
        std::string out;
        char buf[4096];
        while (p && std::fgets(buf, sizeof buf, p)) out += buf;
        EXPECT_EQ(p ? ::pclose(p) : -1, 0) << out;
        std::vector<Json> lines;
        std::size_t at = 0;
        while (at < out.size()) {
            const auto nl = out.find('\n', at);
            lines.push_back(Json::parse(out.substr(at, nl - at)));
            at = nl == std::string::npos ? out.size() : nl + 1;
        }
        return lines;
    }

    // Keeps only cmd and sealed from the posted data, the shape open_sealed_call receives.
    static Json sealed_call(const Json& post) {
        return Json{{"cmd", post["data"]["cmd"]}, {"sealed", post["data"]["sealed"]}};
    }

    fs::path dir_;
    CallKey key_{};
};

TEST_F(SealedCalls, OpenUnderThisStartsKeyAndNothingElseDoes) {
    // Calls 90 and 91 must get no answer. Calls 1 to 6 are all answered, but the unknown command
    // and opener|open_url are sealed as zarvel_isolation_refused and each raises a warning naming
    // the command.
    const Json calls = Json::array({
        // Ignored: a foreign origin, a source that is not the main frame.
        {{"id", 90},
         {"cmd", "zarvel_clips_list"},
         {"args", Json::object()},
         {"origin", "https://example.com"},
         {"ignored", true}},
        {{"id", 91},
         {"cmd", "zarvel_clips_list"},
         {"args", Json::object()},
         {"foreignSource", true},
         {"ignored", true}},
        {{"id", 1}, {"cmd", "zarvel_clips_list"}, {"args", Json::object()}, {"headers", {{"x-a", "b"}}}},
        {{"id", 2}, {"cmd", "zarvel_clips_delete"}, {"args", {{"name", "\xc3\xa9t\xc3\xa9 clip.mp4"}}}},
        {{"id", 3}, {"cmd", "zarvel_no_such_command"}, {"args", {{"a", 1}}}},
        {{"id", 4}, {"cmd", "window|inner_size"}, {"args", Json::object()}},
        {{"id", 5}, {"cmd", "zarvel_clips_list"}, {"args", {{"$bytes", {0, 1, 2, 255}}}}},
        {{"id", 6}, {"cmd", "opener|open_url"}, {"args", {{"url", "file:///etc/passwd"}}}},
    });
    const auto posts = run_page(calls);

    std::map<int, Json> sealed;
    std::vector<std::string> warnings;
    int ready = 0;
    for (const auto& p : posts) {
        if (p.contains("warning")) {
            warnings.push_back(p["warning"][1]);
            continue;
        }
        EXPECT_EQ(p["origin"], "zarvel://localhost") << "the page posts only to the main frame's origin";
        if (p["data"]["zarvelIsolation"] == "ready") {
            ++ready;
            continue;
        }
        ASSERT_EQ(p["data"]["zarvelIsolation"], "sealed") << p.dump();
        sealed[p["data"]["id"]] = p;
    }
    EXPECT_EQ(ready, 1);
    ASSERT_EQ(sealed.size(), 6u) << "ignored messages get no answer";
    EXPECT_EQ(warnings, (std::vector<std::string>{"zarvel_no_such_command", "opener|open_url"}));

    // Six distinct nonces show that no nonce is reused between calls.
    std::set<std::string> nonces;
    for (const auto& [id, p] : sealed) nonces.insert(p["data"]["sealed"]["nonce"]);
    EXPECT_EQ(nonces.size(), sealed.size()) << "a fresh nonce for every call";

    const std::map<int, std::string> names = {
        {1, "zarvel_clips_list"}, {2, "zarvel_clips_delete"}, {3, "zarvel_isolation_refused"},
        {4, "window|inner_size"}, {5, "zarvel_clips_list"},   {6, "zarvel_isolation_refused"}};
    for (const auto& [id, p] : sealed) {
        SCOPED_TRACE(id);
        auto opened = open_sealed_call(sealed_call(p), key_);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->command, names.at(id));
        EXPECT_EQ(opened->message["cmd"], names.at(id));
    }
    // Call 1 keeps its headers and has no body. In call 5, the "$bytes" array becomes the body and
    // args is left null.
    auto one = *open_sealed_call(sealed_call(sealed[1]), key_);
    EXPECT_EQ(one.message["args"], Json::object());
    EXPECT_EQ(one.message["headers"], (Json{{"x-a", "b"}}));
    EXPECT_FALSE(one.body);
    auto two = *open_sealed_call(sealed_call(sealed[2]), key_);
    EXPECT_EQ(two.message["args"]["name"], "\xc3\xa9t\xc3\xa9 clip.mp4");
    auto three = *open_sealed_call(sealed_call(sealed[3]), key_);
    EXPECT_EQ(three.message["args"], (Json{{"a", 1}})) << "a refused call keeps its other fields";
    auto five = *open_sealed_call(sealed_call(sealed[5]), key_);
    ASSERT_TRUE(five.body);
    EXPECT_EQ(*five.body, (std::vector<std::uint8_t>{0, 1, 2, 255}));
    EXPECT_TRUE(five.message["args"].is_null());

    // Tampering, a wrong key, a relabelled call and an unsealed call are all refused.
    const Json good = sealed_call(sealed[1]);
    // Decodes the text, flips the low bit of one byte, and encodes it again. The index wraps by
    // the length, so 1000 still lands inside short data.
    auto flip = [](std::string b64, std::size_t byte) {
        auto raw = *base64_decode(b64);
        raw[byte % raw.size()] ^= 0x01;
        return base64_encode(raw);
    };
    std::vector<std::pair<std::string, Json>> bad;
    for (std::size_t byte : {0u, 5u, 1000u}) {
        Json t = good;
        t["sealed"]["data"] = flip(t["sealed"]["data"], byte);
        bad.emplace_back("data byte " + std::to_string(byte), t);
    }
    {
        Json t = good;
        t["sealed"]["nonce"] = flip(t["sealed"]["nonce"], 3);
        bad.emplace_back("nonce", t);
    }
    {
        Json t = good;
        auto raw = *base64_decode(t["sealed"]["data"].get<std::string>());
        raw.resize(raw.size() - 1);
        t["sealed"]["data"] = base64_encode(raw);
        bad.emplace_back("truncated", t);
    }
    {
        // Putting an allowed name on the sealed form of a refused call must fail, so the outer cmd
        // has to agree with the sealed content.
        Json t = sealed_call(sealed[3]);
        t["cmd"] = "zarvel_clips_list";
        bad.emplace_back("relabelled refused call", t);
    }
    bad.emplace_back("unsealed", Json{{"cmd", "zarvel_clips_list"}, {"args", Json::object()}});
    bad.emplace_back("short nonce", Json{{"cmd", "zarvel_clips_list"},
                                         {"sealed", {{"nonce", "AAAA"}, {"data", good["sealed"]["data"]}}}});
    bad.emplace_back("not base64",
                     Json{{"cmd", "zarvel_clips_list"}, {"sealed", {{"nonce", "!!"}, {"data", "??"}}}});
    // Every failure gives the same sentence, kNotSealedSentence, whatever its cause.
    for (const auto& [what, msg] : bad) {
        auto r = open_sealed_call(msg, key_);
        ASSERT_FALSE(r) << what;
        EXPECT_EQ(r.error(), kNotSealedSentence);
    }
    // A key from another start can't open the call, while the unchanged original still opens,
    // because each bad message was a separate copy.
    EXPECT_FALSE(open_sealed_call(good, new_call_key())) << "a wrong key";
    EXPECT_TRUE(open_sealed_call(good, key_)) << "the untouched call still opens";
}

// The main frame's script sends each call through the hidden frame. fs|read_file comes back
// refused, and the headers of call 2 survive sealing.
TEST_F(SealedCalls, TheMainFrameSealsThroughTheHiddenIsolationFrame) {
    const Json calls = Json::array({
        {{"id", 1}, {"cmd", "zarvel_clips_status"}, {"args", Json::object()}},
        {{"id", 2}, {"cmd", "window|inner_size"}, {"args", Json::object()}, {"headers", {{"a", "b"}}}},
        {{"id", 3}, {"cmd", "fs|read_file"}, {"args", {{"path", "/etc/passwd"}}}},
    });
    const auto lines = run_relay(calls, "isolation-0b1f3c2e-9a4d-4c1b-8e7f-2a6d5c4b3a21");
    ASSERT_EQ(lines.size(), 3u);
    const std::vector<std::string> names = {"zarvel_clips_status", "window|inner_size",
                                            "zarvel_isolation_refused"};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(lines[i].contains("error")) << lines[i].dump();
        const Json message{{"cmd", lines[i]["cmd"]}, {"sealed", lines[i]["sealed"]}};
        auto opened = open_sealed_call(message, key_);
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(opened->command, names[i]);
    }
    EXPECT_EQ((*open_sealed_call(Json{{"cmd", lines[1]["cmd"]}, {"sealed", lines[1]["sealed"]}}, key_))
                  .message["headers"],
              (Json{{"a", "b"}}));
}

}  // namespace
}  // namespace zarvel::isolation
