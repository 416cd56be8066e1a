/*
 * Starts a separate server process for the API tests and talks to its control routes, with helpers
 * for tokens and forked children. The StandIn constructor spawns ZARVEL_STAND_IN_PATH with port 0,
 * reads the port from its first line of output and points the client's Core origin at it; the
 * destructor clears the origin and then stops and reaps the process. call sends requests through
 * the same core_client the code under test uses, and script, set_clock_offset, requests and
 * clear_requests each wrap one /__standin route. make_token and good_claims build session tokens,
 * and in_child runs a function in a forked process.
 */
#include "tests/api/api_test_support.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "common/base64.hpp"
#include "common/json.hpp"

extern char** environ;

namespace zarvel::api::test {

ApiHome::ApiHome() : bus_("DBUS_SESSION_BUS_ADDRESS", std::nullopt) {}

StandIn::StandIn(std::vector<std::string> extra_args) {
    int out[2];
    // The pipe's ends are close-on-exec; adddup2 gives the child the write end as its stdout, and
    // the other copies do not survive into the child.
    if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    // Port 0 lets the server pick a free port, which it prints.
    std::vector<std::string> args = {ZARVEL_STAND_IN_PATH, "--port", "0", "--test-control"};
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    const int rc = posix_spawn(&pid_, ZARVEL_STAND_IN_PATH, &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    if (rc != 0) {
        ::close(out[0]);
        throw std::runtime_error("the stand-in could not be started");
    }
    // The parent has already closed its write end, so if the child exits without printing a
    // newline the loop stops at end of file instead of blocking.
    std::string line;
    char c = 0;
    while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out[0]);
    // atoi gives 0 for text that is not a number, which the next line turns into an error.
    port_ = std::atoi(line.c_str());
    if (port_ <= 0) throw std::runtime_error("the stand-in printed no port");
    // From here on, requests from the code under test go to this server.
    set_core_origin_for_tests(origin());
}

StandIn::~StandIn() {
    // The origin is cleared before the process is stopped; waitpid then reaps it.
    set_core_origin_for_tests(std::nullopt);
    if (pid_ > 0) {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
}

std::pair<long, json::Json> StandIn::call(const std::string& method, const std::string& path,
                                              const json::Json& body, const HeaderList& headers) const {
    auto client = core_client();
    // Client and transport failures become exceptions, which fail the calling test.
    if (!client) throw std::runtime_error(client.error());
    HttpRequest r;
    r.method = method;
    r.url = origin() + path;
    r.headers = headers;
    if (!body.is_null()) {
        r.body = body.dump();
        r.headers.emplace_back("Content-Type", "application/json");
    }
    auto reply = (*client)->send(r);
    if (!reply) throw std::runtime_error(reply.error());
    auto parsed = json::parse_strict(reply->body);
    // A reply body that is not JSON is returned as a JSON string.
    return {reply->status, parsed ? *parsed : json::Json(reply->body)};
}

void StandIn::script(const json::Json& reply) const {
    auto [status, body] = call("POST", "/__standin/reply", reply);
    // Only script checks the status; the other wrappers ignore it.
    if (status != 200) throw std::runtime_error("scripting failed: " + body.dump());
}

void StandIn::set_clock_offset(std::int64_t seconds) const {
    call("POST", "/__standin/clock", {{"offset", seconds}});
}

json::Json StandIn::requests() const {
    return call("GET", "/__standin/requests").second;
}
void StandIn::clear_requests() const {
    call("POST", "/__standin/requests/clear", json::Json::object());
}

std::string make_token(const json::Json& claims, std::string signature) {
    // The token is "zrvl.", the claims as unpadded base64url JSON, ".", and the signature text as
    // given.
    return "zrvl." + base64_encode(claims.dump(), Base64::url_unpadded) + "." + signature;
}

std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

json::Json good_claims(const std::string& user_id) {
    // The token expires one hour from now.
    return {{"sub", user_id}, {"exp", unix_now() + 3600}, {"iss", "zarvel-core"}, {"aud", "zarvel"}};
}

std::string in_child(const std::function<std::string()>& fn) {
    int p[2];
    if (::pipe(p) != 0) return {};
    const pid_t pid = ::fork();
    // The child writes fn's result into the pipe and leaves through _exit(0), skipping destructors
    // and exit handlers.
    if (pid == 0) {
        ::close(p[0]);
        std::string out = fn();
        (void)!::write(p[1], out.data(), out.size());
        ::_exit(0);
    }
    ::close(p[1]);
    std::string got;
    char buf[4096];
    ssize_t n = 0;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
    ::close(p[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The parent reads until every write end is closed, then returns the output only if the child
    // exited normally with status 0, and an empty string otherwise.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? got : std::string();
}

}  // namespace zarvel::api::test
