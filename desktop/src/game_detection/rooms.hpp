#pragma once
// The built-in room table, the room list of a game and the choice of the best room for a game
// under region, style and tag filters.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.hpp"

#include "common/result.hpp"

namespace zarvel::game_detection {

struct GameRoom {
    std::string_view id;
    std::string_view game_id;
    std::string_view title;
    std::string_view subtitle;
    std::string_view region;
    std::string_view style;
    std::vector<std::string_view> tags;
    std::string_view safety_level;
    std::uint8_t capacity = 0;
    bool voice_first = false;
};

// The seven rooms, in table order.
std::span<const GameRoom> room_table();

struct ZarvelRoomMatchRequest {
    std::optional<std::string> game_id;
    std::optional<std::string> region;
    std::optional<std::string> style;
    std::optional<std::vector<std::string>> tags;
};

// An object with the optional keys gameId, region, style (text) and tags (array of text), null
// counting as absent and other keys ignored, or an array of exactly those four values in order.
Result<ZarvelRoomMatchRequest> read_room_match_request(const json::Json& value);
// An optional text argument: absent and null give none; anything but text is refused.
Result<std::optional<std::string>> read_optional_text(const json::Json* value);

inline constexpr std::string_view kReasonMatched =
    "Matched the best available room for the current game and filters.";
inline constexpr std::string_view kReasonNoMatch = "No open room matched the selected filters yet.";
inline constexpr std::string_view kReasonNoGame =
    "No running game was detected. Pick a game manually or start one.";

// The caller's game when it holds more than white space (kept as given), else the detected one.
std::optional<std::string> room_game(const std::optional<std::string>& requested,
                                     const std::optional<std::string>& detected);
// The rows of the game (exact comparison), or every row when there is no game.
std::vector<const GameRoom*> rooms_for(const std::optional<std::string>& game);

struct RoomMatch {
    const GameRoom* room = nullptr;
    std::string_view reason;
};
RoomMatch match_room(const ZarvelRoomMatchRequest& request, const std::optional<std::string>& detected);

json::Json to_json(const GameRoom& room);
// {detectedGameId, rooms}
json::Json room_catalog_reply(const std::optional<std::string>& game_id,
                                          const std::optional<std::string>& detected);
// {detectedGameId, room, reason}
json::Json match_room_reply(const ZarvelRoomMatchRequest& request,
                                        const std::optional<std::string>& detected);

}  // namespace zarvel::game_detection
