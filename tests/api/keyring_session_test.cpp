// The stored session and the device key while the keyring that holds the master key is away or hung
// (run by tests/protect/with_private_bus.sh, one process for the whole file: the device key is
// decided per process). A keyring that is slow once is no sign-out and makes no new device key.
#include <gtest/gtest.h>

#include <thread>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/e2ee_keys.hpp"
#include "desktop/src/api/session_store.hpp"
#include "platform/protect.hpp"
#include "tests/api/api_test_support.hpp"
#include "tests/protect/keyring_daemon.hpp"

namespace zarvel::api {
namespace {

using namespace std::chrono_literals;
namespace protect = platform::protect;

constexpr const char* kUser = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";
constexpr auto kPastBackOff = 2500ms;
const std::string kNotNow = std::string("Unable to read Zarvel session: ") + kKeyringNotAvailable;

class KeyringSession : public ::testing::Test {
protected:
    void SetUp() override {
        protect::set_secret_service_call_limit(1500ms);
        protect::forget_keys_for_tests();
        ASSERT_TRUE(daemon.start());
    }
    void TearDown() override {
        daemon.stop();
        protect::forget_keys_for_tests();
    }
    std::filesystem::path data_dir() const { return home.data_home() / "Tovik" / "Zarvel"; }
    // Seals with the keyring's key (retrying while the keyring settles after its start).
    std::vector<std::uint8_t> keyring_sealed(std::span<const std::uint8_t> clear) {
        for (int i = 0; i < 10; ++i) {
            auto sealed = protect::protect_bytes(clear);
            if (sealed && protect::blob_source(*sealed) == protect::KeySource::secret_service) return *sealed;
            std::this_thread::sleep_for(kPastBackOff);
        }
        ADD_FAILURE() << "the keyring did not seal";
        return {};
    }
    zarvel::test::PrivateHome home;
    zarvel::test::KeyringDaemon daemon;
};

// Signed in with the keyring's key; then, as in a new process, the keyring is away: every load (and
// zarvel_get_session) fails with a sentence that says so, nothing is cached as signed out, and the
// session is back as soon as the keyring answers again. The encryption key says the same.
TEST_F(KeyringSession, AKeyringAwayIsNoSignOut) {
    (void)keyring_sealed(std::vector<std::uint8_t>{1});
    auto info = store_session(kUser, "ann", "Ann", test::make_token(test::good_claims(kUser)));
    ASSERT_TRUE(info) << info.error();
    auto e2ee = e2ee_storage_key_command("main", kUser, base64_encode(std::string(32, 'k'), Base64::standard));
    ASSERT_TRUE(e2ee && *e2ee) << (e2ee ? "" : e2ee.error());
    const std::string file_before = zarvel::test::read_file(data_dir() / "session.json");

    protect::forget_keys_for_tests();
    clear_session_cache();
    daemon.stop();
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(load_session().error(), kNotNow);
        EXPECT_EQ(get_session_command("main").error(), kNotNow);
    }
    EXPECT_EQ(e2ee_storage_key_command("main", kUser, std::nullopt).error(), kNotNow);
    EXPECT_EQ(zarvel::test::read_file(data_dir() / "session.json"), file_before);

    ASSERT_TRUE(daemon.start());
    std::this_thread::sleep_for(kPastBackOff);
    auto back = get_session_command("main");
    ASSERT_TRUE(back) << back.error();
    ASSERT_TRUE(*back);
    EXPECT_EQ((*back)->handle, "ann");
    auto key = e2ee_storage_key_command("main", kUser, std::nullopt);
    ASSERT_TRUE(key && *key);
    EXPECT_EQ(**key, base64_encode(std::string(32, 'k'), Base64::standard));
}

// The device key's file is sealed under the keyring's key, and the keyring hangs when the key is first
// needed: requests go without a device key for now (in bounded time), the file is kept as it is, and
// the next use after the keyring answers again has the same device key.
TEST_F(KeyringSession, AHungKeyringKeepsTheDeviceKey) {
    std::array<std::uint8_t, 32> seed{};
    random_bytes(seed);
    std::array<std::uint8_t, crypto_sign_PUBLICKEYBYTES> pk{};
    std::array<std::uint8_t, crypto_sign_SECRETKEYBYTES> sk{};
    crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
    const std::string expected_id = base64_encode(std::span<const std::uint8_t>(pk), Base64::url_unpadded);
    const auto sealed = keyring_sealed(seed);
    const std::string file(sealed.begin(), sealed.end());
    std::filesystem::create_directories(data_dir());
    zarvel::test::write_file(data_dir() / "device-key", file);

    protect::forget_keys_for_tests();
    daemon.pause();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(device_key_id());
    EXPECT_LT(std::chrono::steady_clock::now() - start, 8s);
    EXPECT_EQ(zarvel::test::read_file(data_dir() / "device-key"), file);

    daemon.resume();
    std::this_thread::sleep_for(kPastBackOff);
    EXPECT_EQ(device_key_id().value_or("none"), expected_id);
    EXPECT_EQ(zarvel::test::read_file(data_dir() / "device-key"), file);
}

}  // namespace
}  // namespace zarvel::api
