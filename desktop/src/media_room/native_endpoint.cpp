/*
 * Adapts a launched media_room_process NativeRoom to the RoomEndpoint interface. send forwards
 * each command to the process, and destroying the endpoint runs the process's stop sequence.
 * cancel_handle gives out a separate JobKill over the room's job, so the watchdog can end the
 * processes without going through the endpoint or its lock.
 */
#include "desktop/src/media_room/native_endpoint.hpp"

namespace zarvel::media_room {

namespace {

namespace process = media_room_process;

class JobKill final : public RoomKill {
public:
    explicit JobKill(platform::Job job) : job_(std::move(job)) {}
    void terminate() override { job_.terminate(); }

private:
    platform::Job job_;  // the watchdog's own handle; releasing it leaves the room's job alone
};

class NativeEndpoint final : public RoomEndpoint {
public:
    explicit NativeEndpoint(process::NativeRoom room) : room_(std::move(room)) {}
    // Releasing the unique_ptr, as close_native_room does while it holds the state lock, runs this
    // stop before the release returns.
    ~NativeEndpoint() override { process::stop_room_process(room_); }

    Result<Json> send(const Json& command) override { return process::send_room_command(room_, command); }

    Result<std::unique_ptr<RoomKill>> cancel_handle() override {
        auto job = process::native_room_cancel_handle(room_);
        if (!job) return fail(job.error());
        // The explicit unique_ptr<RoomKill> turns the JobKill pointer into the base type that the
        // Result holds.
        return std::unique_ptr<RoomKill>(std::make_unique<JobKill>(std::move(*job)));
    }

    int pid() const override { return room_.pid(); }

private:
    process::NativeRoom room_;
};

}  // namespace

Result<std::unique_ptr<RoomEndpoint>> launch_native_endpoint(process::RoomProcessOptions options) {
    auto room = process::launch_native_room(std::move(options));
    // A launch failure passes on the launcher's error text unchanged, and no endpoint is created.
    if (!room) return fail(room.error());
    return std::unique_ptr<RoomEndpoint>(std::make_unique<NativeEndpoint>(std::move(*room)));
}

}  // namespace zarvel::media_room
