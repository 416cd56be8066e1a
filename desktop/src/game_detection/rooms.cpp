/*
 * Serves a fixed table of seven rooms and picks among them. Request JSON is read into optional
 * fields, the game is the caller's non-blank id or else the detected one, rooms_for narrows the
 * table to that game, and match_room then filters by region, style and tags. to_json and the two
 * reply builders shape the results. The table is the only state and never changes, so the GameRoom
 * pointers handed out stay valid for the life of the program.
 */
#include "desktop/src/game_detection/rooms.hpp"

#include <array>

#include "common/record.hpp"
#include "common/text.hpp"
#include "desktop/src/game_detection/names.hpp"

namespace zarvel::game_detection {

namespace {

// Table order matters: the catalogue lists rooms in this order, and match_room keeps the later of
// two equally large rooms. With no game and no filters, minecraft-build-night wins because its
// capacity of 8 is the largest.
const std::array<GameRoom, 7> kRooms = {{
    {"test-room-detector",
     "test-game",
     "Dev room: detector test",
     "Local-only room for process and auto-match testing.",
     "local",
     "testing",
     {"local", "testing", "text-first"},
     "local",
     4,
     false},
    {"lethal-quota-crew",
     "lethal-company",
     "Quota crew",
     "Small co-op crew for quota runs and safer first contact.",
     "eu",
     "co-op",
     {"co-op", "quota", "text-first"},
     "moderated",
     4,
     false},
    {"rust-quiet-start",
     "rust",
     "Quiet start team",
     "Low-noise Rust squad for fresh wipes, farming, and early base setup.",
     "eu",
     "survival",
     {"survival", "wipe", "base"},
     "moderated",
     6,
     true},
    {"cs2-stack-check",
     "cs2",
     "Stack check",
     "Warm-up first, ranked only after everyone confirms comfort.",
     "eu",
     "ranked",
     {"ranked", "warmup", "text-first"},
     "moderated",
     5,
     false},
    {"minecraft-build-night",
     "minecraft",
     "Build night",
     "Relaxed survival server search with clear rules before joining.",
     "any",
     "casual",
     {"survival", "building", "casual"},
     "family-safe",
     8,
     false},
    {"valorant-swiftplay",
     "valorant",
     "Swiftplay warmup stack",
     "Warm up, test agents, keep chat easy.",
     "eu",
     "casual",
     {"swiftplay", "agents", "text-first"},
     "moderated",
     5,
     false},
    {"fortnite-zero-build",
     "fortnite",
     "Zero build squad",
     "Squads with simple roles and no pressure comms.",
     "any",
     "casual",
     {"squads", "zero-build", "casual"},
     "moderated",
     4,
     true},
}};

// Strings are kept verbatim, not trimmed; the field name only feeds the error text.
Result<std::optional<std::string>> optional_text(const json::Json& v, std::string_view field) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return fail("invalid type for " + std::string(field) + ", expected a string");
    return std::optional<std::string>(v.get<std::string>());
}

// An empty array gives an empty list, which every room passes, unlike null. One non-string element
// fails the whole array, and duplicate tags are kept.
Result<std::optional<std::vector<std::string>>> optional_tags(const json::Json& v) {
    if (v.is_null()) return std::optional<std::vector<std::string>>();
    if (!v.is_array()) return fail("invalid type for tags, expected a sequence");
    std::vector<std::string> tags;
    for (const auto& t : v) {
        if (!t.is_string()) return fail("invalid type in tags, expected a string");
        tags.push_back(t.get<std::string>());
    }
    return std::optional<std::vector<std::string>>(std::move(tags));
}

// A filter passes when it is absent, "any" in any case, or the room's value ignoring ASCII case.
bool filter_passes(const std::optional<std::string>& wanted, std::string_view value) {
    // No trimming is done, so " eu" fails against "eu", while "EU" passes it and "ANY" passes
    // every room.
    return !wanted || equals_ascii_nocase(*wanted, "any") || equals_ascii_nocase(*wanted, value);
}

}  // namespace

// The span views the static table itself, not a copy.
std::span<const GameRoom> room_table() {
    return kRooms;
}

// The error text names gameId whatever argument is being read.
Result<std::optional<std::string>> read_optional_text(const json::Json* value) {
    if (!value) return std::optional<std::string>();
    return optional_text(*value, "gameId");
}

Result<ZarvelRoomMatchRequest> read_room_match_request(const json::Json& value) {
    // Every key may be left out of the object; the array form holds all four (null for none).
    using record::Absent;
    // The order here fixes the array-form positions and the index the callback receives: 0 gameId,
    // 1 region, 2 style, 3 tags.
    static constexpr record::Field fields[] = {{"gameId", Absent::object_only},
                                               {"region", Absent::object_only},
                                               {"style", Absent::object_only},
                                               {"tags", Absent::object_only}};
    static constexpr record::Shape shape{"struct ZarvelRoomMatchRequest", fields};
    ZarvelRoomMatchRequest request;
    // The callback gets the index of the field in fields and its value; index 3 goes to the tag
    // reader, the rest to the text reader.
    auto read = record::read(value, shape, [&](std::size_t field, const json::Json& v) -> Status {
        if (field == 3) {
            auto t = optional_tags(v);
            if (!t) return fail(t.error());
            request.tags = std::move(*t);
            return {};
        }
        auto text = optional_text(v, fields[field].name);
        if (!text) return fail(text.error());
        (field == 0 ? request.game_id : field == 1 ? request.region : request.style) = std::move(*text);
        return {};
    });
    // On failure the partly filled request is dropped and only the message is returned.
    if (!read) return fail(read.error());
    return request;
}

std::optional<std::string> room_game(const std::optional<std::string>& requested,
                                     const std::optional<std::string>& detected) {
    // The blank test trims, but the value is returned untrimmed, so " rust" beats the detected
    // game yet matches no room, because rooms_for compares exactly. "  " with "cs2" detected gives
    // "cs2".
    if (requested && !trim_unicode(*requested).empty()) return requested;
    return detected;
}

// Pointers into kRooms come back in table order; a game id absent from the table gives an empty
// list.
std::vector<const GameRoom*> rooms_for(const std::optional<std::string>& game) {
    std::vector<const GameRoom*> rows;
    for (const GameRoom& row : kRooms)
        if (!game || row.game_id == *game) rows.push_back(&row);
    return rows;
}

RoomMatch match_room(const ZarvelRoomMatchRequest& request, const std::optional<std::string>& detected) {
    const std::optional<std::string> game = room_game(request.game_id, detected);
    std::vector<std::string> tags;
    // Requested tags are lower-cased once, before the room loop.
    if (request.tags)
        for (const auto& t : *request.tags) tags.push_back(ascii_lower(t));

    const GameRoom* best = nullptr;
    for (const GameRoom* room : rooms_for(game)) {
        if (!filter_passes(request.region, room->region) || !filter_passes(request.style, room->style))
            continue;
        // A room passes only if each requested tag equals one of its tags ignoring ASCII case;
        // with no tags it always passes.
        bool all_tags = true;
        for (const auto& t : tags) {
            bool found = false;
            for (std::string_view rt : room->tags)
                if (equals_ascii_nocase(t, rt)) {
                    found = true;
                    break;
                }
            if (!found) {
                all_tags = false;
                break;
            }
        }
        if (!all_tags) continue;
        // The >= lets a later room of equal capacity win. Tag "text-first" with no game admits
        // rooms of capacity 4, 4, 5 and 5, and the later 5, valorant-swiftplay, is returned.
        if (!best || room->capacity >= best->capacity) best = room;
    }
    if (best) return {best, kReasonMatched};
    // NoGame only appears when there is no game and no room passed. With no game every room is
    // searched, so a match still reports kReasonMatched.
    return {nullptr, game ? kReasonNoMatch : kReasonNoGame};
}

// onlineCount is always 0 here. Tags are copied in table order.
json::Json to_json(const GameRoom& room) {
    json::Json tags = json::Json::array();
    for (std::string_view t : room.tags) tags.push_back(std::string(t));
    json::Json j;
    j["id"] = std::string(room.id);
    j["gameId"] = std::string(room.game_id);
    j["title"] = std::string(room.title);
    j["subtitle"] = std::string(room.subtitle);
    j["region"] = std::string(room.region);
    j["style"] = std::string(room.style);
    j["tags"] = std::move(tags);
    j["capacity"] = room.capacity;
    j["onlineCount"] = 0;
    j["voiceFirst"] = room.voice_first;
    j["safetyLevel"] = std::string(room.safety_level);
    return j;
}

// Uses the same game choice as matching, while detectedGameId still reports the detected id even
// when the caller's game overrides it.
json::Json room_catalog_reply(const std::optional<std::string>& game_id,
                                          const std::optional<std::string>& detected) {
    json::Json rooms = json::Json::array();
    for (const GameRoom* room : rooms_for(room_game(game_id, detected))) rooms.push_back(to_json(*room));
    json::Json j;
    j["detectedGameId"] = detected ? json::Json(*detected) : json::Json(nullptr);
    j["rooms"] = std::move(rooms);
    return j;
}

json::Json match_room_reply(const ZarvelRoomMatchRequest& request,
                                        const std::optional<std::string>& detected) {
    // room is null when nothing matched; reason then tells no game from no match.
    const RoomMatch m = match_room(request, detected);
    json::Json j;
    j["detectedGameId"] = detected ? json::Json(*detected) : json::Json(nullptr);
    j["room"] = m.room ? to_json(*m.room) : json::Json(nullptr);
    j["reason"] = std::string(m.reason);
    return j;
}

}  // namespace zarvel::game_detection
