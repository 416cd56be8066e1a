#pragma once
// The room endpoint program in a job of its own, driven over its standard streams.
//
// Each command is a frame of a 4-byte big-endian length (1 to 524,288) and the compact JSON text of
// {"command": <object with "op">, "sequence": n}; each reply is such a frame holding one JSON value
// {"sequence", "ok", "value", "reason"}. Every call below runs with the caller's room state lock held,
// so at most one command is in flight per endpoint.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "common/json.hpp"

#include "common/result.hpp"
#include "desktop/src/media_room_process/room_frame.hpp"
#include "desktop/src/media_runtime/media_runtime.hpp"
#include "platform/process.hpp"

namespace zarvel::media_room_process {

using Json = json::Json;

// At most this many processes live in a room's job, the endpoint included.
inline constexpr std::size_t kMaxRoomProcesses = 16;

struct RoomProcessOptions {
    // How long a command waits for its reply once its frame is written.
    std::chrono::milliseconds reply_deadline{12000};
    // How long the stop waits for the endpoint to end by itself after its input was closed.
    std::chrono::milliseconds stop_grace{3000};
    std::chrono::milliseconds stop_poll{10};
    // How the job's process limit is held (tests pick one; the program takes what the machine allows).
    platform::JobFence job_fence = platform::JobFence::automatic;
    // Where the endpoint comes from; empty means the verified media runtime folder.
    std::function<Result<media_runtime::RuntimeDir>()> runtime;
};

// One running endpoint process and everything that belongs to it. Releasing it runs the stop sequence.
class NativeRoom {
public:
    NativeRoom();
    NativeRoom(NativeRoom&&) noexcept;
    NativeRoom& operator=(NativeRoom&&) noexcept;
    NativeRoom(const NativeRoom&) = delete;
    NativeRoom& operator=(const NativeRoom&) = delete;
    ~NativeRoom();

    explicit operator bool() const { return state_ != nullptr; }
    // The endpoint's process id (it also names the job's process group).
    platform::Pid pid() const;
    // The number the next command will carry.
    std::uint64_t next_sequence() const;

    struct State;

private:
    friend Result<NativeRoom> launch_native_room(RoomProcessOptions);
    friend Result<Json> send_room_command(NativeRoom&, const Json&);
    friend Result<platform::Job> native_room_cancel_handle(NativeRoom&);
    friend void stop_room_process(NativeRoom&);
    std::unique_ptr<State> state_;
};

// Starts the endpoint from the verified runtime folder in a new job, with the filtered environment,
// piped standard input and output and standard error on the null device.
Result<NativeRoom> launch_native_room(RoomProcessOptions options = {});

// Sends one command and waits for its reply's value (null when absent) or the error text.
Result<Json> send_room_command(NativeRoom& room, const Json& command);

// A second handle to the room's job: its terminate() ends the endpoint and every process it started.
Result<platform::Job> native_room_cancel_handle(NativeRoom& room);

// The stop sequence: input closed, up to the stop grace to end by itself, then the whole job is killed,
// the reader ended and every handle released (the runtime folder's last). Runs at release too.
void stop_room_process(NativeRoom& room);

// Whether a variable of this process's environment is passed on to the endpoint.
bool room_env_allowed(std::string_view name);


}  // namespace zarvel::media_room_process
