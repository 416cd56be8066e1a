// The device key (made once, kept across starts, replaced only when it cannot be used), the proof
// forms, and the clock offset from Date headers.
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "desktop/src/api/device_key.hpp"
#include "platform/protect.hpp"
#include "tests/api/api_test_support.hpp"

namespace zarvel::api {
namespace {

// Formats a Unix time in UTC as the fixed "Sun, 06 Nov 1994 08:49:37 GMT" form, to stand in for a
// server's Date header.
std::string http_date(std::int64_t unix) {
    std::time_t t = static_cast<std::time_t>(unix);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

// Each row pairs a Date value with the Unix time parse_http_date must return, or nullopt where it
// must refuse the value. The rows show which inputs are accepted. Only the fixed form ending in
// "GMT" with a capitalised month is taken; the RFC 850 and asctime forms are refused. An
// impossible day rolls forward: 31 Feb 2024 becomes 2 March, 1709337600. Second 60 counts as the
// next day's first second: 1498867200.
TEST(ClockOffset, DateForms) {
    struct Case {
        const char* date;
        std::optional<std::int64_t> unix;
    };
    const std::vector<Case> cases = {
        {"Sun, 06 Nov 1994 08:49:37 GMT", 784111777},
        {"Mon, 06 Nov 1994 08:49:37 GMT", 784111777},      // the weekday is not examined
        {"Sun,  06   Nov 1994\t08:49:37 GMT", 784111777},  // runs of white space
        {"Thu, 01 Jan 1970 00:00:00 GMT", 0},
        {"Wed, 31 Dec 1969 23:59:59 GMT", -1},
        {"Sat, 31 Feb 2024 00:00:00 GMT", 1709337600},  // counts into March
        {"Fri, 30 Jun 2017 23:59:60 GMT", 1498867200},
        {"Sunday, 06-Nov-94 08:49:37 GMT", std::nullopt},
        {"Sun Nov  6 08:49:37 1994", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 UTC", std::nullopt},
        {"Sun, 06 nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 32 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 00 Nov 1994 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 24:00:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:60:00 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:61 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 +8:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT extra", std::nullopt},
        {"Sun, 06 Nov 1994 08:49:37 GMT\x7f", std::nullopt},
        // Years are not range-checked, but a time that overflows 64 bits is ignored.
        {"Sun, 06 Nov 99999999999999999999 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov 292277026597 08:49:37 GMT", std::nullopt},
        {"Sun, 06 Nov -9223372036854775808 08:49:37 GMT", std::nullopt},
        {"Sun, 01 Jan 10000 00:00:00 GMT", 253402300800},
    };
    // The date text is printed with any failure so the failing row can be seen.
    for (const auto& c : cases) EXPECT_EQ(parse_http_date(c.date), c.unix) << c.date;
}

// parse_http_date_offset keeps one process-wide offset (server time minus local time) taken from a
// Date header, whatever the name's case. An unusable or missing Date leaves the offset as it was.
// In these steps, +2 and +1 seconds are expected to read as 0, while -3 and +100 are kept.
TEST(ClockOffset, FollowsTheLatestDate) {
    const std::int64_t now = test::unix_now();
    auto with_date = [](std::string name, std::string value) {
        return HeaderList{{"Content-Type", "application/json"}, {std::move(name), std::move(value)}};
    };
    struct Step {
        HeaderList headers;
        std::int64_t offset;
    };
    const std::vector<Step> steps = {
        {with_date("Date", http_date(now + 2)), 0},
        {with_date("date", http_date(now + 100)), 100},
        {with_date("Date", "garbage"), 100},      // ignored
        {{{"Content-Type", "text/plain"}}, 100},  // no Date: unchanged
        {with_date("DATE", http_date(now - 3)), -3},
        {with_date("Date", http_date(now + 1)), 0},
        {with_date("Date", "Sun, 06 Nov 99999999999999999999 08:49:37 GMT"), 0},
    };
    // The steps must run in this order, because each expected offset depends on what the previous
    // step left behind.
    for (const auto& s : steps) {
        parse_http_date_offset(s.headers);
        // One second of slack for a clock tick between the two reads.
        EXPECT_NEAR(static_cast<double>(clock_offset()), static_cast<double>(s.offset), 1.0)
            << s.headers.back().second;
    }
    // Only the first Date header counts.
    parse_http_date_offset({{"Date", "nonsense"}, {"Date", http_date(now + 50)}});
    // "nonsense" in the first Date header is ignored and the second header is never read. The
    // offset therefore stays at 0 from the last step instead of becoming 50.
    EXPECT_EQ(clock_offset(), 0);
}

// Runs in a child: the device key id, or "none".
std::string child_key_id() {
    // The device key is settled once per process, so each check forks a fresh child to see what a
    // new start would find on disk.
    return test::in_child([] { return device_key_id().value_or("none"); });
}

// Each test gets its own private home. key_file is where the sealed device key lives, and
// master_key is the key-file protection's own key inside that home.
class DeviceKeyFile : public ::testing::Test {
protected:
    test::ApiHome home;
    std::filesystem::path key_file() const { return home.data_dir() / "device-key"; }
    std::filesystem::path master_key() const {
        return home.home().config_home() / "user-protect" / "master-key";
    }
};

TEST_F(DeviceKeyFile, MadeOnceAndKeptAcrossStarts) {
    const std::string first = child_key_id();
    // The id has 43 characters with none of '+', '/' or '=', which is what 32 bytes give in
    // unpadded URL-safe base64 (32 × 4 / 3, rounded up).
    ASSERT_EQ(first.size(), 43u) << first;
    EXPECT_EQ(first.find_first_of("+/="), std::string::npos);
    ASSERT_TRUE(std::filesystem::exists(key_file()));
    struct stat st {};
    ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
    // Only the owner may read or write the key file.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const std::string bytes = zarvel::test::read_file(key_file());
    // A second start reads the existing key and rewrites nothing: both the id and the file's bytes
    // stay the same.
    EXPECT_EQ(child_key_id(), first);
    EXPECT_EQ(zarvel::test::read_file(key_file()), bytes);
}

TEST_F(DeviceKeyFile, ReplacedOnlyWhenUnusable) {
    const std::string first = child_key_id();
    ASSERT_EQ(first.size(), 43u);
    const std::string kept = zarvel::test::read_file(key_file());

    // The key that sealed it cannot be read just now: no proof this run, and the file stays.
    std::filesystem::rename(master_key(), master_key().string() + ".away");
    // A FIFO now stands where the master key was, so the path exists but cannot be read as a file.
    // The child gets no key, and the sealed key file is kept as it was.
    ASSERT_EQ(::mkfifo(master_key().c_str(), 0600), 0);
    EXPECT_EQ(child_key_id(), "none");
    EXPECT_EQ(zarvel::test::read_file(key_file()), kept);
    std::filesystem::remove(master_key());
    std::filesystem::rename(master_key().string() + ".away", master_key());
    // With the real master key put back, the first id returns, which shows nothing was replaced in
    // between.
    EXPECT_EQ(child_key_id(), first);

    // A device-key that cannot be read as a file is left alone too.
    std::filesystem::rename(key_file(), key_file().string() + ".away");
    // The same check for the key file itself: a FIFO there gives no key, and it is neither removed
    // nor overwritten.
    ASSERT_EQ(::mkfifo(key_file().c_str(), 0600), 0);
    EXPECT_EQ(child_key_id(), "none");
    EXPECT_TRUE(std::filesystem::is_fifo(key_file()));
    std::filesystem::remove(key_file());
    std::filesystem::rename(key_file().string() + ".away", key_file());
    EXPECT_EQ(child_key_id(), first);

    // Wrong length after opening, or sealed for someone else: a new key.
    auto write_sealed = [&](std::size_t n) {
        // Seals n filler bytes with this home's own protection and writes them over the key file.
        // The seal opens, but the length is wrong.
        const std::string clear(n, 'k');
        test::in_child([&] {
            auto b = platform::protect::protect_bytes(
                std::span(reinterpret_cast<const std::uint8_t*>(clear.data()), clear.size()));
            zarvel::test::write_file(key_file(), std::string(b->begin(), b->end()));
            return std::string("ok");
        });
    };
    std::string previous = first;
    // 31 and 33 fall on either side of the 32 bytes a key needs. Each gives a new 43-character id,
    // and a second start keeps that new id.
    for (std::size_t n : {31u, 33u}) {
        write_sealed(n);
        const std::string fresh = child_key_id();
        EXPECT_EQ(fresh.size(), 43u);
        EXPECT_NE(fresh, previous);
        EXPECT_EQ(child_key_id(), fresh);
        previous = fresh;
    }
    // The right length, but sealed under a random key that is not this home's, so it cannot be
    // opened and a new key is made.
    std::array<std::uint8_t, 32> other{};
    random_bytes(other);
    std::array<std::uint8_t, 32> seed{};
    auto foreign = platform::protect::seal_with_key(other, platform::protect::KeySource::key_file, seed);
    zarvel::test::write_file(key_file(), std::string(foreign.begin(), foreign.end()));
    const std::string replaced = child_key_id();
    EXPECT_EQ(replaced.size(), 43u);
    EXPECT_NE(replaced, previous);
}

// The device key goes only where the session store would write too: a data folder that is a link or
// another user's is refused, and nothing is written through it.
TEST_F(DeviceKeyFile, RefusedInAFolderTheSessionStoreRefuses) {
    // The data folder becomes a symlink into another folder of the home. No key is made, and no
    // file appears in the link's target.
    const auto target = home.home().home() / "elsewhere";
    std::filesystem::create_directories(target);
    std::filesystem::create_directories(home.data_dir().parent_path());
    std::filesystem::create_directory_symlink(target, home.data_dir());
    EXPECT_EQ(child_key_id(), "none");
    EXPECT_FALSE(std::filesystem::exists(target / "device-key"));
    std::filesystem::remove(home.data_dir());
    // Giving the folder another owner needs root, so that case runs only as root.
    if (::geteuid() == 0) {
        std::filesystem::create_directories(home.data_dir());
        ASSERT_EQ(::chown(home.data_dir().c_str(), 4242, 4242), 0);
        EXPECT_EQ(child_key_id(), "none");
        EXPECT_FALSE(std::filesystem::exists(key_file()));
        std::filesystem::remove(home.data_dir());
    }
    // A usable folder again: a key is made.
    EXPECT_EQ(child_key_id().size(), 43u);
}

// Runs in a child with a 30-second offset. Both proofs must carry the right prefix, a timestamp
// between before and after, and an 86-character signature that decodes to 64 bytes and verifies as
// Ed25519 over proof_message, using the device id as the public key.
TEST_F(DeviceKeyFile, ProofForms) {
    const std::string out = test::in_child([] {
        set_clock_offset(30);
        // before and after bracket the three calls and both include the 30 s offset, so a
        // timestamp that ignores the offset falls outside the window.
        const std::int64_t before = test::unix_now() + 30;
        auto header = http_proof_token("PATCH", "/v1/zarvel/me");
        auto ws = websocket_proof_token();
        auto id = device_key_id();
        const std::int64_t after = test::unix_now() + 30;
        if (!header || !ws || !id) return std::string("missing");
        auto verify = [&](std::string_view form, std::string_view prefix, std::string_view method,
                          std::string_view path) -> bool {
            if (!form.starts_with(prefix)) return false;
            form.remove_prefix(prefix.size());
            const auto dot = form.find('.');
            const std::int64_t ts = std::stoll(std::string(form.substr(0, dot)));
            const std::string_view sig_text = form.substr(dot + 1);
            auto sig = base64_decode(sig_text, Base64::url_unpadded);
            auto key = base64_decode(*id, Base64::url_unpadded);
            const std::string message = proof_message(method, path, ts);
            return sig_text.size() == 86 && ts >= before && ts <= after && sig && sig->size() == 64 && key &&
                   crypto_sign_verify_detached(sig->data(),
                                               reinterpret_cast<const unsigned char*>(message.data()),
                                               message.size(), key->data()) == 0;
        };
        // Shows the signed message: a fixed tag, the method, the path and the timestamp joined by
        // '|', with a negative time written with its sign.
        if (proof_message("GET", "/ws", -5) != "zarvel-device-proof-v1|GET|/ws|-5")
            return std::string("message");
        return std::string(verify(*header, "v1.", "PATCH", "/v1/zarvel/me") ? "header " : "bad-header ") +
               (verify(*ws, "zproof.", "GET", "/ws") ? "ws" : "bad-ws");
    });
    // Both forms must verify: the header form for PATCH on the given path, and the WebSocket form
    // for GET /ws.
    EXPECT_EQ(out, "header ws");
}

}  // namespace
}  // namespace zarvel::api
