/*
 * Starts helper programs found next to the running executable and ties their lifetime to a pipe.
 * start resolves the folder through /proc/self/exe, opens the named file there and spawns it with
 * the read end of a new pipe as standard input, keeping the write end in started_. stop closes
 * every kept write end, waits, then kills stragglers. The destructor calls stop, and a second call
 * finds started_ empty.
 */
#include "media/support/siblings.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

namespace zarvel::media {

namespace {

std::filesystem::path own_folder() {
    std::error_code ec;
    auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
    return ec ? std::filesystem::path() : self.parent_path();
}

}  // namespace

Siblings::~Siblings() {
    stop();
}

Status Siblings::start(std::string_view name) {
    const auto folder = own_folder();
    if (folder.empty()) return fail("own folder unknown");
    files::Fd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return fail("own folder cannot be opened");
    files::Fd program(::openat(dir.get(), std::string(name).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!program) return fail(std::string(name) + " is missing");
    auto in = platform::make_pipe();
    if (!in) return std::unexpected(in.error());
    platform::SpawnOptions o;
    o.program_fd = program.get();
    o.arg0 = std::string(name);
    o.stdin_fd = in->read.get();
    o.stderr_fd = 2;
    auto child = platform::spawn(o);
    if (!child) return std::unexpected(child.error());
    started_.push_back({std::string(name), std::move(*child), std::move(in->write)});
    return {};
}

void Siblings::stop() {
    // All inputs are closed before any waiting, so every child sees end of input at once.
    for (auto& e : started_) e.input = files::Fd();
    // One deadline is shared by all children, so the whole stop waits about 2 s at most before
    // killing.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    for (auto& e : started_) {
        while (!e.child.try_wait() && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        if (!e.child.try_wait()) {
            e.child.kill();
            e.child.wait();
        }
    }
    started_.clear();
}

std::vector<platform::Pid> Siblings::pids() const {
    std::vector<platform::Pid> out;
    for (const auto& e : started_) out.push_back(e.child.pid());
    return out;
}

void wait_for_input_end() {
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
    }
}

}  // namespace zarvel::media
