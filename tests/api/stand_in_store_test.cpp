// The Core stand-in's accounts file: what a local run keeps across a restart, and that it keeps no
// password, second-step code or session token in the clear.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <memory>

#include "tests/api/api_test_support.hpp"

namespace zarvel::api::test {
namespace {

using zarvel::test::read_file;
using zarvel::test::TempDir;

class StandInStore : public ::testing::Test {
protected:
    std::unique_ptr<StandIn> start() {
        return std::make_unique<StandIn>(std::vector<std::string>{"--data", (dir_.path() / "standin").string()});
    }
    std::string file() const { return read_file(dir_.path() / "standin" / "accounts.json"); }
    ApiHome home_;
    TempDir dir_;
};

TEST_F(StandInStore, AccountsAndSessionsOutliveARestartAndNoSecretIsStoredInTheClear) {
    std::string token;
    {
        auto core = start();
        auto [status, body] = core->call("POST", "/v1/zarvel/auth/register",
                                         {{"email", "ann@example.test"}, {"handle", "ann"},
                                          {"password", "correct horse"}, {"twofa_code", "424242"}});
        ASSERT_EQ(status, 200) << body.dump();
        token = body.at("session_token").get<std::string>();
        auto [renamed, user] = core->call("PATCH", "/v1/zarvel/me", {{"display_name", "Ann B"}},
                                          {{"Authorization", "Bearer " + token}});
        ASSERT_EQ(renamed, 200) << user.dump();
    }
    const std::string stored = file();
    ASSERT_FALSE(stored.empty());
    EXPECT_EQ(stored.find("correct horse"), std::string::npos);
    EXPECT_EQ(stored.find("424242"), std::string::npos);
    EXPECT_EQ(stored.find(token), std::string::npos);
    struct stat st{};
    ASSERT_EQ(::stat((dir_.path() / "standin" / "accounts.json").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600);
    ASSERT_EQ(::stat((dir_.path() / "standin").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);

    auto core = start();
    // The session issued before the restart still opens the account, with the profile as changed.
    auto [status, me] = core->call("GET", "/v1/zarvel/me", nullptr, {{"Authorization", "Bearer " + token}});
    ASSERT_EQ(status, 200) << me.dump();
    EXPECT_EQ(me["user"]["handle"], "ann");
    EXPECT_EQ(me["user"]["display_name"], "Ann B");
    // The same password still signs in, the second step still wants the same code; a wrong password
    // and the handle taken stay refused.
    auto [first, challenge] = core->call("POST", "/v1/zarvel/auth/login", {{"login", "ANN"}, {"password", "correct horse"}});
    ASSERT_EQ(first, 200) << challenge.dump();
    ASSERT_EQ(challenge["twofa_required"], true);
    auto [wrong_code, _1] = core->call("POST", "/v1/zarvel/auth/2fa/login",
                                       {{"challenge", challenge["challenge"]}, {"code", "000000"}});
    EXPECT_EQ(wrong_code, 401);
    auto [again, challenge2] = core->call("POST", "/v1/zarvel/auth/login", {{"login", "ann@example.test"}, {"password", "correct horse"}});
    ASSERT_EQ(again, 200);
    auto [second, signed_in] = core->call("POST", "/v1/zarvel/auth/2fa/login",
                                          {{"challenge", challenge2["challenge"]}, {"code", "424242"}});
    EXPECT_EQ(second, 200) << signed_in.dump();
    auto [bad, _2] = core->call("POST", "/v1/zarvel/auth/login", {{"login", "ann"}, {"password", "correct horsE"}});
    EXPECT_EQ(bad, 401);
    auto [taken, _3] = core->call("POST", "/v1/zarvel/auth/register", {{"handle", "Ann"}, {"password", "x"}});
    EXPECT_EQ(taken, 409);
    // A token the stand-in never issued opens nothing.
    auto [forged, _4] = core->call("GET", "/v1/zarvel/me", nullptr, {{"Authorization", "Bearer " + token + "x"}});
    EXPECT_EQ(forged, 401);
}

TEST_F(StandInStore, ADamagedAccountsFileStopsTheStartInsteadOfStartingEmpty) {
    std::filesystem::create_directories(dir_.path() / "standin");
    zarvel::test::write_file(dir_.path() / "standin" / "accounts.json", "{\"version\": 1, \"accounts\": [");
    EXPECT_THROW(start(), std::runtime_error);
    // The file is left as it was for the user to look at.
    EXPECT_EQ(file(), "{\"version\": 1, \"accounts\": [");
}

}  // namespace
}  // namespace zarvel::api::test
