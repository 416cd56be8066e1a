// The stored session: token checks, the exact session file, loading (cache, foreign blobs, broken
// files), clearing, the profile update and the generation counter.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "desktop/src/api/auth_request.hpp"
#include "desktop/src/realtime/realtime_registry.hpp"
#include "desktop/src/api/session_store.hpp"
#include "platform/protect.hpp"
#include "tests/api/api_test_support.hpp"

namespace zarvel::api {
namespace {

using test::good_claims;
using test::make_token;

// The canonical form: lower case with hyphens. The UUID forms below are all expected to come back
// as this.
constexpr const char* kUser = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
// store_session's error for a user id that is not a UUID, and for a handle or display name that is
// empty after trimming.
constexpr const char* kInvalid = "Zarvel authentication response was invalid";

class SessionStore : public ::testing::Test {
protected:
    // Gives each test its own data directory; file() is where the session is written.
    test::ApiHome home;
    std::filesystem::path file() const { return home.data_dir() / "session.json"; }
};

TEST_F(SessionStore, TokenChecks) {
    // Used both to build expiry claims and as the clock given to session_token_acceptable.
    const auto now = test::unix_now();
    auto claims = good_claims(kUser);
    // Copies the good claims, replaces one claim and signs the result, so each row differs from a
    // good token in exactly one way.
    auto with = [&](const char* key, json::Json v) {
        auto c = claims;
        c[key] = std::move(v);
        return make_token(c);
    };
    // The claims in unpadded base64url, used to build malformed tokens by hand.
    const std::string claims_part = base64_encode(claims.dump(), Base64::url_unpadded);
    struct Case {
        std::string token;
        bool ok;
        const char* why;
    };
    json::Json no_aud = claims;
    no_aud.erase("aud");
    // Per the rows, a token must be "zrvl." + unpadded claims + "." + a non-empty signature, with
    // nothing more. exp must be an integer strictly later than now (now is refused, now + 1 is
    // accepted). iss and aud must equal those of good_claims, and aud must be present. sub is
    // compared as a UUID, so braces and upper case pass. A claims object with a duplicate key is
    // refused.
    const std::vector<Case> cases = {
        {make_token(claims), true, "good"},
        {make_token(claims) + ".", false, "a dot after the signature"},
        {make_token(claims, ""), false, "empty signature"},
        {"zrvl." + claims_part, false, "two parts"},
        {"zrvx." + claims_part + ".s", false, "another tag"},
        {"zrvl." + claims_part + "=.s", false, "padded claims"},
        {with("exp", now), false, "expiry now"},
        {with("exp", now + 1), true, "expiry one second later"},
        {with("exp", 1.5e12), false, "expiry as a float"},
        {with("exp", "9999999999"), false, "expiry as text"},
        {with("iss", "someone"), false, "issuer"},
        {with("aud", "other"), false, "audience"},
        {with("sub", "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"), true, "subject in braces, upper case"},
        {with("sub", "00000000-0000-0000-0000-000000000000"), false, "another subject"},
        {make_token(no_aud), false, "missing audience"},
        {"zrvl." + base64_encode(R"({"sub":"x","sub":"y"})", Base64::url_unpadded) + ".s", false,
         "duplicate key"},
    };
    for (const auto& c : cases) EXPECT_EQ(session_token_acceptable(c.token, kUser, now), c.ok) << c.why;
    // The user id may come in any UUID form; the stored form is canonical.
    for (const char* id : {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", "{3f2504e0-4f89-41d3-9a0c-0305e82c3301}",
                           "urn:uuid:3f2504e0-4f89-41d3-9a0c-0305e82c3301",
                           "3f2504e04f8941d39a0c0305e82c3301", "  3f2504e0-4f89-41d3-9a0c-0305e82c3301 "}) {
        // Braces, upper case, "urn:uuid:", no hyphens and surrounding blanks are all accepted, and
        // the stored id is canonical.
        auto info = store_session(id, "ann", "Ann", make_token(claims));
        ASSERT_TRUE(info) << id << ": " << info.error();
        EXPECT_EQ(info->user_id, kUser);
    }
    EXPECT_EQ(store_session("not-a-uuid", "ann", "Ann", make_token(claims)).error(), kInvalid);
}

TEST_F(SessionStore, FileBytesAndNormalisation) {
    const std::string token = make_token(good_claims(kUser));
    // Each successful store adds exactly one to the generation counter.
    const auto before = session_generation();
    // The handle loses its blanks, its leading '@'s and the trailing U+2003 em space (bytes e2 80
    // 83), leaving "ann". The name loses its outer tab, space and newline but keeps its inner
    // quotes.
    auto info = store_session(kUser, "  @@ann\xe2\x80\x83", "\tAnn \"A\"\n", token);
    ASSERT_TRUE(info) << info.error();
    EXPECT_EQ(session_generation(), before + 1);
    EXPECT_EQ(info->handle, "ann");
    EXPECT_EQ(info->display_name, "Ann \"A\"");
    // The serialized info leaves out the token and writes the keys in the order user_id, handle,
    // display_name.
    EXPECT_EQ(
        serialize_session_info(*info).dump(),
        R"({"user_id":"3f2504e0-4f89-41d3-9a0c-0305e82c3301","handle":"ann","display_name":"Ann \"A\""})");

    const std::string bytes = zarvel::test::read_file(file());
    // The file is indented JSON with the keys in a fixed order and the token last, so the token
    // text lies between this head and the final 3 bytes `"\n}`.
    const std::string head =
        "{\n  \"user_id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\n  \"handle\": \"ann\",\n"
        "  \"display_name\": \"Ann \\\"A\\\"\",\n  \"session_token\": \"";
    ASSERT_TRUE(bytes.starts_with(head)) << bytes;
    ASSERT_TRUE(bytes.ends_with("\"\n}")) << bytes;
    const std::string stored = bytes.substr(head.size(), bytes.size() - head.size() - 3);
    // The token is on disk only protected.
    EXPECT_EQ(bytes.find(token), std::string::npos);
    // The stored token is standard base64 of protect_bytes output; unsealing it must give back the
    // exact token.
    auto sealed = base64_decode(stored, Base64::standard);
    ASSERT_TRUE(sealed);
    auto opened = platform::protect::unprotect_bytes(*sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text(), token);

    // The file is readable by its owner only (0600), and its directory is accessible by its owner
    // only (0700).
    struct stat st {};
    ASSERT_EQ(::stat(file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(home.data_dir().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);

    auto loaded = load_session();
    ASSERT_TRUE(loaded && *loaded);
    EXPECT_EQ(**loaded, (StoredZarvelSession{kUser, "ann", "Ann \"A\"", token}));

    // A session without a token is written with null and reads back without one.
    ASSERT_TRUE(save_session({kUser, "ann", "Ann", std::nullopt}));
    EXPECT_EQ(zarvel::test::read_file(file()),
              "{\n  \"user_id\": \"3f2504e0-4f89-41d3-9a0c-0305e82c3301\",\n  \"handle\": \"ann\",\n"
              "  \"display_name\": \"Ann\",\n  \"session_token\": null\n}");
    EXPECT_EQ(get_session_command("main").value(), std::nullopt);
    EXPECT_EQ(update_session_profile_command("main", "b", "B", kUser).error(),
              "Sign in to Zarvel before updating your profile");

    // Handles of nothing but '@' and blank names are refused; nothing is written.
    EXPECT_EQ(store_session(kUser, " @@ ", "Ann", token).error(), kInvalid);
    EXPECT_EQ(store_session(kUser, "ann", " \t", token).error(), kInvalid);
}

TEST_F(SessionStore, ForeignOrBrokenFiles) {
    std::filesystem::create_directories(home.data_dir());
    auto write_session = [&](const std::string& token_field) {
        zarvel::test::write_file(
            file(), "{\"user_id\": \"" + std::string(kUser) +
                        "\", \"handle\": \"ann\", \"display_name\": \"Ann\", \"session_token\": " +
                        token_field + "}");
    };
    // Sealed under another user's master key: signed out, not an error.
    std::array<std::uint8_t, 32> other_key{};
    random_bytes(other_key);
    const std::string token = make_token(good_claims(kUser));
    // Sealed under a random key with the key_file source. Loading it gives signed out with no
    // error, so a blob this process cannot open is not treated as a broken file.
    auto foreign = platform::protect::seal_with_key(
        other_key, platform::protect::KeySource::key_file,
        std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()));
    write_session("\"" + base64_encode(foreign, Base64::standard) + "\"");
    auto loaded = load_session();
    ASSERT_TRUE(loaded) << loaded.error();
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(get_session_command("main").value(), std::nullopt);

    // Not base64, or a clear token of the wrong shape: signed out too.
    write_session("\"***\"");
    EXPECT_FALSE(load_session().value());
    // Seals with the current key; the result is dereferenced without a check, so sealing is
    // assumed to work here.
    auto seal = [](std::string_view clear) {
        auto b = platform::protect::protect_bytes(
            std::span(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()));
        return base64_encode(*b, Base64::standard);
    };
    // A token with only two parts is refused on load, while "zrvl.a.b", below, is kept as it is
    // even though it carries no readable claims.
    write_session("\"" + seal("zrvl.only-two") + "\"");
    EXPECT_FALSE(load_session().value());
    write_session("\"" + seal("zrvl.a.b") + "\"");
    ASSERT_TRUE(load_session().value());
    EXPECT_EQ(load_session().value()->session_token, "zrvl.a.b");

    // Broken JSON or a missing field fails every load until the session is cleared.
    zarvel::test::write_file(file(), "{\"user_id\": 5}");
    auto broken = load_session();
    ASSERT_FALSE(broken);
    EXPECT_TRUE(broken.error().starts_with("Unable to decode Zarvel session: ")) << broken.error();
    EXPECT_FALSE(load_session());
    EXPECT_EQ(get_session_command("main").error(), broken.error());
    // A duplicate user_id key also fails the load; a missing session_token alone does not, as
    // CacheFollowsTheFile shows. Only clearing the session gets past the broken file.
    zarvel::test::write_file(file(),
                             "{\"user_id\":\"a\",\"user_id\":\"b\",\"handle\":\"h\",\"display_name\":\"d\"}");
    EXPECT_FALSE(load_session());
    ASSERT_TRUE(clear_session_command("main"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_FALSE(load_session().value());
}

TEST_F(SessionStore, CacheFollowsTheFile) {
    ASSERT_TRUE(store_session(kUser, "ann", "Ann", make_token(good_claims(kUser))));
    ASSERT_TRUE(load_session().value());
    // Another process changes the file: a new length is noticed.
    zarvel::test::write_file(file(), "{\"user_id\": \"" + std::string(kUser) +
                                         "\", \"handle\": \"bob-longer\", \"display_name\": \"Bob\"}");
    auto reloaded = load_session();
    ASSERT_TRUE(reloaded && *reloaded);
    EXPECT_EQ((*reloaded)->handle, "bob-longer");
    EXPECT_FALSE((*reloaded)->session_token);
    // Once the file is gone, the load reports signed out rather than the cached session.
    std::filesystem::remove(file());
    EXPECT_FALSE(load_session().value());
}

TEST_F(SessionStore, ClearUpdateAndGeneration) {
    const std::string token = make_token(good_claims(kUser));
    ASSERT_TRUE(store_session(kUser, "ann", "Ann", token));
    // A realtime connection is cancelled by every sign-in and sign-out.
    auto begin = realtime::begin_realtime_connection("c1");
    ASSERT_TRUE(begin);
    auto queue = realtime::make_outgoing_queue();
    auto cancel = realtime::make_cancel_signal();
    ASSERT_TRUE(realtime::activate_realtime_connection(*begin, queue.sender, std::move(cancel.sender)));

    // The window check comes first: the tray panel is refused before the user id or the fields are
    // looked at.
    EXPECT_EQ(update_session_profile_command("zarvel-tray-panel", "b", "B", kUser).error(),
              "Zarvel account commands are only available in the main window");
    // The expected user id must match the stored one; another UUID, or text that is not a UUID
    // such as "nope", gives "Zarvel session changed".
    EXPECT_EQ(
        update_session_profile_command("main", "b", "B", "00000000-0000-0000-0000-000000000000").error(),
        "Zarvel session changed");
    EXPECT_EQ(update_session_profile_command("main", "b", "B", "nope").error(), "Zarvel session changed");
    EXPECT_EQ(update_session_profile_command("main", " @ ", "B", kUser).error(),
              "Zarvel profile details cannot be empty");
    const auto generation = session_generation();
    // The update trims and strips '@' and accepts the user id in any UUID form. It is not a
    // sign-in: the generation stays the same, the realtime connection is not cancelled and the
    // token is kept.
    auto updated =
        update_session_profile_command("main", " @bob ", " Bob ", "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}");
    ASSERT_TRUE(updated) << updated.error();
    EXPECT_EQ(*updated, (SessionInfo{kUser, "bob", "Bob"}));
    EXPECT_EQ(session_generation(), generation);
    EXPECT_FALSE(cancel.receiver.fired());
    EXPECT_EQ(load_session().value()->session_token, token);
    EXPECT_EQ(get_session_command("main").value(), (SessionInfo{kUser, "bob", "Bob"}));

    EXPECT_EQ(clear_session_command("zarvel-tray-panel").error(),
              "Zarvel account commands are only available in the main window");
    // Clearing counts as a sign-out: the generation goes up by one and the realtime connection is
    // cancelled.
    ASSERT_TRUE(clear_session_command("main"));
    EXPECT_EQ(session_generation(), generation + 1);
    EXPECT_TRUE(cancel.receiver.fired());
    EXPECT_EQ(get_session_command("main").value(), std::nullopt);
    // Without a file the clear still counts as a sign-out.
    ASSERT_TRUE(clear_session_command("main"));
    EXPECT_EQ(session_generation(), generation + 2);
}

// What is written can be read back: a 2 MB handle or display name from a sign-in reply is kept cut to
// the bound (on a whole code point), a 2 MiB display name of a profile update is refused and leaves the
// file as it was; afterwards, and after the cache is dropped (as at a restart), the session loads.
TEST_F(SessionStore, OversizedProfileFieldsKeepTheFileReadable) {
    const std::string token = make_token(good_claims(kUser));
    std::string huge_handle;
    while (huge_handle.size() < 2'000'000) huge_handle += "h\u00e9";  // mixed 1- and 2-byte code points
    const std::string huge_name(2 * 1024 * 1024, 'N');
    // A sign-in reply whose user fields are far past the bound; finish_auth_response stores them
    // cut rather than refusing them.
    auto value = json::Json::parse(R"({"email_verified":true,"session_token":")" + token + R"("})");
    value["user"] = {{"id", kUser}, {"handle", huge_handle}, {"display_name", huge_name}};
    ASSERT_TRUE(finish_auth_response(value, std::nullopt));
    // Loads twice, the second time after clearing the cache as at a restart, so both the cached
    // copy and the file itself must give these fields.
    auto check = [&](const std::string& handle, const std::string& name) {
        for (int restart = 0; restart < 2; ++restart) {
            if (restart) clear_session_cache();
            auto loaded = load_session();
            ASSERT_TRUE(loaded) << loaded.error();
            ASSERT_TRUE(*loaded);
            EXPECT_EQ((*loaded)->handle, handle);
            EXPECT_EQ((*loaded)->display_name, name);
            auto got = get_session_command("main");
            ASSERT_TRUE(got && *got);
        }
    };
    // kMaxProfileField / 2 pairs of "hé", so the handle is cut to kMaxProfileField code points on
    // a whole code point; the name keeps kMaxProfileField 'N's.
    std::string cut_handle;
    for (std::size_t i = 0; i < kMaxProfileField / 2; ++i) cut_handle += "h\u00e9";
    check(cut_handle, std::string(kMaxProfileField, 'N'));
    EXPECT_LT(std::filesystem::file_size(file()), 8192u);

    struct Case {
        std::string handle, name;
        bool ok;
    };
    // An update with either field past the bound is refused; exactly kMaxProfileField characters
    // in both fields is accepted.
    const std::vector<Case> cases = {
        {"ann", huge_name, false},
        {huge_handle, "Ann", false},
        {"ann", std::string(kMaxProfileField + 1, 'x'), false},
        {std::string(kMaxProfileField, 'a'), std::string(kMaxProfileField, 'x'), true},
    };
    for (const auto& c : cases) {
        auto updated = update_session_profile_command("main", c.handle, c.name, kUser);
        if (c.ok) {
            ASSERT_TRUE(updated) << updated.error();
            check(c.handle, c.name);
        } else {
            EXPECT_EQ(updated.error(), "Zarvel profile details can have at most 256 characters");
            // A refused update leaves the file as finish_auth_response wrote it.
            check(cut_handle, std::string(kMaxProfileField, 'N'));
        }
    }
}

TEST_F(SessionStore, PoisonedWriteLock) {
    // The death-test child poisons the write lock, so the rest of the test process is not
    // affected. Store, clear and update must each report their "safely" error and leave the
    // generation unchanged. The && chain stops at the first mismatch, and exit code 0 means every
    // check held.
    EXPECT_EXIT(
        {
            poison_session_write_lock_for_tests();
            const auto g = session_generation();
            bool ok = store_session(kUser, "a", "A", make_token(good_claims(kUser))).error() ==
                          "Unable to store Zarvel session safely" &&
                      clear_session_command("main").error() == "Unable to clear Zarvel session safely" &&
                      update_session_profile_command("main", "a", "A", kUser).error() ==
                          "Unable to update Zarvel session safely" &&
                      session_generation() == g;
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarvel::api
