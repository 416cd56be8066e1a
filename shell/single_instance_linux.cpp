/*
 * Linux side of the single-instance check. acquire opens the lock file in the folder and tries a
 * non-blocking flock; the winner removes any old socket, binds and listens, and returns a Primary
 * whose thread accepts connections and passes each decoded hand-over to the callback. A loser
 * connects instead, sends a 4-byte big-endian length and a JSON object with args and cwd, and
 * waits for a one-byte 'k' reply, retrying until a deadline of five seconds shared by all
 * attempts. Primary's destructor wakes its thread through a pipe, joins it and unlinks the socket;
 * the lock is released after that, when the members are destroyed.
 */
#include "shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <thread>

#include "common/json.hpp"

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/thread.hpp"

namespace zarvel::shell::single_instance {

namespace {

// One MiB; the sender refuses a longer message and the primary refuses a longer announced length
// before allocating it.
constexpr std::uint32_t kMaxMessage = 1u << 20;
// The primary's side of one hand-over.
constexpr int kIoTimeoutMs = 3000;
// A later start gives up on a running instance that does not answer (stopped, hung, or its queue of
// waiting starts full) after this long, all attempts together.
constexpr auto kHandOverDeadline = std::chrono::seconds(5);

using Clock = std::chrono::steady_clock;

std::string sys_error(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// A failed getsockopt counts as another user; only the user id is compared.
bool peer_is_me(int fd) {
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
    return cred.uid == ::getuid();
}

// At least 1 ms because a zero timeval means no timeout at all; an already passed deadline also
// gives 1 ms. Example: 2500 ms becomes 2 s and 500000 µs.
void set_timeouts(int fd, std::chrono::milliseconds timeout = std::chrono::milliseconds(kIoTimeoutMs)) {
    const auto ms = std::max<std::int64_t>(1, timeout.count());
    timeval tv{static_cast<time_t>(ms / 1000), static_cast<suseconds_t>((ms % 1000) * 1000)};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// Short reads loop; EINTR is retried; end of stream (0) or any other error, a timeout included,
// gives false.
bool read_exact(int fd, void* out, std::size_t n) {
    auto* p = static_cast<char*>(out);
    while (n > 0) {
        ssize_t got = ::recv(fd, p, n, 0);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

// MSG_NOSIGNAL makes a closed peer an EPIPE error here instead of a SIGPIPE that would end the
// process.
bool write_exact(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const char*>(data);
    while (n > 0) {
        ssize_t put = ::send(fd, p, n, MSG_NOSIGNAL);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        p += put;
        n -= static_cast<std::size_t>(put);
    }
    return true;
}

// sun_path must also hold the terminating NUL, hence >=; the copy includes it.
Result<sockaddr_un> socket_address(const fs::path& path) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string text = path.string();
    if (text.size() >= sizeof addr.sun_path) return fail("The instance socket path is too long");
    std::memcpy(addr.sun_path, text.c_str(), text.size() + 1);
    return addr;
}

// Both members are required, any argument that is not a string refuses the whole message, and
// other members are ignored.
std::optional<Handover> decode(const std::string& text) {
    auto parsed = json::parse_strict(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const auto* args = json::member(*parsed, "args");
    const auto* cwd = json::member(*parsed, "cwd");
    if (!args || !args->is_array() || !cwd || !cwd->is_string()) return std::nullopt;
    Handover h;
    for (const auto& a : *args) {
        if (!a.is_string()) return std::nullopt;
        h.args.push_back(a.get<std::string>());
    }
    h.cwd = cwd->get<std::string>();
    return h;
}

class Primary final : public Guard {
public:
    // The thread starts in the body, after the wake pipe is set up, because serve polls
    // wake_read_.
    Primary(files::Fd lock, files::Fd listener, fs::path socket_path, Callback callback)
        : lock_(std::move(lock)),
          listener_(std::move(listener)),
          socket_path_(std::move(socket_path)),
          callback_(std::move(callback)) {
        int pipe_fds[2];
        if (::pipe2(pipe_fds, O_CLOEXEC) == 0) {
            wake_read_ = files::Fd(pipe_fds[0]);
            wake_write_ = files::Fd(pipe_fds[1]);
        }
        thread_ = std::thread([this] { serve(); });
    }

    // One byte on the pipe ends serve's poll; joining before unlink means no hand-over is in
    // progress when the socket goes.
    ~Primary() override {
        if (wake_write_) {
            char b = 1;
            (void)!::write(wake_write_.get(), &b, 1);
        }
        if (thread_.joinable()) thread_.join();
        ::unlink(socket_path_.c_str());
        // The lock goes last, so that a new start never sees the lock free and a stale socket.
    }

private:
    void serve() {
        set_current_thread_name("zarvel-single-instance");
        for (;;) {
            pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
            // Waits without a timeout; the wake pipe is checked first, so shutdown wins over a
            // pending connection.
            int n = ::poll(fds, wake_read_ ? 2 : 1, -1);
            if (n < 0) {
                if (errno == EINTR) continue;
                diag("single-instance", sys_error("poll failed"));
                return;
            }
            if (wake_read_ && (fds[1].revents & POLLIN)) return;
            // Wake-ups without a connection to accept just poll again.
            if (!(fds[0].revents & POLLIN)) continue;
            // A failed accept is skipped; the connection is closed when peer goes out of scope.
            files::Fd peer(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
            if (!peer) continue;
            handle(peer.get());
        }
    }

    // The callback runs here on the listener thread, and the 'k' reply is sent only after it
    // returns, so hand-overs are taken one at a time; others wait in the listen backlog. Any
    // refusal closes without a reply, which the sender treats as unreachable. Length trace: bytes
    // 00 00 01 2C give 300.
    void handle(int fd) {
        if (!peer_is_me(fd)) {
            diag("single-instance", "refused a hand-over from another user");
            return;
        }
        set_timeouts(fd);
        unsigned char len_bytes[4];
        if (!read_exact(fd, len_bytes, 4)) return;
        std::uint32_t len = (std::uint32_t(len_bytes[0]) << 24) | (std::uint32_t(len_bytes[1]) << 16) |
                            (std::uint32_t(len_bytes[2]) << 8) | std::uint32_t(len_bytes[3]);
        if (len > kMaxMessage) {
            diag("single-instance", "refused an oversized hand-over");
            return;
        }
        std::string text(len, '\0');
        if (!read_exact(fd, text.data(), len)) return;
        auto handover = decode(text);
        if (!handover) {
            diag("single-instance", "refused a malformed hand-over");
            return;
        }
        if (callback_) callback_(std::move(*handover));
        const char ack = 'k';
        (void)write_exact(fd, &ack, 1);
    }

    files::Fd lock_;
    files::Fd listener_;
    fs::path socket_path_;
    Callback callback_;
    files::Fd wake_read_, wake_write_;
    std::thread thread_;
};

// sent ends acquire, failed ends it with an error, unreachable lets it try again.
enum class Try { sent, unreachable, failed };

// Every step (connect included: a full queue blocks it) ends by the deadline.
Try send_to_primary(const sockaddr_un& addr, const Handover& mine, Clock::time_point deadline,
                    std::string& error) {
    // The timeouts come from the time left until the shared deadline, so connect, writes and the
    // reply all end by it.
    files::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd) {
        error = sys_error("socket failed");
        return Try::failed;
    }
    set_timeouts(fd.get(), std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        // EAGAIN is what a blocked connect gives when its timeout runs out; any other failure,
        // such as no socket while the primary starts or ends, is also retried.
        error = errno == EAGAIN ? std::string("its queue of waiting starts is full") : sys_error("connect failed");
        return Try::unreachable;
    }
    // Another user's socket is not retried.
    if (!peer_is_me(fd.get())) {
        error = "The running instance belongs to another user";
        return Try::failed;
    }
    json::Json message = {{"args", mine.args}, {"cwd", mine.cwd}};
    const std::string text = json::dump(message);
    if (text.size() > kMaxMessage) {
        error = "The arguments are too long to hand over";
        return Try::failed;
    }
    // Big-endian, matching handle: 300 becomes 00 01 2C preceded by 00.
    const auto len = static_cast<std::uint32_t>(text.size());
    const unsigned char len_bytes[4] = {
        static_cast<unsigned char>(len >> 24), static_cast<unsigned char>(len >> 16),
        static_cast<unsigned char>(len >> 8), static_cast<unsigned char>(len)};
    char ack = 0;
    // A short write, no reply or a reply other than 'k' is retried until the deadline.
    if (!write_exact(fd.get(), len_bytes, 4) || !write_exact(fd.get(), text.data(), text.size()) ||
        !read_exact(fd.get(), &ack, 1) || ack != 'k') {
        error = "The running instance did not take the hand-over";
        return Try::unreachable;
    }
    return Try::sent;
}

}  // namespace

// Each byte is kept or turned into '_': "my app/x" becomes "my_app_x". An empty name, "." or ".."
// is refused since it would not name a folder of its own. XDG_RUNTIME_DIR is used only when set,
// non-empty and absolute.
Result<fs::path> runtime_folder(const std::string& identifier) {
    std::string name;
    for (char c : identifier) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '-' || c == '_';
        name.push_back(ok ? c : '_');
    }
    if (name.empty() || name == "." || name == "..") return fail("The application identifier is empty");
    fs::path folder;
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (runtime && *runtime && fs::path(runtime).is_absolute())
        folder = fs::path(runtime) / name;
    else
        folder = fs::path("/tmp") / (name + "-" + std::to_string(::getuid()));
    if (auto ok = files::ensure_private_dir(folder); !ok) return fail(ok.error());
    return folder;
}

Result<std::variant<std::unique_ptr<Guard>, HandedOver>> acquire(const fs::path& folder, Handover mine,
                                                                 Callback callback) {
    const fs::path lock_path = folder / "instance.lock";
    const fs::path socket_path = folder / "instance.sock";
    auto addr = socket_address(socket_path);
    if (!addr) return fail(addr.error());

    // O_NOFOLLOW refuses a symlink at the lock path, and fstat then requires a regular file owned
    // by this user.
    files::Fd lock(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (!lock) return fail(sys_error("Couldn't open the instance lock"));
    struct stat st {};
    if (::fstat(lock.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid())
        return fail("The instance lock is not a file of this user");

    std::string last_error = "no answer";
    // The running instance may be starting (lock held, socket not bound yet) or ending (socket gone,
    // lock about to be freed): try for a few seconds before giving up.
    const auto deadline = Clock::now() + kHandOverDeadline;
    // Each round either wins the lock and becomes primary or tries one hand-over.
    while (Clock::now() < deadline) {
        if (::flock(lock.get(), LOCK_EX | LOCK_NB) == 0) {
            ::unlink(socket_path.c_str());
            files::Fd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            if (!listener) return fail(sys_error("Couldn't make the instance socket"));
            if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
                return fail(sys_error("Couldn't bind the instance socket"));
            ::chmod(socket_path.c_str(), 0600);
            // Later starts beyond the backlog of 8 block in connect until their timeout.
            if (::listen(listener.get(), 8) != 0)
                return fail(sys_error("Couldn't listen on the instance socket"));
            return std::unique_ptr<Guard>(
                new Primary(std::move(lock), std::move(listener), socket_path, std::move(callback)));
        }
        // EWOULDBLOCK means another instance holds the lock; EINTR just tries again; anything else
        // ends acquire.
        if (errno != EWOULDBLOCK && errno != EINTR) return fail(sys_error("Couldn't take the instance lock"));
        switch (send_to_primary(*addr, mine, deadline, last_error)) {
            case Try::sent:
                return HandedOver{};
            case Try::failed:
                return fail(last_error);
            case Try::unreachable:
                break;
        }
        // Waits 50 ms between rounds; the deadline is shared, so all rounds together take about
        // five seconds.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return fail("The running instance did not answer: " + last_error);
}

// /proc/self/cmdline separates arguments with NULs: "a\0b\0" gives "a" and "b" (the trailing NUL
// adds none), "a\0\0b" keeps the empty middle one. A failed read leaves args empty, and a failed
// current_path leaves cwd empty.
Handover current_process() {
    Handover h;
    if (auto text = files::read_regular_file("/proc/self/cmdline", 1u << 20, false)) {
        std::size_t start = 0;
        while (start < text->size()) {
            auto end = text->find('\0', start);
            if (end == std::string::npos) end = text->size();
            h.args.push_back(text->substr(start, end - start));
            start = end + 1;
        }
    }
    std::error_code ec;
    h.cwd = fs::current_path(ec).string();
    return h;
}

}  // namespace zarvel::shell::single_instance
