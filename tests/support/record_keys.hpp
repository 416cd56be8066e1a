#pragma once
// The record replies the page gets and the order of their keys in each: the order their owners write
// them in. The harness test and the real bridge's end-to-end test both walk this one table.
#include <string>
#include <vector>

namespace zarvel::test {

struct RecordKeysCase {
    const char* command;
    const char* args;    // the call's arguments as JSON text (an object)
    const char* record;  // the record inside the reply, by JSON pointer ("" for the reply itself)
    std::vector<std::string> keys;
};

// The signed-in account the cases need (zarvel_get_session answers null without one): user id,
// handle, display name, token.
inline constexpr const char* kRecordKeysAccount[4] = {"3f2504e0-4f89-41d3-9a0c-0305e82c3301", "ann", "Ann",
                                                      "zrvl.a.b"};

inline const std::vector<RecordKeysCase>& record_keys_cases() {
    using V = std::vector<std::string>;
    static const V game_room = {"id",       "gameId",     "title",       "subtitle",   "region", "style",
                                "tags",     "capacity",   "onlineCount", "voiceFirst", "safetyLevel"};
    static const std::vector<RecordKeysCase> cases = {
        {"zarvel_get_session", "{}", "", {"user_id", "handle", "display_name"}},
        {"zarvel_media_core_status",
         "{}",
         "",
         {"screenCaptureSessions", "cursorCapture", "microphoneCapture", "cameraCapture", "callState",
          "nativeWebrtcTransport", "notes"}},
        {"zarvel_media_runtime_profile",
         "{}",
         "",
         {"audioEngine", "videoEngine", "screenCaptureEngine", "nativeScreenCapture", "nativeAudioCapture",
          "nativeVideoCapture", "defaultScreenFps", "hdScreenFps", "defaultScreenWidth", "hdScreenWidth", "notes"}},
        {"zarvel_call_runtime_status",
         "{}",
         "",
         {"signalingEngine", "mediaTransport", "hasLocalSession", "realtimeConfigured", "nativeScreenCapture",
          "nativeAudioPipeline", "nativeVideoPipeline", "readyForVoiceSignaling", "nextNativeSteps"}},
        {"zarvel_media_devices", "{}", "", {"audioInputs", "audioOutputs", "videoInputs", "source"}},
        {"zarvel_room_catalog", "{}", "", {"detectedGameId", "rooms"}},
        {"zarvel_room_catalog", "{}", "/rooms/0", game_room},
        {"zarvel_match_room", R"({"request": {}})", "", {"detectedGameId", "room", "reason"}},
        {"zarvel_match_room", R"({"request": {}})", "/room", game_room},
    };
    return cases;
}

}  // namespace zarvel::test
