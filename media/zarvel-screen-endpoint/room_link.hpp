#pragma once
// The endpoint's websocket to the media service (ws:// or wss://). Messages are JSON objects with a
// `type`; a request carries `req` and is answered by {"type":"ack","req"} or {"type":"error","req",
// "message"}; the service pushes {"type":"room","room"} whenever the room changes.
#include <chrono>
#include <memory>
#include <string>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::endpoint {

using Json = json::Json;

class RoomLink {
public:
    // Opens the socket and sends the join request; returns once the service accepted it.
    static Result<std::unique_ptr<RoomLink>> open(const std::string& url, Json join,
                                                  std::chrono::milliseconds timeout);
    ~RoomLink();
    RoomLink(const RoomLink&) = delete;
    RoomLink& operator=(const RoomLink&) = delete;

    // Sends a request and waits for its answer (the ack's members).
    Result<Json> request(Json message, std::chrono::milliseconds timeout);
    // The room as the service last described it (null before the first description).
    Json room() const;
    bool connected() const;
    void close();

    struct Impl;

private:
    explicit RoomLink(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
    std::shared_ptr<Impl> impl_;
};

}  // namespace zarvel::endpoint
