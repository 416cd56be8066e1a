// Data protection for the current user, run twice by ctest: once with a Secret Service in a private
// D-Bus session (ZARVEL_PROTECT_EXPECT=secret-service) and once where no Secret Service answers
// (ZARVEL_PROTECT_EXPECT=key-file).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <functional>

#include "common/crypto.hpp"
#include "platform/protect.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::platform::protect {
namespace {

std::vector<std::uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

bool expect_secret_service() {
    const char* e = std::getenv("ZARVEL_PROTECT_EXPECT");
    return e && std::string_view(e) == "secret-service";
}

std::string run(const std::string& command) {
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) return out;
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
    return out;
}

class Protect : public ::testing::Test {
protected:
    zarvel::test::PrivateHome home;
    std::filesystem::path key_file() const { return home.config_home() / "user-protect" / "master-key"; }
};

TEST_F(Protect, RoundTripAndFormat) {
    for (std::string_view clear :
         {std::string_view(""), std::string_view("zrvl.token.sig"), std::string_view("\0\1\2 binary", 10)}) {
        auto sealed = protect_bytes(bytes(clear));
        ASSERT_TRUE(sealed);
        EXPECT_EQ(sealed->size(), clear.size() + 2 + 24 + 16);
        EXPECT_EQ((*sealed)[0], 1);
        EXPECT_EQ(blob_source(*sealed),
                  expect_secret_service() ? KeySource::secret_service : KeySource::key_file);
        auto opened = unprotect_bytes(*sealed);
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->text(), clear);
        // Sealing twice never gives the same bytes.
        EXPECT_NE(*protect_bytes(bytes(clear)), *sealed);
    }
}

TEST_F(Protect, ForeignAndDamagedBlobs) {
    auto sealed = *protect_bytes(bytes("secret"));
    auto flipped = sealed;
    flipped.back() ^= 1;
    EXPECT_EQ(unprotect_bytes(flipped).error(), OpenError::foreign);
    auto header = sealed;
    header[1] = header[1] == 1 ? 2 : 1;  // the other key, which did not seal it
    EXPECT_FALSE(unprotect_bytes(header));
    EXPECT_EQ(unprotect_bytes(bytes("short")).error(), OpenError::foreign);
    auto version = sealed;
    version[0] = 2;
    EXPECT_EQ(unprotect_bytes(version).error(), OpenError::foreign);
    // Another user's master key.
    std::array<std::uint8_t, 32> other{};
    random_bytes(other);
    auto foreign = seal_with_key(
        other, expect_secret_service() ? KeySource::secret_service : KeySource::key_file, bytes("secret"));
    EXPECT_EQ(unprotect_bytes(foreign).error(), OpenError::foreign);
    EXPECT_EQ(open_with_key(other, foreign)->text(), "secret");
}

TEST_F(Protect, WhereTheMasterKeyLives) {
    ASSERT_TRUE(protect_bytes(bytes("x")));
    if (expect_secret_service()) {
        EXPECT_FALSE(std::filesystem::exists(key_file()));
        const std::string stored = run("secret-tool lookup kind master-key 2>/dev/null");
        EXPECT_EQ(stored.size(), 44u) << stored;  // base64 of 32 bytes
        // A blob sealed under a key file made earlier still opens while the Secret Service answers.
        std::array<std::uint8_t, 32> file_key{};
        random_bytes(file_key);
        zarvel::test::write_file(key_file(), std::string(file_key.begin(), file_key.end()));
        auto earlier = seal_with_key(file_key, KeySource::key_file, bytes("from before"));
        ASSERT_TRUE(unprotect_bytes(earlier));
        EXPECT_EQ(unprotect_bytes(earlier)->text(), "from before");
    } else {
        struct stat st {};
        ASSERT_EQ(::stat(key_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0600u);
        EXPECT_EQ(st.st_size, 32);
        ASSERT_EQ(::stat(key_file().parent_path().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        // The key stays the same for later blobs; a blob naming the Secret Service cannot be opened now.
        const std::string key = zarvel::test::read_file(key_file());
        ASSERT_TRUE(protect_bytes(bytes("y")));
        EXPECT_EQ(zarvel::test::read_file(key_file()), key);
        std::array<std::uint8_t, 32> any{};
        auto ss_blob = seal_with_key(any, KeySource::secret_service, bytes("z"));
        EXPECT_EQ(unprotect_bytes(ss_blob).error(), OpenError::unavailable);
    }
}

// The key file is never used as it stands when others could read it (it is made 0600 first) or when
// its folder is open (made 0700). A truncated or linked key file opens nothing; the next seal moves it
// aside (a link's target is left alone) and makes a new key, so sign-ins go on.
TEST_F(Protect, KeyFileModesAndDamage) {
    if (expect_secret_service()) GTEST_SKIP() << "the key file is used only without a Secret Service";
    auto mode = [](const std::filesystem::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? st.st_mode & 07777 : 0u;
    };
    forget_keys_for_tests();
    const auto blob = *protect_bytes(bytes("kept"));
    forget_keys_for_tests();
    ASSERT_EQ(::chmod(key_file().c_str(), 0644), 0);
    ASSERT_EQ(::chmod(key_file().parent_path().c_str(), 0777), 0);
    ASSERT_TRUE(unprotect_bytes(blob));
    EXPECT_EQ(mode(key_file()), 0600u);
    EXPECT_EQ(mode(key_file().parent_path()), 0700u);

    auto aside = [&] {
        std::vector<std::filesystem::path> out;
        for (const auto& e : std::filesystem::directory_iterator(key_file().parent_path()))
            if (e.path().filename().string().starts_with("master-key.damaged-")) out.push_back(e.path());
        return out;
    };
    const std::string good = zarvel::test::read_file(key_file());
    const auto elsewhere = home.home() / "elsewhere-key";
    zarvel::test::write_file(elsewhere, good);
    struct Case {
        const char* name;
        std::function<void()> damage;
    };
    const std::vector<Case> cases = {
        {"truncated", [&] { zarvel::test::write_file(key_file(), good.substr(0, 31)); }},
        {"too long", [&] { zarvel::test::write_file(key_file(), good + "x"); }},
        {"linked",
         [&] {
             std::filesystem::remove(key_file());
             std::filesystem::create_symlink(elsewhere, key_file());
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& p : aside()) std::filesystem::remove(p);
        c.damage();
        forget_keys_for_tests();
        EXPECT_EQ(unprotect_bytes(blob).error(), OpenError::foreign);
        auto fresh = protect_bytes(bytes("new"));
        ASSERT_TRUE(fresh);
        EXPECT_EQ(unprotect_bytes(*fresh)->text(), "new");
        EXPECT_EQ(aside().size(), 1u);
        EXPECT_EQ(mode(key_file()), 0600u);
        EXPECT_EQ(std::filesystem::file_size(key_file()), 32u);
        EXPECT_EQ(zarvel::test::read_file(elsewhere), good);
        // Restore the first key for the next case.
        std::filesystem::remove(key_file());
        zarvel::test::write_file(key_file(), good);
        ::chmod(key_file().c_str(), 0600);
    }
}

}  // namespace
}  // namespace zarvel::platform::protect
