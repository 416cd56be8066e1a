// The road of a page call in zarvel-desktop: the sealed message opened under this start's key, the
// access rules, and the isolation page served only into windows that show the program's own pages.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <array>
#include <future>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "common/json.hpp"
#include "desktop/config/app_context.hpp"
#include "desktop/src/lib/isolation/isolation.hpp"
#include "desktop/src/lib/lib.hpp"
#include "shell/app.hpp"

namespace zarvel::lib {
namespace {

// A function-local static builds the context once with an empty asset table, so every test in this
// file sees the same per-start key. The dereference assumes context_thread_main succeeds.
const config::AppContext& context() {
    static const config::AppContext ctx = *config::context_thread_main(config::AssetTable{});
    return ctx;
}

// What the isolation frame does with WebCrypto: AES-256-GCM, 12-byte nonce, the tag after the data.
std::string seal(const std::array<std::uint8_t, 32>& key, const std::string& cmd, const json::Json& plain) {
    // A fresh random nonce per call means two seals of the same plaintext differ.
    std::array<std::uint8_t, 12> nonce{};
    random_bytes(nonce);
    const std::string text = json::dump(plain);
    // GCM ciphertext is as long as the plaintext; the extra 16 bytes hold the tag.
    std::vector<std::uint8_t> out(text.size() + 16);
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    int n = 0, m = 0;
    // Only the key and nonce enter the cipher (no additional authenticated data), so the outer cmd
    // field is not covered by the tag.
    EVP_EncryptInit_ex(c, EVP_aes_256_gcm(), nullptr, key.data(), nonce.data());
    EVP_EncryptUpdate(c, out.data(), &n, reinterpret_cast<const unsigned char*>(text.data()),
                      static_cast<int>(text.size()));
    EVP_EncryptFinal_ex(c, out.data() + n, &m);
    // The tag is fetched after the final step and written right after the ciphertext bytes.
    EVP_CIPHER_CTX_ctrl(c, EVP_CTRL_GCM_GET_TAG, 16, out.data() + text.size());
    EVP_CIPHER_CTX_free(c);
    // The outer message carries cmd in plain text beside the sealed object, which holds the base64
    // nonce and data.
    json::Json message = {{"cmd", cmd},
                              {"sealed", {{"nonce", base64_encode(nonce)}, {"data", base64_encode(out)}}}};
    return json::dump(message);
}

TEST(PageCalls, OnlyCallsSealedUnderThisStartsKeyAreOpened) {
    const auto& key = context().isolation.per_start_key;
    const json::Json plain = {{"cmd", "zarvel_clock_offset"}, {"args", {{"a", 1}}}, {"headers", nullptr}};
    const std::string refused(isolation::kNotSealedSentence);

    // The third argument is the separate raw body; nullopt means there is none.
    auto opened = open_page_message(context(), seal(key, "zarvel_clock_offset", plain), std::nullopt);
    auto* call = std::get_if<shell::protocol::ParsedMessage>(&opened);
    ASSERT_NE(call, nullptr) << std::get<shell::InvokeError>(opened).message;
    EXPECT_EQ(call->command, "zarvel_clock_offset");
    // The args object of the plaintext becomes the JSON payload.
    EXPECT_EQ(std::get<json::Json>(call->payload), (json::Json{{"a", 1}}));

    // A raw body travels inside the seal and comes out as the payload.
    json::Json with_body = {{"cmd", "zarvel_x"}, {"args", nullptr}, {"body", base64_encode(std::string("\x01\x02"))}};
    auto raw = open_page_message(context(), seal(key, "zarvel_x", with_body), std::nullopt);
    ASSERT_TRUE(std::holds_alternative<shell::protocol::ParsedMessage>(raw));
    EXPECT_EQ(std::get<shell::Bytes>(std::get<shell::protocol::ParsedMessage>(raw).payload),
              (shell::Bytes{1, 2}));

    std::array<std::uint8_t, 32> other = key;
    // Flipping one bit gives a key of the same length but a different value.
    other[0] ^= 1;
    std::string tampered = seal(key, "zarvel_clock_offset", plain);
    // The marker "data":" is 8 characters long, so +9 flips a low bit in the second character of
    // the base64 data field.
    tampered[tampered.find("\"data\":\"") + 9] ^= 1;
    // Every refusal must yield the same message, kNotSealedSentence, whatever the cause.
    const std::pair<std::string, std::optional<shell::Bytes>> refusals[] = {
        {json::dump(plain), std::nullopt},                                // plain, unsealed
        {seal(other, "zarvel_clock_offset", plain), std::nullopt},        // another start's key
        {seal(key, "zarvel_other", plain), std::nullopt},                 // relabelled outside
        {tampered, std::nullopt},                                         // changed on the way
        {seal(key, "zarvel_clock_offset", plain), shell::Bytes{1}},       // a body beside the seal
        {"not json", std::nullopt},
    };
    for (const auto& [text, body] : refusals) {
        SCOPED_TRACE(text.substr(0, 80));
        auto r = open_page_message(context(), text, body);
        ASSERT_TRUE(std::holds_alternative<shell::InvokeError>(r));
        EXPECT_EQ(std::get<shell::InvokeError>(r).message, refused);
    }
}

TEST(PageCalls, TheAccessRulesDecideByWindowAndOrigin) {
    struct Case {
        const char* window;
        const char* command;
        json::Json args;
        const char* origin;
        bool allowed;
    };
    const Case cases[] = {
        {"zarvel-tray-panel", "zarvel_desktop_action", {}, "zarvel://localhost", true},  // own command
        {"zarvel-game-overlay", "game_overlay_ready", {}, "zarvel://localhost", true},
        {"zarvel-tray-panel", "zarvel_isolation_refused", {}, "zarvel://localhost", true},  // to the dispatcher
        {"main", "zarvel_desktop_action", {}, "https://example.com", false},                 // remote page
        {"main", "window|inner_size", {}, "https://example.com", false},
        {"main", "window|outer_size", {}, "zarvel://localhost", true},
        {"main", "window|set_size", {}, "zarvel://localhost", false},
        {"main", "window|minimize", {}, "zarvel://localhost", true},
        {"main", "window|show", {}, "zarvel://localhost", false},
        {"zarvel-clip-notice", "window|scale_factor", {}, "zarvel://localhost", false},
        {"zarvel-tray-panel", "event|listen", {}, "zarvel://localhost", true},
        {"zarvel-tray-panel", "event|emit", {}, "zarvel://localhost", false},
        {"zarvel-game-overlay", "event|emit_to", {}, "zarvel://localhost", true},
        {"main", "process|restart", {}, "zarvel://localhost", true},
        {"main", "process|exit", {}, "zarvel://localhost", false},
        {"main", "notification|notify", {}, "zarvel://localhost", false},
        {"main", "opener|open_url", {{"url", "mailto:a@example.com"}}, "zarvel://localhost", true},
        {"main", "opener|open_url", {{"url", "https://example.com/x"}}, "zarvel://localhost", true},
        {"main", "opener|open_url", {{"url", "file:///etc/passwd"}}, "zarvel://localhost", false},
        {"zarvel-tray-panel", "opener|open_url", {{"url", "https://example.com"}}, "zarvel://localhost", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.window) + " " + c.command + " " + c.origin);
        shell::InvokeCall call;
        call.window = c.window;
        call.command = c.command;
        // Rows without args get an empty object, so the payload is never null.
        call.payload = c.args.is_null() ? json::Json::object() : c.args;
        call.origin = c.origin;
        // A value in the result means the call is allowed.
        EXPECT_EQ(check_page_call(context(), call).has_value(), c.allowed);
    }
}

// serve_isolation_request answers 200 only for a window that shows the program's own page. A
// window with a remote URL and an unknown label both get 403.
TEST(PageCalls, TheIsolationPageIsServedOnlyIntoOwnPages) {
    shell::AppSettings settings;
    settings.identifier = "com.example.page-calls";
    shell::WindowDefinition own, remote;
    own.label = "main";
    // This window is given a remote URL, while own keeps the default page.
    remote.label = "elsewhere";
    remote.url = "https://example.com/";
    settings.windows = {own, remote};
    auto built = shell::AppBuilder().build(settings, shell::BackendKind::headless);
    ASSERT_TRUE(built) << built.error();
    shell::App& app = **built;
    std::map<std::string, int> status;
    app.run([&](shell::App& a, const shell::RunEvent& e) {
        if (e.kind != shell::RunEventKind::ready) return;
        // The request targets the isolation origin's index.html, the same URI for all three
        // labels.
        const std::string uri = context().isolation.origin() + "/index.html";
        for (const char* label : {"main", "elsewhere", "nobody"}) {
            shell::SchemeRequest request{"GET", uri, {}, {}, label};
            // label is captured by value, so each responder records under its own label even if it
            // runs after the loop has moved on.
            serve_isolation_request(context(), &a, request, shell::SchemeResponder([&, label](shell::SchemeResponse r) {
                status[label] = r.status;
                if (r.status == 200) {
                    const std::string body(r.body.begin(), r.body.end());
                    // The page carries this start's key, and only that page does.
                    EXPECT_NE(body.find(base64_encode(context().isolation.per_start_key)), std::string::npos);
                }
            }));
        }
        // The statuses are checked after run() returns, once exit has ended the loop.
        a.exit(0);
    });
    EXPECT_EQ(status["main"], 200);
    EXPECT_EQ(status["elsewhere"], 403);
    EXPECT_EQ(status["nobody"], 403);
}

}  // namespace
}  // namespace zarvel::lib
