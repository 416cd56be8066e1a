#pragma once
// The bodies of the native RTC commands. The ones that wait on the WebRTC stack block their caller:
// the command rows run them on the blocking pool.
#include <string>

#include "common/json.hpp"
#include "common/result.hpp"
#include "desktop/src/native_webrtc/records.hpp"

namespace zarvel::native_webrtc {

Result<Json> native_rtc_create_offer(ZarvelNativeRtcCreateRequest request);
Result<Json> native_rtc_create_answer(ZarvelNativeRtcAnswerRequest request);
Status native_rtc_set_remote_description(const std::string& transport_id, ZarvelNativeRtcDescription description);
Status native_rtc_close(const std::string& transport_id);
Result<Json> native_rtc_drain_ice(const std::string& transport_id);
Status native_rtc_add_ice_candidate(const std::string& transport_id, ZarvelNativeRtcIceCandidate candidate);

// The statistics reply (NativeRtcStats) with rttMs null, and the command that adds the round-trip time.
Json native_transport_snapshot(NativeRtcTransport& transport);
Result<Json> native_rtc_stats(const std::string& transport_id);
Result<Json> native_rtc_status();

// The media workers the offer and answer commands start (their own files).
void start_native_video_worker(TransportPtr transport);
void start_native_audio_worker(TransportPtr transport);

}  // namespace zarvel::native_webrtc
