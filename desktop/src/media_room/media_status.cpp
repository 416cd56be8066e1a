/*
 * Builds the three media status reports as JSON objects. media_core_status and
 * media_runtime_profile return the same fields and notes on every call. call_runtime_status
 * derives its three account fields from the stored session. It is the only one of the three that
 * reads outside state.
 */
#include "desktop/src/media_room/media_status.hpp"

#include "common/text.hpp"
#include "desktop/src/api/session_store.hpp"

namespace zarvel::media_room {

json::Json media_core_status() {
    json::Json j = json::Json::object();
    j["screenCaptureSessions"] = true;
    j["cursorCapture"] = true;
    j["microphoneCapture"] = "native-audio-device-layer-ready";
    j["cameraCapture"] = "webview-camera-now-native-device-layer-next";
    j["callState"] = "tovik-core-call-state-ready";
    j["nativeWebrtcTransport"] = "native-h264-rtp-transport-beta";
    j["notes"] = json::Json::array(
        {"Live screen capture uses a long-running native session that keeps only the latest frame.",
         "Native WebRTC commands can now create SDP, gather ICE, and write H.264 samples into an RTP video "
         "track.",
         "The current UI can still pull preview frames while the call screen is moved fully onto the native "
         "transport."});
    return j;
}

json::Json media_runtime_profile() {
    json::Json j = json::Json::object();
    j["audioEngine"] = "native-audio-device-layer + opus-rtp + webview-playback";
    j["videoEngine"] = "native-device-discovery + webview-webrtc-transport";
    j["screenCaptureEngine"] = "native-screen-capture";
    j["nativeScreenCapture"] = true;
    j["nativeAudioCapture"] = true;
    j["nativeVideoCapture"] = false;
    // defaultScreenFps, hdScreenFps, defaultScreenWidth and hdScreenWidth are fixed numbers, set
    // the same way on every call.
    j["defaultScreenFps"] = std::uint8_t{15};
    j["hdScreenFps"] = std::uint8_t{30};
    j["defaultScreenWidth"] = std::uint16_t{960};
    j["hdScreenWidth"] = std::uint16_t{1280};
    j["notes"] = json::Json::array(
        {"Screen source discovery and frame capture now live in the native code.",
         "Microphone capture, pacing, Opus encoding and RTP writes now run in the native code.",
         "Camera capture and the WebRTC transport still run through the temporary web user interface.",
         "The next native step is camera capture after voice stabilizes."});
    return j;
}

json::Json call_runtime_status() {
    bool has_session = false;
    bool realtime = false;
    // A failed load and a successful load with no stored session both leave hasLocalSession and
    // realtimeConfigured false; no error reaches the reply.
    if (auto loaded = api::load_session(); loaded && *loaded) {
        has_session = true;
        // A stored session without a token counts as a local session but leaves realtime false.
        if (const auto& token = (*loaded)->session_token) {
            // Leading and trailing Unicode whitespace around the token is ignored before the shape
            // test.
            const std::string_view t = trim_unicode(*token);
            // The trimmed token counts as realtime only if it starts with kSessionTag, the next
            // byte is '.', and it is over 20 bytes long. A 20-byte token with the right prefix
            // fails; a 21-byte one passes.
            realtime = t.size() >= 5 && t.starts_with(api::kSessionTag) && t[api::kSessionTag.size()] == '.' &&
                       t.size() > 20;
        }
    }
    json::Json j = json::Json::object();
    j["signalingEngine"] = "tovik-realtime-websocket";
    j["mediaTransport"] = "native-h264-screen-rtp + native-opus-audio-rtp (beta)";
    j["hasLocalSession"] = has_session;
    j["realtimeConfigured"] = realtime;
    j["nativeScreenCapture"] = true;
    j["nativeAudioPipeline"] = true;
    j["nativeVideoPipeline"] = true;
    // This is true only when a session is stored and its token has the realtime shape.
    j["readyForVoiceSignaling"] = has_session && realtime;
    j["nextNativeSteps"] = json::Json::array(
        {"Keep the native SDP and ICE command surface as the preferred voice path.",
         "Add remote native audio receive once the UI is no longer WebView-based.",
         "Move camera capture out of WebView after voice is stable.",
         "Keep call state and signaling on Tovik Realtime."});
    return j;
}

}  // namespace zarvel::media_room
