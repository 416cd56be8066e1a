#pragma once
// Fixtures of the backend client tests: a private home, the Core stand-in started on a free loopback
// port, session tokens with chosen claims, and a helper that runs a check in a fresh child process
// (the device key is decided once per process).
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "desktop/src/api/core_client.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::api::test {

// A private HOME with no session bus, so the data protection uses its key file inside that home.
class ApiHome {
public:
    ApiHome();
    const zarvel::test::PrivateHome& home() const { return home_; }
    std::filesystem::path data_dir() const { return home_.data_home() / "Tovik" / "Zarvel"; }

private:
    zarvel::test::ScopedEnv bus_;
    zarvel::test::PrivateHome home_;
};

// The stand-in with test controls; the Core origin record points at it while it runs.
class StandIn {
public:
    explicit StandIn(std::vector<std::string> extra_args = {});
    ~StandIn();
    StandIn(const StandIn&) = delete;
    StandIn& operator=(const StandIn&) = delete;

    std::string origin() const { return "http://127.0.0.1:" + std::to_string(port_); }
    // Sends a request to the stand-in (control routes included) and answers its status and JSON body.
    std::pair<long, json::Json> call(const std::string& method, const std::string& path,
                                         const json::Json& body = nullptr,
                                         const HeaderList& headers = {}) const;
    void script(const json::Json& reply) const;
    void set_clock_offset(std::int64_t seconds) const;
    json::Json requests() const;
    void clear_requests() const;

private:
    pid_t pid_ = -1;
    int port_ = 0;
};

// A session token "zrvl.<claims>.<signature>" with the given claims.
std::string make_token(const json::Json& claims, std::string signature = "sig");
// Claims naming the user, the expected issuer and audience, valid for an hour.
json::Json good_claims(const std::string& user_id);
std::int64_t unix_now();

// Runs fn in a forked child and returns what it wrote to the string it was given (empty when the
// child failed).
std::string in_child(const std::function<std::string()>& fn);

}  // namespace zarvel::api::test
