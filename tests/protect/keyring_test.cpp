// Data protection against a keyring that starts late, stops and hangs (run by with_private_bus.sh). A
// keyring that could not be reached is asked again after a short back-off; its failure is never
// remembered for the process; a hung one costs a caller the call limit at most, and never holds up a
// blob sealed under the key file.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "platform/protect.hpp"
#include "tests/protect/keyring_daemon.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::platform::protect {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kCallLimit = 1500ms;
// Longer than the longest back-off these tests cause (0.5 s, 1 s, 2 s after one, two, three failures).
constexpr auto kPastBackOff = 2500ms;

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

class Keyring : public ::testing::Test {
protected:
    void SetUp() override {
        set_secret_service_call_limit(kCallLimit);
        forget_keys_for_tests();
    }
    void TearDown() override {
        daemon.stop();
        forget_keys_for_tests();
    }
    // A blob sealed under the keyring's master key (the keyring is left running).
    std::vector<std::uint8_t> keyring_blob(std::string_view clear) {
        EXPECT_TRUE(daemon.start());
        std::optional<std::vector<std::uint8_t>> sealed;
        for (int i = 0; i < 10 && !(sealed && blob_source(*sealed) == KeySource::secret_service); ++i) {
            sealed = protect_bytes(bytes(clear));
            if (!sealed || blob_source(*sealed) != KeySource::secret_service) std::this_thread::sleep_for(kPastBackOff);
        }
        EXPECT_TRUE(sealed && blob_source(*sealed) == KeySource::secret_service);
        return sealed.value_or(std::vector<std::uint8_t>{});
    }
    zarvel::test::PrivateHome home;
    zarvel::test::KeyringDaemon daemon;
};

template <class F>
std::chrono::milliseconds timed(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start);
}

// No keyring at first: sealing falls back to the key file at once and opening a keyring blob says
// "not now" (never "foreign"). Once the keyring is up, the next use after the back-off reaches it.
TEST_F(Keyring, StartsLate) {
    std::optional<std::vector<std::uint8_t>> early;
    EXPECT_LT(timed([&] { early = protect_bytes(bytes("early")); }), 5s);
    ASSERT_TRUE(early);
    EXPECT_EQ(blob_source(*early), KeySource::key_file);

    const auto blob = keyring_blob("from the keyring");
    forget_keys_for_tests();
    daemon.stop();
    EXPECT_EQ(unprotect_bytes(blob).error(), OpenError::unavailable);
    ASSERT_TRUE(daemon.start());
    std::this_thread::sleep_for(kPastBackOff);
    auto opened = unprotect_bytes(blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text(), "from the keyring");
    EXPECT_EQ(unprotect_bytes(*early)->text(), "early");
}

// The keyring goes away before this process has its key, and comes back: every call while it is away
// answers "not now" quickly (within the back-off no call is made at all); afterwards the blob opens,
// on a new connection to the new keyring process.
TEST_F(Keyring, StopsAndComesBack) {
    const auto blob = keyring_blob("kept");
    forget_keys_for_tests();
    daemon.stop();
    for (int i = 0; i < 5; ++i) {
        std::expected<ClearBytes, OpenError> r;
        EXPECT_LT(timed([&] { r = unprotect_bytes(blob); }), kCallLimit + 3s);
        EXPECT_EQ(r.error(), OpenError::unavailable);
    }
    ASSERT_TRUE(daemon.start());
    std::this_thread::sleep_for(kPastBackOff);
    ASSERT_TRUE(unprotect_bytes(blob));
    EXPECT_EQ(unprotect_bytes(blob)->text(), "kept");
}

// A hung keyring (stopped with SIGSTOP: its name stays, nothing answers): callers wait for the call
// limit at most, two callers share one attempt, and a blob of the key file opens meanwhile without
// waiting. Once it answers again, the next use after the back-off opens the blob.
TEST_F(Keyring, HangsAndRecovers) {
    // A key file blob first (no keyring yet), then a keyring blob.
    auto file_blob = protect_bytes(bytes("file"));
    ASSERT_TRUE(file_blob);
    ASSERT_EQ(blob_source(*file_blob), KeySource::key_file);
    std::this_thread::sleep_for(kPastBackOff);
    const auto blob = keyring_blob("hung");
    forget_keys_for_tests();
    daemon.pause();

    auto waiting = [&] {
        return std::async(std::launch::async, [&] {
            std::expected<ClearBytes, OpenError> r;
            const auto took = timed([&] { r = unprotect_bytes(blob); });
            return std::make_pair(r.has_value() ? -1 : static_cast<int>(r.error()), took);
        });
    };
    auto first = waiting();
    std::this_thread::sleep_for(200ms);
    auto second = waiting();
    std::expected<ClearBytes, OpenError> file_opened;
    const auto file_took = timed([&] { file_opened = unprotect_bytes(*file_blob); });
    ASSERT_TRUE(file_opened);
    EXPECT_EQ(file_opened->text(), "file");
    EXPECT_LT(file_took, kCallLimit);

    for (auto* f : {&first, &second}) {
        auto [error, took] = f->get();
        EXPECT_EQ(error, static_cast<int>(OpenError::unavailable));
        EXPECT_LT(took, kCallLimit + 4s);
    }
    daemon.resume();
    std::this_thread::sleep_for(kPastBackOff);
    auto opened = unprotect_bytes(blob);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->text(), "hung");
}

}  // namespace
}  // namespace zarvel::platform::protect
