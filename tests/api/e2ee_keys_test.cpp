// The e2ee key store: storing an offered key once, keeping it, refusing other accounts and malformed
// keys, preserving a key that cannot be opened, and forgetting.
#include <gtest/gtest.h>

#include "common/base64.hpp"
#include "common/crypto.hpp"
#include "desktop/src/api/e2ee_keys.hpp"
#include "desktop/src/api/session_store.hpp"
#include "platform/protect.hpp"
#include "tests/api/api_test_support.hpp"

namespace zarvel::api {
namespace {

// The key file name below is this id in lower case with the dashes removed.
constexpr const char* kUser = "3f2504e0-4f89-41d3-9a0c-0305e82c3301";

// Standard padded base64 of n copies of fill. 32 bytes give 44 characters ending in one '='.
std::string key_text(std::uint8_t fill, std::size_t n = 32) {
    return base64_encode(std::vector<std::uint8_t>(n, fill), Base64::standard);
}

class E2eeKeys : public ::testing::Test {
protected:
    test::ApiHome home;
    std::filesystem::path file() const {
        return home.data_dir() / "e2ee" / "3f2504e04f8941d39a0c0305e82c3301.key";
    }
    // Each test starts signed in as kUser, because the key commands refuse to work without a
    // session (see ForgetAndSignedOut).
    void SetUp() override {
        ASSERT_TRUE(store_session(kUser, "ann", "Ann", test::make_token(test::good_claims(kUser))));
    }
    Result<std::optional<std::string>> key(std::string_view user, std::optional<std::string> fresh) {
        return e2ee_storage_key_command("main", user, fresh);
    }
};

TEST_F(E2eeKeys, StoreKeepAndRefuse) {
    const std::string a = key_text(1), b = key_text(2);
    struct Step {
        std::string user;
        std::optional<std::string> fresh;
        std::variant<std::optional<std::string>, std::string> want;  // reply, or error text
        const char* why;
    };
    using Reply = std::optional<std::string>;
    // The steps run in order against one store. Every malformed offer is refused before a is
    // stored, and after that a wins over any later offer. a.substr(0, 43) drops a's single '='.
    // The upper-case form of the signed-in id counts as another account.
    const std::vector<Step> steps = {
        {kUser, std::nullopt, Reply(), "no key and none offered"},
        {kUser, a.substr(0, 43), std::string("Malformed key"), "padding removed"},
        {kUser, key_text(1, 31), std::string("Malformed key"), "31 bytes"},
        {kUser, key_text(1, 33), std::string("Malformed key"), "33 bytes"},
        {kUser, "not base64!", std::string("Malformed key"), "not base64"},
        {kUser, a, Reply(a), "offered key stored"},
        {kUser, b, Reply(a), "the first key stays"},
        {kUser, std::nullopt, Reply(a), "read back"},
        {"3F2504E0-4F89-41D3-9A0C-0305E82C3301", a,
         std::string("Encryption keys belong to the signed-in account"), "upper case id"},
        {"00000000-0000-0000-0000-000000000000", a,
         std::string("Encryption keys belong to the signed-in account"), "another account"},
    };
    // Reading with nothing offered answers no key and creates no file.
    EXPECT_EQ(key(kUser, std::nullopt).value(), std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(file()));  // nothing offered, nothing made
    for (const auto& s : steps) {
        auto got = key(s.user, s.fresh);
        if (std::holds_alternative<std::string>(s.want)) {
            ASSERT_FALSE(got) << s.why;
            EXPECT_EQ(got.error(), std::get<std::string>(s.want)) << s.why;
        } else {
            ASSERT_TRUE(got) << s.why << ": " << got.error();
            EXPECT_EQ(*got, std::get<Reply>(s.want)) << s.why;
        }
    }
    EXPECT_TRUE(std::filesystem::exists(file()));
    // The key command from another window is refused as well.
    EXPECT_EQ(e2ee_storage_key_command("zarvel-tray-panel", kUser, std::nullopt).error(),
              "Zarvel account commands are only available in the main window");
}

TEST_F(E2eeKeys, UnusableFiles) {
    std::filesystem::create_directories(file().parent_path());
    // Opened but 16 bytes long: no key, overwritten by the next offer.
    auto sealed16 = platform::protect::protect_bytes(std::vector<std::uint8_t>(16, 7));
    // A sealed 16-byte payload opens but is no key. It reads as none, and the next offer
    // overwrites it.
    zarvel::test::write_file(file(), std::string(sealed16->begin(), sealed16->end()));
    EXPECT_EQ(key(kUser, std::nullopt).value(), std::nullopt);
    EXPECT_EQ(key(kUser, key_text(3)).value(), key_text(3));

    // Sealed under another user's key: an error, and the file is kept byte for byte.
    std::array<std::uint8_t, 32> other{};
    random_bytes(other);
    auto foreign = platform::protect::seal_with_key(other, platform::protect::KeySource::key_file,
                                                    std::vector<std::uint8_t>(32, 9));
    const std::string foreign_bytes(foreign.begin(), foreign.end());
    zarvel::test::write_file(file(), foreign_bytes);
    // Done twice to show that a failed open neither rewrites the file nor changes the answer on
    // the next try.
    for (int i = 0; i < 2; ++i) {
        EXPECT_EQ(key(kUser, key_text(4)).error(), "This PC's encryption key could not be opened");
        EXPECT_EQ(zarvel::test::read_file(file()), foreign_bytes);
    }
    std::filesystem::remove(file());
    // A directory at the key's path makes the read fail with the read-error sentence rather than
    // the open-error one.
    std::filesystem::create_directory(file());
    auto unreadable = key(kUser, key_text(4));
    ASSERT_FALSE(unreadable);
    EXPECT_TRUE(unreadable.error().starts_with("Unable to read the encryption key: ")) << unreadable.error();
    std::filesystem::remove(file());
}

TEST_F(E2eeKeys, ForgetAndSignedOut) {
    ASSERT_TRUE(key(kUser, key_text(5)));
    // The id is checked before anything is deleted. A braced upper-case form and a dashless form
    // both reach kUser's file, and forgetting a missing file still succeeds.
    EXPECT_EQ(e2ee_forget_command("main", "not-a-uuid").error(), "Invalid user");
    ASSERT_TRUE(e2ee_forget_command("main", "{3F2504E0-4F89-41D3-9A0C-0305E82C3301}"));
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(e2ee_forget_command("main", "3f2504e04f8941d39a0c0305e82c3301"));  // no file: fine
    EXPECT_EQ(e2ee_forget_command("zarvel-tray-panel", kUser).error(),
              "Zarvel account commands are only available in the main window");
    // Once signed out, the key command refuses with a sign-in message.
    ASSERT_TRUE(clear_session_command("main"));
    EXPECT_EQ(key(kUser, key_text(5)).error(), "Sign in to Zarvel first");
}

}  // namespace
}  // namespace zarvel::api
