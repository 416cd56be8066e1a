/*
 * Tests room matching and the catalog and match replies. request parses JSON text into a match
 * request, either an object or a four-element positional array. The table drives match_room with
 * an optional detected game id and checks both the chosen room and the reason. Further tests cover
 * the request reader's refusals and the key order of the replies. They also check that the current
 * game is looked up only when a session is stored.
 */
#include "desktop/src/game_detection/rooms.hpp"

#include <gtest/gtest.h>

#include "desktop/src/game_detection/current_game.hpp"

namespace zarvel::game_detection {
namespace {

using Json = ::zarvel::json::Json;

// A refused request fails the test but returns a default request, so the table loop keeps running.
ZarvelRoomMatchRequest request(const char* text) {
    auto r = read_room_match_request(Json::parse(text));
    EXPECT_TRUE(r) << text;
    return r.value_or(ZarvelRoomMatchRequest{});
}

// Game ids are compared exactly: " cs2 " and "CS2" find nothing, while a blank id counts as none.
// Every requested tag must be present. A detected "rust" fills in only when the request names no
// game, as the explicit "fortnite" shows.
TEST(RoomMatch, Table) {
    struct Case {
        const char* request;
        std::optional<std::string> detected;
        const char* room;  // nullptr: none
        std::string_view reason;
    } cases[] = {
        {"{}", {}, "minecraft-build-night", kReasonMatched},
        {R"({"gameId":"   "})", {}, "minecraft-build-night", kReasonMatched},
        {R"({"gameId":" cs2 "})", {}, nullptr, kReasonNoMatch},
        {R"({"gameId":"CS2"})", {}, nullptr, kReasonNoMatch},
        {R"({"gameId":"cs2","region":"EU","style":"RANKED"})", {}, "cs2-stack-check", kReasonMatched},
        {R"({"gameId":"cs2","tags":["Text-First"]})", {}, "cs2-stack-check", kReasonMatched},
        {R"({"gameId":"cs2","tags":["text-first","quota"]})", {}, nullptr, kReasonNoMatch},
        {R"({"gameId":"minecraft","region":"eu"})", {}, nullptr, kReasonNoMatch},
        {R"({"gameId":"minecraft","region":"AnY"})", {}, "minecraft-build-night", kReasonMatched},
        {R"({"region":""})", {}, nullptr, kReasonNoGame},
        {R"({"style":"casual"})", {}, "minecraft-build-night", kReasonMatched},
        {R"({"tags":["text-first"]})", {}, "valorant-swiftplay", kReasonMatched},
        {R"({"region":"eu","tags":["co-op"]})", {}, "lethal-quota-crew", kReasonMatched},
        {R"({"gameId":null,"region":null,"style":null,"tags":null})", "rust", "rust-quiet-start",
         kReasonMatched},
        {R"({"region":"us"})", "rust", nullptr, kReasonNoMatch},
        {R"({"gameId":"fortnite"})", "rust", "fortnite-zero-build", kReasonMatched},
        {R"({"gameId":"escape-the-backrooms"})", {}, nullptr, kReasonNoMatch},
        {R"(["test-game", "local", null, ["LOCAL"]])", {}, "test-room-detector", kReasonMatched},
    };
    for (const auto& c : cases) {
        const RoomMatch m = match_room(request(c.request), c.detected);
        // Room ids are compared, with "none" standing for no room on both sides.
        EXPECT_EQ(m.room ? std::string(m.room->id) : std::string("none"), c.room ? c.room : "none")
            << c.request;
        EXPECT_EQ(m.reason, c.reason) << c.request;
    }
}

// Wrong value types, arrays of three or five elements and a bare string are refused. Unknown keys
// such as "other" are ignored.
TEST(RoomMatch, RequestReader) {
    for (const char* bad : {R"({"gameId":5})", R"({"tags":"x"})", R"({"tags":[1]})", R"({"region":true})",
                            R"(["a", null, null])", R"(["a", null, null, null, null])", R"("text")"})
        EXPECT_FALSE(read_room_match_request(Json::parse(bad))) << bad;
    const auto r = read_room_match_request(Json::parse(R"({"gameId":"g","other":[1,2],"tags":[]})"));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->game_id, "g");
    EXPECT_EQ(r->tags, std::vector<std::string>{});
    // A missing pointer or a JSON null reads as a successful, empty optional. A number is a
    // failure.
    EXPECT_FALSE(read_optional_text(nullptr).value());
    const Json null_json;
    EXPECT_FALSE(read_optional_text(&null_json).value());
    const Json number = 3;
    EXPECT_FALSE(read_optional_text(&number));
}

TEST(RoomCatalog, RepliesInKeyOrder) {
    const auto all = room_catalog_reply(std::nullopt, std::nullopt);
    EXPECT_TRUE(all["detectedGameId"].is_null());
    ASSERT_EQ(all["rooms"].size(), 7u);
    EXPECT_EQ(
        all["rooms"][0].dump(),
        R"({"id":"test-room-detector","gameId":"test-game","title":"Dev room: detector test",)"
        R"("subtitle":"Local-only room for process and auto-match testing.","region":"local","style":"testing",)"
        R"("tags":["local","testing","text-first"],"capacity":4,"onlineCount":0,"voiceFirst":false,"safetyLevel":"local"})");
    // The catalog always reports onlineCount 0 for every room.
    for (const auto& room : all["rooms"]) EXPECT_EQ(room["onlineCount"], 0);

    // The argument chooses the rooms; detectedGameId stays the detected id.
    const auto cs2 = room_catalog_reply(std::string("cs2"), std::string("rust"));
    EXPECT_EQ(cs2["detectedGameId"], "rust");
    ASSERT_EQ(cs2["rooms"].size(), 1u);
    EXPECT_EQ(cs2["rooms"][0]["id"], "cs2-stack-check");
    EXPECT_EQ(room_catalog_reply(std::string(" "), std::string("rust"))["rooms"][0]["id"],
              "rust-quiet-start");

    // With no match, room and detectedGameId are both null and the no-match reason is given.
    const auto none = match_room_reply(request(R"({"gameId":"nope"})"), std::nullopt);
    EXPECT_EQ(
        none.dump(),
        R"({"detectedGameId":null,"room":null,"reason":"No open room matched the selected filters yet."})");
}

TEST(CurrentGame, OnlyForAStoredSession) {
    int lookups = 0;
    bool stored = false;
    const RunningGameProbe running = [&] {
        ++lookups;
        return std::optional<std::string>("rust");
    };
    const SessionStoredProbe session = [&] { return stored; };
    // Without a stored session, the running-game probe is never called. An empty running probe
    // gives no game even when a session is stored.
    EXPECT_EQ(current_game_id(session, running), std::nullopt);
    EXPECT_EQ(lookups, 0);
    stored = true;
    EXPECT_EQ(current_game_id(session, running), "rust");
    EXPECT_EQ(lookups, 1);
    EXPECT_EQ(current_game_id(session, {}), std::nullopt);
}

}  // namespace
}  // namespace zarvel::game_detection
