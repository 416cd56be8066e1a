#include "tests/e2e/probe_driver.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace zarvel::test {

ProbeDriver::ProbeDriver() : fifo_(home_.home() / "driver.fifo") {
    made_ = ::mkfifo(fifo_.c_str(), 0600) == 0;
    // The login keyring of a signed-in desktop, unlocked (a keyring without a password is kept in
    // the clear). Without one, the keyring daemon that the program's bus starts asks for a new
    // keyring's password on the bare X server and gives up only after ten seconds, at every sign-in.
    const auto keyrings = home_.data_home() / "keyrings";
    write_file(keyrings / "login.keyring",
               "[keyring]\ndisplay-name=login\nctime=0\nmtime=0\nlock-on-idle=false\nlock-after=false\n");
    write_file(keyrings / "default", "login");
    std::filesystem::permissions(keyrings, std::filesystem::perms::owner_all);
}

ProbeDriver::~ProbeDriver() {
    stop();
}

void ProbeDriver::start(const std::filesystem::path& program, Program::Env extra) {
    Program::Env env = {
        {"NO_AT_BRIDGE", "1"}, {"ZARVEL_TEST_PROBE", "1"}, {"ZARVEL_TEST_PROBE_DRIVER", fifo_.string()}};
    if (::geteuid() == 0) env.emplace_back("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
    for (auto& e : extra) env.push_back(std::move(e));
    app_ = std::make_unique<Program>(program, env);
    eventually(
        [&] {
            driver_ = ::open(fifo_.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
            return driver_ >= 0 || !app_->running();
        },
        kStart);
}

void ProbeDriver::stop() {
    if (driver_ >= 0) ::close(driver_);
    driver_ = -1;
    app_.reset();
}

json::Json ProbeDriver::run(const std::string& window, const std::string& body) {
    const std::string id = "c" + std::to_string(++calls_);
    std::string line = json::Json({{"id", id}, {"window", window}, {"script", body}}).dump() + "\n";
    for (std::size_t done = 0; done < line.size();) {
        ssize_t n = ::write(driver_, line.data() + done, line.size() - done);
        if (n < 0 && (errno == EAGAIN || errno == EINTR)) continue;
        if (n <= 0) return {{"error", "the driver is gone"}};
        done += static_cast<std::size_t>(n);
    }
    auto reply = app_->wait_for_line("[test-probe] {\"driver\":\"" + id + "\"", kStep);
    if (!reply) return {{"error", "no outcome"}};
    auto json = json::Json::parse(reply->substr(reply->find('{')), nullptr, false);
    if (json.is_discarded()) return {{"error", "unreadable outcome"}};
    return json["outcome"];
}

json::Json ProbeDriver::invoke(const std::string& window, const std::string& command,
                                   const json::Json& args) {
    return run(window, "return await window.__ZARVEL__.invoke(" + json::Json(command).dump() + ", " +
                           args.dump() + ");");
}

}  // namespace zarvel::test
