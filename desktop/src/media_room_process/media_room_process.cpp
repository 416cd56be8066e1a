#include "desktop/src/media_room_process/media_room_process.hpp"

#include <sodium.h>

#include <array>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/json.hpp"
#include "common/text.hpp"

namespace zarvel::media_room_process {

namespace {

constexpr std::size_t kReasonLimit = 256;

void wipe(std::string& s) {
    s.resize(s.capacity());
    sodium_memzero(s.data(), s.size());
    s.clear();
}

// One reply or the reader's final error text.
using Item = std::variant<Json, std::string>;

// The reply channel: capacity one. The reader blocks while an item waits; either side can close it.
class Channel {
public:
    // False when the receiver is gone.
    bool send(Item item) {
        std::unique_lock l(mutex_);
        changed_.wait(l, [&] { return !slot_ || receiver_closed_; });
        if (receiver_closed_) return false;
        slot_ = std::move(item);
        changed_.notify_all();
        return true;
    }
    void close_sender() {
        std::lock_guard l(mutex_);
        sender_closed_ = true;
        changed_.notify_all();
    }
    void close_receiver() {
        std::lock_guard l(mutex_);
        receiver_closed_ = true;
        slot_.reset();
        changed_.notify_all();
    }
    // An item, or none when the deadline passed or the sender ended with nothing queued.
    std::optional<Item> receive_until(std::chrono::steady_clock::time_point deadline) {
        std::unique_lock l(mutex_);
        changed_.wait_until(l, deadline, [&] { return slot_.has_value() || sender_closed_; });
        if (!slot_) return std::nullopt;
        Item item = std::move(*slot_);
        slot_.reset();
        changed_.notify_all();
        return item;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Item> slot_;
    bool sender_closed_ = false;
    bool receiver_closed_ = false;
};

// Turns the endpoint's output into replies until the output ends, a frame is bad, the receiver is gone
// or the stop cancels the read.
void room_process_reader(files::Fd output, std::shared_ptr<Channel> channel,
                         std::shared_ptr<platform::ReadCancel> cancel) {
    const ReadExact read = [&](std::span<std::uint8_t> into) {
        return platform::pipe_read_exact(output.get(), into, cancel.get()).status;
    };
    for (;;) {
        auto item = read_reply_frame(read);
        if (!item) break;
        const bool last = std::holds_alternative<std::string>(*item);
        if (!channel->send(std::move(*item)) || last) break;
    }
    channel->close_sender();
}

std::vector<std::string> filtered_environment() {
    std::vector<std::string> env;
    for (auto& [name, value] : platform::current_environment())
        if (room_env_allowed(name)) env.push_back(name + "=" + value);
    return env;
}

}  // namespace

struct NativeRoom::State {
    RoomProcessOptions options;
    platform::Job job;
    platform::Pid pid = -1;
    files::Fd input;
    std::shared_ptr<Channel> replies;
    std::shared_ptr<platform::ReadCancel> cancel;
    std::thread reader;
    std::uint64_t next_sequence = 0;
    media_runtime::RuntimeDir runtime;  // released last
};

NativeRoom::NativeRoom() = default;
NativeRoom::NativeRoom(NativeRoom&&) noexcept = default;
NativeRoom& NativeRoom::operator=(NativeRoom&& o) noexcept {
    if (this != &o) {
        stop_room_process(*this);
        state_ = std::move(o.state_);
    }
    return *this;
}
NativeRoom::~NativeRoom() {
    stop_room_process(*this);
}

platform::Pid NativeRoom::pid() const {
    return state_ ? state_->pid : -1;
}
std::uint64_t NativeRoom::next_sequence() const {
    return state_ ? state_->next_sequence : 0;
}

bool room_env_allowed(std::string_view name) {
    // The Windows names, and their counterparts here: the temporary folder, the home and data folders,
    // and what reaches the user's session (display, sound server). Never PATH or a loader variable.
    static constexpr std::array<std::string_view, 16> allowed = {
        "tmp",         "temp",          "windir",          "appdata",         "systemroot",
        "systemdrive", "userprofile",   "programdata",     "localappdata",    "tmpdir",
        "home",        "xdg_data_home", "xdg_config_home", "xdg_runtime_dir", "display",
        "xauthority"};
    std::string lower;
    for (std::size_t i = 0; i < name.size();) {
        char32_t c = decode_utf8(name, i);
        if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
        append_utf8(lower, c);
    }
    for (auto a : allowed)
        if (lower == a) return true;
    return false;
}

Result<NativeRoom> launch_native_room(RoomProcessOptions options) {
    auto job = platform::Job::create();
    if (!job) return fail("Native room process containment unavailable");
    // The endpoint and everything it starts stay inside the job, at most 16 of them, and end with it.
    if (!job->limit_processes(kMaxRoomProcesses, options.job_fence)) return fail("Native room job limits");
    auto runtime = options.runtime ? options.runtime() : media_runtime::ensure_native_runtime();
    if (!runtime) return std::unexpected(runtime.error());

    auto input = platform::make_pipe();
    auto output = platform::make_pipe();
    auto cancel = platform::ReadCancel::create();
    if (!input || !output || !cancel) return fail("Build the Windows native media endpoints first");
    if (!runtime->check_unchanged(media_runtime::Program::screen_endpoint))
        return fail("Native runtime image is missing or being modified");

    platform::SpawnOptions spawn;
    spawn.program_fd = runtime->program_fd(media_runtime::Program::screen_endpoint);
    spawn.arg0 = std::string(media_runtime::kProgramNames[0]);
    spawn.environment = filtered_environment();
    spawn.stdin_fd = input->read.get();
    spawn.stdout_fd = output->write.get();
    spawn.end_with_parent = true;
    auto pid = job->spawn(spawn);
    if (!pid) return fail("Build the Windows native media endpoints first");
    // The child holds its own ends now.
    input->read = files::Fd();
    output->write = files::Fd();

    NativeRoom room;
    room.state_ = std::make_unique<NativeRoom::State>();
    auto& s = *room.state_;
    s.options = std::move(options);
    s.job = std::move(*job);
    s.pid = *pid;
    s.input = std::move(input->write);
    s.replies = std::make_shared<Channel>();
    s.cancel = std::make_shared<platform::ReadCancel>(std::move(*cancel));
    s.runtime = std::move(*runtime);
    try {
        s.reader = std::thread(room_process_reader, std::move(output->read), s.replies, s.cancel);
    } catch (const std::system_error&) {
        // Without a reader no reply can arrive: end the endpoint now (the record's release does it).
        return fail("Native room output");
    }
    return room;
}

Result<Json> send_room_command(NativeRoom& room, const Json& command) {
    if (!room.state_) return fail("Native room closed");
    auto& s = *room.state_;
    const std::uint64_t n = s.next_sequence++;

    std::string text;
    try {
        text =
            Json{{"command", command}, {"sequence", n}}.dump(-1, ' ', false, Json::error_handler_t::strict);
    } catch (const std::exception&) {
        wipe(text);
        return fail("Native room command");
    }
    struct Wipe {
        std::string& t;
        ~Wipe() { wipe(t); }
    } wipe_text{text};
    if (text.size() > kMaxFrameBytes) return fail("Native room command bound");
    if (!s.input) return fail("Native room closed");

    const auto len = static_cast<std::uint32_t>(text.size());
    const std::array<std::uint8_t, 4> head = {
        static_cast<std::uint8_t>(len >> 24), static_cast<std::uint8_t>(len >> 16),
        static_cast<std::uint8_t>(len >> 8), static_cast<std::uint8_t>(len)};
    if (!platform::pipe_write_all(s.input.get(), head) ||
        !platform::pipe_write_all(s.input.get(),
                                  std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size())))
        return fail("Native room pipe closed");

    const auto deadline = std::chrono::steady_clock::now() + s.options.reply_deadline;
    for (;;) {
        auto item = s.replies->receive_until(deadline);
        if (!item) return fail("Native room response deadline");
        if (auto* error = std::get_if<std::string>(&*item)) return fail(*error);
        Json& reply = std::get<Json>(*item);
        const Json* seq_member = json::member(reply, "sequence");
        const auto seq = seq_member ? json::as_u64(*seq_member) : std::nullopt;
        // A late reply to an earlier command (its caller already gave up) is dropped, not taken as ours.
        if (seq && *seq < n) continue;
        if (!seq || *seq != n) return fail("Native room sequence mismatch");
        const Json* ok = json::member(reply, "ok");
        if (ok && ok->is_boolean() && ok->get<bool>()) {
            const Json* value = json::member(reply, "value");
            return value ? *value : Json(nullptr);
        }
        const Json* reason = json::member(reply, "reason");
        if (reason && reason->is_string())
            return fail(cut_code_points(reason->get<std::string>(), kReasonLimit));
        return fail("Native room command rejected");
    }
}

Result<platform::Job> native_room_cancel_handle(NativeRoom& room) {
    if (!room.state_ || !room.state_->job) return fail("Native room cancellation handle");
    return room.state_->job.duplicate();
}

void stop_room_process(NativeRoom& room) {
    if (!room.state_) return;
    auto& s = *room.state_;
    // 1. End of input: the endpoint is expected to exit.
    s.input = files::Fd();
    // 2. Up to the grace period for it to do so.
    const auto deadline = std::chrono::steady_clock::now() + s.options.stop_grace;
    while (!s.job.has_exited(s.pid) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(s.options.stop_poll);
    // 3. The whole job is ended before the reader is joined: no process it started can keep the output
    //    pipe open, and the cancel ends a read that some escaped process still feeds.
    s.job.close();
    s.cancel->raise();
    s.replies->close_receiver();
    if (s.reader.joinable()) s.reader.join();
    // 4. The rest, the runtime folder's handles last.
    s.replies.reset();
    s.cancel.reset();
    s.job = platform::Job();
    s.runtime = media_runtime::RuntimeDir();
    room.state_.reset();
}

}  // namespace zarvel::media_room_process
