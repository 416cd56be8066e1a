#pragma once
// zarvel-desktop-testing (or a wrapper of it) started with a private HOME and the probe's script
// driver: a fifo the program opens once its first page has loaded, where each line asks it to run a
// script in a window's page; the outcome comes back on a "[test-probe] {"driver":…}" line.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"

#include "tests/e2e/program.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::test {

class ProbeDriver {
public:
    // WebKit's first start is slow on a busy machine; ceilings, not speed targets.
    static constexpr std::chrono::seconds kStart{90};
    static constexpr std::chrono::seconds kStep{30};

    ProbeDriver();  // the private HOME and the driver's fifo in it
    ~ProbeDriver();
    ProbeDriver(const ProbeDriver&) = delete;
    ProbeDriver& operator=(const ProbeDriver&) = delete;

    const std::filesystem::path& home() const { return home_.home(); }
    bool made() const { return made_; }  // the fifo is there
    // Starts program with the probe and its driver on (and WebKit's sandbox off as root), plus extra,
    // and waits until the driver is open or the program has ended.
    void start(const std::filesystem::path& program, Program::Env extra = {});
    // Closes the driver and ends the program.
    void stop();

    bool ready() const { return driver_ >= 0; }
    bool started() const { return app_ != nullptr; }
    Program& app() { return *app_; }
    std::string log() { return app_ ? app_->stderr_text() : std::string(); }

    // Runs the body of an async function in the page of window; its outcome {"ok": …} or {"error": …}.
    json::Json run(const std::string& window, const std::string& body);
    // Calls a command through the page's bridge, as the front end does.
    json::Json invoke(const std::string& window, const std::string& command,
                          const json::Json& args = nullptr);

private:
    PrivateHome home_;
    std::filesystem::path fifo_;
    bool made_ = false;
    std::unique_ptr<Program> app_;
    int driver_ = -1;
    int calls_ = 0;
};

}  // namespace zarvel::test
