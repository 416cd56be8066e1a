#pragma once
// What the media room takes from its neighbours: the signed-in account, the device proof, the Core
// client, the endpoint launcher, timings and the clock. The built-in set uses the real ones; tests
// replace pieces (a scaled period, a fake clock, a scripted endpoint).
#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::media_room {

using Json = json::Json;
class RoomEndpoint;

struct RoomTimings {
    std::chrono::milliseconds renew_period{45'000};
    std::chrono::milliseconds watchdog_period{250};
    std::chrono::milliseconds life_limit{43'260'000};  // 12 hours and 1 minute
    std::chrono::milliseconds admission_timeout{8'000};
};

// The stored session as the room needs it.
struct RoomSession {
    std::string user_id;
    std::optional<std::string> session_token;
};

// One admission POST.
struct AdmissionPost {
    std::string url;  // origin, path and query
    std::string token;
    std::optional<std::string> proof;  // the x-zarvel-proof value, when a device key is available
    std::string body;                  // JSON
    std::chrono::milliseconds timeout;
};

struct RoomServices {
    std::function<std::uint64_t()> session_generation;
    std::function<Result<std::optional<RoomSession>>()> load_session;
    // The proof over an upper-case method and a path without query; nothing without a device key.
    std::function<std::optional<std::string>(std::string_view method, std::string_view path)> proof;
    // The Core origin joined with a route after the route checks (or the check's error text).
    std::function<Result<std::string>(std::string_view route)> core_url;
    // Sends the POST and reads the reply: a 2xx body as JSON, else the client's error text; a request
    // that gets no reply fails with "Native media admission request failed".
    std::function<Result<Json>(const AdmissionPost&)> post_admission;
    std::function<Result<std::unique_ptr<RoomEndpoint>>()> launch_endpoint;
    std::function<std::chrono::steady_clock::time_point()> now;
    // The trusted authority list as built in: comma-separated keys of 64 hex digits.
    std::string authorities;
    RoomTimings timings;
    std::uint32_t own_process_id = 0;
};

// The process-wide set, the built-in one unless a test replaced it.
RoomServices& room_services();
// The built-in set: the account, proof and client of the backend client, the endpoint program from
// the media runtime folder, the steady clock.
RoomServices default_room_services();

// The trusted authority keys: each entry trimmed, exactly 64 hex digits, at most four.
std::vector<std::array<std::uint8_t, 32>> parse_authorities(std::string_view list);

}  // namespace zarvel::media_room
