/*
 * Tests the updater library directly: semantic version ordering, release record parsing, minisign
 * signature verification and reading the plug-in settings. It also runs the check, download and
 * install flow end to end against the fixture's loopback HTTPS server. Failure cases are driven
 * through tables of records and endpoints, each compared against the exact error text the updater
 * returns. The started installer is the fake program, which writes its arguments to the file named
 * by ZARVEL_FAKE_INSTALLER_OUT.
 */
#include "desktop/src/lib/updater/updater.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "common/asio.hpp"
#include "common/base64.hpp"
#include "common/files.hpp"
#include "desktop/src/lib/updater/minisign.hpp"
#include "tests/updater/https_server.hpp"
#include "tests/updater/release_fixture.hpp"

namespace zarvel::updater {
namespace {

// Shows what the ordering must respect. Numeric parts compare as numbers, so 1.5.9 < 1.5.10. A
// prerelease sorts before its release. Numeric prerelease identifiers compare as numbers (beta.2 <
// beta.10) and sort below alphanumeric ones (1 < alpha). Build metadata is ignored.
TEST(UpdaterVersions, OrderAsSemanticVersions) {
    const std::tuple<std::string, std::string, int> cases[] = {
        {"1.5.69", "1.5.69", 0},
        {"1.5.70", "1.5.69", 1},
        {"1.6.0", "1.5.69", 1},
        {"2.0.0", "1.99.99", 1},
        {"1.5.68", "1.5.69", -1},
        {"1.5.9", "1.5.10", -1},
        {"1.6.0-beta", "1.6.0", -1},
        {"1.6.0-beta.2", "1.6.0-beta.10", -1},
        {"1.6.0-alpha", "1.6.0-beta", -1},
        {"1.6.0-1", "1.6.0-alpha", -1},
        {"1.6.0+build.5", "1.6.0", 0},
    };
    for (const auto& [a, b, want] : cases) {
        auto va = parse_version(a), vb = parse_version(b);
        ASSERT_TRUE(va && vb) << a << " " << b;
        const int got = compare_versions(*va, *vb);
        // Only the sign of the result matters. For example, got = 7 gives (1) - (0) = 1, and got =
        // -3 gives 0 - 1 = -1.
        EXPECT_EQ((got > 0) - (got < 0), want) << a << " vs " << b;
    }
    // Rejected forms: too few or too many parts, a prefix, a leading zero, a non-numeric part, an
    // empty prerelease or an empty identifier, and surrounding space.
    for (const char* bad :
         {"", "1.5", "1.5.69.1", "v1.5.69", "01.5.69", "1.5.x", "1.5.69-", "1.5.69-a..b", " 1.5.69"})
        EXPECT_FALSE(parse_version(bad)) << bad;
}

TEST(UpdaterRelease, TakesThisPlatformsEntryAndWantsHttps) {
    // parse_release only base64-decodes the signature here; it does not verify it, so any text
    // will do.
    const std::string sig = base64_encode(std::string("untrusted comment: x\n"));
    auto record = [&](const std::string& url, const std::string& platform) {
        return Json{{"version", "1.6.0"}, {"platforms", {{platform, {{"url", url}, {"signature", sig}}}}}}
            .dump();
    };
    auto ok = parse_release(record("https://example.com/p", std::string(platform_key())), platform_key());
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->url, "https://example.com/p");
    EXPECT_EQ(ok->signature, "untrusted comment: x\n");
    // Three refusals follow: an http package URL, a record with no entry for this platform, and a
    // duplicated key in the JSON.
    EXPECT_FALSE(parse_release(record("http://example.com/p", std::string(platform_key())), platform_key()));
    EXPECT_FALSE(parse_release(record("https://example.com/p", "windows-x86_64"), platform_key()));
    EXPECT_FALSE(parse_release("{\"version\": \"1.6.0\", \"version\": \"9.0.0\"}", platform_key()));
    EXPECT_FALSE(parse_release("not json", platform_key()));
    EXPECT_FALSE(parse_release(Json{{"version", "latest"}}.dump(), platform_key()));
}

TEST_F(UpdaterTest, MinisignSignaturesVerifyOnlyWithTheRightKey) {
    const std::string message = "the package bytes\n";
    const std::vector<std::uint8_t> bytes(message.begin(), message.end());
    auto good = *parse_public_key_setting(pubkey_setting("good"));
    auto other = *parse_public_key_setting(pubkey_setting("other"));
    // Distinct key ids are what let the other-key case report its own message, separate from a bad
    // signature.
    ASSERT_NE(good.key_id, other.key_id);
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy ? "legacy" : "prehashed");
        const auto sig = parse_signature(sign(message, "good", legacy));
        ASSERT_TRUE(sig) << sig.error();
        // minisign signs a hash of the file by default, while -l signs the bytes directly; both
        // forms must verify.
        EXPECT_EQ(sig->prehashed, !legacy);
        EXPECT_EQ(sig->trusted_comment, "zarvel test");
        EXPECT_TRUE(verify_signature(good, *sig, bytes));

        auto changed = bytes;
        // Flipping one bit of the fourth byte must be enough to break the signature.
        changed[3] ^= 1;
        EXPECT_EQ(verify_signature(good, *sig, changed).error(), "The update's signature is not valid");
        EXPECT_EQ(verify_signature(other, *sig, bytes).error(),
                  "The update was not signed with Zarvel's update key");
        auto forged = other;
        // Matching the key id gets the forged key past the id check, so only the signature math
        // can reject it.
        forged.key_id = good.key_id;  // another key that claims the right id
        EXPECT_FALSE(verify_signature(forged, *sig, bytes));
        auto comment = *sig;
        comment.trusted_comment += "!";
        EXPECT_FALSE(verify_signature(good, comment, bytes)) << "the trusted comment is signed too";

        const fs::path f = dir_ / "message";
        std::ofstream(f, std::ios::binary) << message;
        auto fd = files::open_regular(f);
        ASSERT_TRUE(fd);
        // The same descriptor serves both calls, and each still reaches its expected result.
        EXPECT_TRUE(verify_signature_fd(good, *sig, fd->get(), 1 << 20));
        EXPECT_FALSE(verify_signature_fd(other, *sig, fd->get(), 1 << 20));
    }
    // Empty text, a four-line text whose base64 lines are far too short, and a single line must
    // all fail to parse.
    for (const char* bad : {"", "untrusted comment: x\nAAAA\ntrusted comment: y\nAAAA\n", "one line\n"})
        EXPECT_FALSE(parse_signature(bad)) << bad;
    EXPECT_FALSE(parse_public_key_setting("not base64!"));
    EXPECT_FALSE(parse_public_key_setting(base64_encode(std::string("untrusted comment: x\nAAAA\n"))));
}

TEST_F(UpdaterTest, AVerifiedPackageStartsTheInstallerWithUpdate) {
    server_->set("/pkg/zarvel-installer", {200, {}, *package_});
    serve_release("/latest.json",
                  release("1.6.0", server_->url("/pkg/zarvel-installer"), sign(*package_, "good")));

    auto found = check_for_update(settings_, env_);
    ASSERT_TRUE(found) << found.error();
    ASSERT_TRUE(found->has_value());
    EXPECT_EQ((*found)->version, "1.6.0");
    auto package = download_update(settings_, env_, **found);
    ASSERT_TRUE(package) << package.error();
    struct stat st {};
    ASSERT_EQ(::stat(package->path.c_str(), &st), 0);
    // The downloaded package is executable by its owner only.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    EXPECT_EQ(slurp(package->path), *package_);

    const fs::path out = dir_ / "installer-args";
    ::setenv("ZARVEL_FAKE_INSTALLER_OUT", out.c_str(), 1);
    auto child = start_installer(*package, env_);
    ASSERT_TRUE(child) << child.error();
    // A zero exit means the fake installer found its output variable, wrote the file and renamed
    // it into place.
    EXPECT_EQ(child->wait(), 0);
    // The installer was started with the single argument /UPDATE.
    EXPECT_EQ(slurp(out), "/UPDATE\n");

    // The plug-in's own sequence of operations does the same.
    fs::remove(out);
    Updater updater(settings_, env_);
    auto checked = updater.check();
    ASSERT_TRUE(checked) << checked.error();
    EXPECT_EQ(*checked, (Json{{"version", "1.6.0"},
                              {"currentVersion", "1.5.69"},
                              {"notes", "Fixes"},
                              {"pubDate", "2025-01-02T03:04:05Z"}}));
    // install needs a prior successful download in the same Updater.
    EXPECT_EQ(updater.install().error(), "Download the update first");
    auto done = updater.call("download_and_install");
    ASSERT_TRUE(done) << done.error();
    // The installer runs on its own; wait for what it writes (bounded, not a measurement).
    for (int i = 0; i < 400 && !fs::exists(out); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(slurp(out), "/UPDATE\n");
}

TEST_F(UpdaterTest, RefusesBadSignaturesOtherKeysDowngradesAndPlainHttp) {
    server_->set("/pkg/a", {200, {}, *package_});
    server_->set("/pkg/to-http",
                 {302, {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/pkg/a"}}, ""});
    // Each case gets a fresh Updater, so no downloaded package carries over from the case before
    // it.
    struct Case {
        std::string what;
        Json record;
        std::string error;  // of download_and_install
    };
    const std::string good_sig = sign(*package_, "good");
    // The bad-signature case signs the package with an extra byte appended. The malformed case has
    // only the comment line. The missing-package case gets the server's default 404.
    const std::vector<Case> cases = {
        {"bad signature", release("1.6.0", server_->url("/pkg/a"), sign(*package_ + "x", "good")),
         "The update's signature is not valid"},
        {"other key", release("1.6.0", server_->url("/pkg/a"), sign(*package_, "other")),
         "The update was not signed with Zarvel's update key"},
        {"malformed signature", release("1.6.0", server_->url("/pkg/a"), "untrusted comment: x\n"),
         "The update's signature is malformed"},
        {"package redirected to http", release("1.6.0", server_->url("/pkg/to-http"), good_sig),
         "The update server sent us to an address that is not https"},
        {"package missing", release("1.6.0", server_->url("/pkg/none"), good_sig),
         "The update server answered with status 404"},
        {"downgrade", release("1.5.68", server_->url("/pkg/a"), good_sig),
         "There is no newer version to install"},
        {"same version", release("1.5.69", server_->url("/pkg/a"), good_sig),
         "There is no newer version to install"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        serve_release("/latest.json", c.record);
        Updater updater(settings_, env_);
        auto checked = updater.check();
        ASSERT_TRUE(checked) << checked.error();
        // check() answers null exactly when the record is not newer than 1.5.69.
        EXPECT_EQ(checked->is_null(), c.error == "There is no newer version to install");
        auto r = updater.download_and_install();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), c.error);
        // After every refusal the download directory must be empty.
        EXPECT_TRUE(downloaded().empty()) << "nothing refused is left behind, let alone made executable";
    }
    // A record that names an http package is no usable record at all.
    serve_release("/latest.json", release("1.6.0", "http://127.0.0.1/pkg/a", good_sig));
    // The http package URL fails at check time already, not only at download time.
    EXPECT_FALSE(check_for_update(settings_, env_));
}

TEST_F(UpdaterTest, AsksTheEndpointsInTurnOverHttpsOnly) {
    serve_release("/latest.json", release("1.6.0", server_->url("/pkg/a"), sign(*package_, "good")));
    server_->set("/broken.json", {500, {}, "oops"});
    server_->set("/garbage.json", {200, {}, "<html>"});
    server_->set("/to-https.json", {302, {{"Location", server_->url("/latest.json")}}, ""});
    server_->set(
        "/to-http.json",
        {302, {{"Location", "http://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json"}}, ""});
    // The acceptor is closed when the block ends, leaving a port that had just been free with
    // nothing listening on it.
    std::uint16_t closed_port = 0;
    {
        asio::io_context io;
        asio::ip::tcp::acceptor a(io, asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        closed_port = a.local_endpoint().port();
    }
    const std::string down = "https://127.0.0.1:" + std::to_string(closed_port) + "/latest.json";
    // The same server over plain http; it only speaks TLS.
    const std::string plain = "http://127.0.0.1:" + std::to_string(server_->port()) + "/latest.json";

    struct Case {
        std::string what;
        std::vector<std::string> endpoints;
        bool found;
    };
    // A failing endpoint, whether it cannot be reached, errors or answers garbage, only moves the
    // check on to the next one. A redirect to http ends the check with an error.
    const std::vector<Case> cases = {
        {"first endpoint down", {down, server_->url("/latest.json")}, true},
        {"first endpoint fails", {server_->url("/broken.json"), server_->url("/latest.json")}, true},
        {"first endpoint answers garbage",
         {server_->url("/garbage.json"), server_->url("/latest.json")},
         true},
        {"redirect within https", {server_->url("/to-https.json")}, true},
        {"redirect to http", {server_->url("/to-http.json")}, false},
        {"plain http endpoint", {plain}, false},
        {"every endpoint down", {down, down}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        settings_.endpoints = c.endpoints;
        auto r = check_for_update(settings_, env_);
        EXPECT_EQ(r.has_value(), c.found) << (r ? "" : r.error());
        if (r) {
            ASSERT_TRUE(r->has_value());
            EXPECT_EQ((*r)->version, "1.6.0");
        } else {
            EXPECT_TRUE(r.error().starts_with("Couldn't check for updates: ")) << r.error();
        }
    }
    // The hit count is compared before and after the request to the plain http endpoint.
    const int before = server_->hits("/latest.json");
    settings_.endpoints = {plain};
    EXPECT_FALSE(check_for_update(settings_, env_));
    EXPECT_EQ(server_->hits("/latest.json"), before) << "a plain http endpoint is never asked";

    // Without the test CA the server's certificate is not trusted.
    env_.fetch.ca_file.reset();
    settings_.endpoints = {server_->url("/latest.json")};
    EXPECT_FALSE(check_for_update(settings_, env_));
}

// endpoints must be an array of strings, and a settings object with neither field is refused.
TEST(UpdaterSettingsTest, ReadsThePluginSettings) {
    auto s = read_updater_settings(Json{{"endpoints", {"https://a/x", "https://b/x"}}, {"pubkey", "AAAA"}});
    ASSERT_TRUE(s);
    EXPECT_EQ(s->endpoints, (std::vector<std::string>{"https://a/x", "https://b/x"}));
    EXPECT_FALSE(read_updater_settings(Json{{"endpoints", "https://a/x"}, {"pubkey", "AAAA"}}));
    EXPECT_FALSE(read_updater_settings(Json{{"endpoints", {1}}, {"pubkey", "AAAA"}}));
    EXPECT_FALSE(read_updater_settings(Json::object()));
}

}  // namespace
}  // namespace zarvel::updater
