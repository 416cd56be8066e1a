#pragma once
// The screen endpoint's room: what the desktop's commands ask of it and the state they change.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"
#include "media/zarvel-screen-endpoint/room_link.hpp"

namespace zarvel::endpoint {

class Endpoint {
public:
    // One command object (with `op`) to its reply value or rejection reason.
    Result<Json> handle(const Json& command);
    void shut_down();

private:
    Result<Json> init(const Json& c);
    Result<Json> room_connect(const Json& c);
    Result<Json> room_renew(const Json& c);
    Result<Json> status();
    Result<Json> room_verify(const Json& c);
    Result<Json> subscribe(const Json& c);
    Result<Json> room_message(const Json& c);
    Result<Json> room_messages(const Json& c);
    Result<Json> publish(const Json& c);
    Result<Json> camera_publish(const Json& c);
    Result<Json> voice_control(const Json& c);
    // Tells the service what this device publishes; the service's answer updates the room.
    Status announce();
    Json room_view() const;
    Json voice_view() const;
    std::string fingerprint() const;

    Json identity_ = nullptr;  // the device identity as 16 bytes
    std::vector<std::uint8_t> public_key_;
    std::unique_ptr<RoomLink> link_;
    Json room_id_ = nullptr, user_id_ = nullptr;
    std::string ticket_;
    Json vouch_ = nullptr;
    std::uint64_t renewals_ = 0;
    Json share_ = nullptr;   // own screen publication
    Json camera_ = nullptr;  // own camera publication
    bool share_audio_ = false;
    Json subscriptions_ = Json::array();
    Json watched_cameras_ = Json::array();
    bool watch_audio_ = false;
    std::int64_t share_volume_ = 100;
    bool voice_joined_ = false;
    Json voice_options_ = nullptr;
    bool muted_ = false, deafened_ = false;
    Json volumes_ = Json::object();
    Json selected_devices_ = {{"input", nullptr}, {"output", nullptr}};
};

}  // namespace zarvel::endpoint
