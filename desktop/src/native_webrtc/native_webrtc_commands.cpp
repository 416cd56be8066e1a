// The native RTC command rows. The bodies that wait on the WebRTC stack run on the blocking pool.
#include "common/runtime.hpp"
#include "desktop/src/commands/registry.hpp"
#include "desktop/src/native_webrtc/commands.hpp"
#include "desktop/src/native_webrtc/preview.hpp"
#include "desktop/src/native_webrtc/voice.hpp"

namespace zarvel::commands {

namespace nw = zarvel::native_webrtc;

namespace {

// Runs `work` on the blocking pool and passes its result to the reply from there, so the command
// handler returns at once. The two overloads differ only in the reply type.
template <class F>
void on_pool(Reply<Json> reply, F work) {
    runtime::post_blocking([reply, work = std::move(work)]() mutable { reply(work()); });
}

template <class F>
void on_pool(Reply<void> reply, F work) {
    runtime::post_blocking([reply, work = std::move(work)]() mutable { reply(work()); });
}

}  // namespace

// Create offer, create answer, set remote description, close, add ICE candidate and stats go
// through on_pool. The rest are answered directly from their return values.
void bind_native_webrtc_commands(Binder& b) {
    b.bind<"zarvel_native_rtc_create_offer">([](Reply<Json> reply, nw::ZarvelNativeRtcCreateRequest request) {
        // Pooled lambdas that take a request or description are mutable, so the captured value can
        // be moved into the call instead of copied.
        on_pool(reply, [request = std::move(request)]() mutable { return nw::native_rtc_create_offer(std::move(request)); });
    });
    b.bind<"zarvel_native_rtc_create_answer">([](Reply<Json> reply, nw::ZarvelNativeRtcAnswerRequest request) {
        on_pool(reply,
                [request = std::move(request)]() mutable { return nw::native_rtc_create_answer(std::move(request)); });
    });
    b.bind<"zarvel_native_rtc_set_remote_description">(
        [](Reply<void> reply, std::string id, nw::ZarvelNativeRtcDescription description) {
            on_pool(reply, [id = std::move(id), description = std::move(description)]() mutable {
                return nw::native_rtc_set_remote_description(id, std::move(description));
            });
        });
    b.bind<"zarvel_native_rtc_close">([](Reply<void> reply, std::string id) {
        // Close and stats capture only the id and read it in place, so their lambdas need not be
        // mutable.
        on_pool(reply, [id = std::move(id)] { return nw::native_rtc_close(id); });
    });
    // Drain, status, mute, tuning and the preview poll call straight into native_webrtc and return
    // the result without the pool.
    b.bind<"zarvel_native_rtc_drain_ice">([](std::string id) { return nw::native_rtc_drain_ice(id); });
    b.bind<"zarvel_native_rtc_add_ice_candidate">(
        [](Reply<void> reply, std::string id, nw::ZarvelNativeRtcIceCandidate candidate) {
            on_pool(reply, [id = std::move(id), candidate = std::move(candidate)]() mutable {
                return nw::native_rtc_add_ice_candidate(id, std::move(candidate));
            });
        });
    b.bind<"zarvel_native_rtc_stats">([](Reply<Json> reply, std::string id) {
        on_pool(reply, [id = std::move(id)] { return nw::native_rtc_stats(id); });
    });
    b.bind<"zarvel_native_rtc_status">([]() { return nw::native_rtc_status(); });
    b.bind<"zarvel_native_rtc_set_audio_muted">(
        [](std::string id, bool muted) { return nw::native_rtc_set_audio_muted(id, muted); });
    b.bind<"zarvel_native_rtc_set_audio_tuning">([](std::string id, std::optional<float> gain,
                                                     std::optional<float> sensitivity, std::optional<bool> automatic,
                                                     std::optional<bool> suppression) {
        return nw::native_rtc_set_audio_tuning(id, gain, sensitivity, automatic, suppression);
    });
    b.bind<"zarvel_get_native_preview_chunks">([](std::string call_id, std::uint64_t since) {
        // The poll's bytes are wrapped in RawReply, matching the binary layout
        // native_preview_chunks builds. The current time comes from that function's default
        // argument.
        return RawReply{nw::native_preview_chunks(call_id, since)};
    });
}

}  // namespace zarvel::commands
