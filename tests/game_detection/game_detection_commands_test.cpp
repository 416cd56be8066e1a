// The room and detectables rows through the command layer: argument reading, replies, and the
// store left alone by a refused list.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <variant>

#include <gtest/gtest.h>

#include "desktop/src/game_detection/detectables.hpp"
#include "desktop/src/commands/dispatcher.hpp"
#include "tests/game_detection/temp_tree.hpp"

namespace zarvel::commands {
// Declared here so the registry below can be built by binding only the game-detection commands.
void bind_game_detection_commands(Binder& b);
}

namespace zarvel::game_detection {
namespace {

using Json = ::zarvel::json::Json;

// Filled by the responder: done is set for any reply, ok only for a Json reply, and error only for
// an InvokeError. If the 30-second wait runs out, done and ok both stay false.
struct Answer {
    bool done = false;
    bool ok = false;
    Json value;
    std::string error;
};

// Dispatches one call and waits for its answer (a bound so that a lost answer fails).
Answer call(const commands::Registry& registry, const std::string& command, Json args) {
    struct State {
        std::mutex m;
        std::condition_variable cv;
        Answer a;
    };
    // Shared ownership keeps the state alive for the responder even when a reply arrives after
    // call has timed out and returned.
    auto state = std::make_shared<State>();
    shell::InvokeCall c;
    c.window = "main";
    c.command = command;
    c.payload = std::move(args);
    c.responder = shell::InvokeResponder([state](shell::InvokeReply reply) {
        std::lock_guard lock(state->m);
        // The reply is a variant. Any alternative other than Json or InvokeError still marks the
        // call done, but leaves ok false and error empty.
        if (auto* v = std::get_if<Json>(&reply)) {
            state->a.ok = true;
            state->a.value = *v;
        } else if (auto* e = std::get_if<shell::InvokeError>(&reply)) {
            state->a.error = e->message;
        }
        state->a.done = true;
        // Notifies while still holding the lock, so the waiter can only see done after value or
        // error has been written.
        state->cv.notify_all();
    });
    // A false return fails the test, but the wait below still runs until the 30-second bound.
    EXPECT_TRUE(commands::dispatch_command(registry, c)) << command;
    std::unique_lock lock(state->m);
    // The predicate covers a reply that arrived before the wait began, as well as spurious
    // wakeups.
    state->cv.wait_for(lock, std::chrono::seconds(30), [&] { return state->a.done; });
    return state->a;
}

class CommandsTest : public ::testing::Test {
protected:
    // Members are built in declaration order, so this tree exists before the registry binds its
    // commands.
    testing::TempTree tree;  // no session file: nobody is signed in
    commands::Registry registry{commands::bind_game_detection_commands, false};
};

// With no arguments, all 7 rooms are listed. A string gameId narrows the list to that game's
// rooms. A non-string gameId is refused, and the error must quote the field name.
TEST_F(CommandsTest, RoomCatalog) {
    auto a = call(registry, "zarvel_room_catalog", Json::object());
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(a.value["detectedGameId"].is_null());
    EXPECT_EQ(a.value["rooms"].size(), 7u);

    a = call(registry, "zarvel_room_catalog", {{"gameId", "rust"}});
    ASSERT_TRUE(a.ok) << a.error;
    ASSERT_EQ(a.value["rooms"].size(), 1u);
    EXPECT_EQ(a.value["rooms"][0]["id"], "rust-quiet-start");

    a = call(registry, "zarvel_room_catalog", {{"gameId", 5}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("\"gameId\""), std::string::npos) << a.error;
}

TEST_F(CommandsTest, MatchRoom) {
    // An empty request matches the default room and gives the general success reason.
    auto a = call(registry, "zarvel_match_room", {{"request", Json::object()}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["room"]["id"], "minecraft-build-night");
    EXPECT_EQ(a.value["reason"], "Matched the best available room for the current game and filters.");

    // This is the positional form: game id, two nulls for the unset filters, then tags. The
    // upper-case tag still matches, because tags are compared without case.
    a = call(registry, "zarvel_match_room",
             {{"request", Json::array({"cs2", nullptr, nullptr, {"TEXT-FIRST"}})}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value["room"]["id"], "cs2-stack-check");

    // Three refused shapes: a one-element array, tags given as a string, and a bare string. Each
    // error must name the command.
    for (const Json& bad : {Json::array({"cs2"}), Json{{"tags", "x"}}, Json("rust")}) {
        a = call(registry, "zarvel_match_room", {{"request", bad}});
        EXPECT_FALSE(a.ok) << bad;
        EXPECT_NE(a.error.find("zarvel_match_room"), std::string::npos) << a.error;
    }
}

// Both element forms are accepted, an object with id and exeNames or a two-element array. The id "
// g " is trimmed to "g", and "C:\G\G.EXE" is reduced to its lower-cased base name "g.exe". The
// store then maps each exe name to its id.
TEST_F(CommandsTest, SetDetectables) {
    auto a =
        call(registry, "activity_set_detectables",
             {{"list",
               Json::array({{{"id", " g "}, {"exeNames", {"C:\\G\\G.EXE"}}}, Json::array({"h", {"h"}})})}});
    ASSERT_TRUE(a.ok) << a.error;
    // A successful set replies with null.
    EXPECT_TRUE(a.value.is_null());
    EXPECT_EQ(detectables_store().read().map(), (DetectablesMap{{"g.exe", "g"}, {"h", "h"}}));

    // A refused element fails the call and leaves the store as it was.
    a = call(registry, "activity_set_detectables", {{"list", Json::array({{{"id", "x"}}})}});
    EXPECT_FALSE(a.ok);
    a = call(registry, "activity_set_detectables", {{"list", Json::array({Json::array({"a", {"a"}, 1})})}});
    EXPECT_FALSE(a.ok);
    EXPECT_NE(a.error.find("invalid length 3, expected fewer elements in array"), std::string::npos) << a.error;
    // The store still holds the two entries from the first call, so a refused list writes nothing.
    EXPECT_EQ(detectables_store().read().map().size(), 2u);

    // An empty list is accepted and clears the store.
    a = call(registry, "activity_set_detectables", {{"list", Json::array()}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_TRUE(detectables_store().read().map().empty());
}

}  // namespace
}  // namespace zarvel::game_detection
