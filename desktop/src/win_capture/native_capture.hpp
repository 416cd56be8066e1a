#pragma once
// The capture side of a transport's screen video: the capture thread (zarvel-rtc-capture-<id>) that
// runs a capture session on the transport's share source into the transport's frame slot, and the
// hooks that put it and the share source check into the native RTC transports.
#include <memory>
#include <optional>
#include <string>

#include "common/result.hpp"
#include "desktop/src/native_webrtc/transport.hpp"
#include "desktop/src/native_webrtc/video_worker.hpp"
#include "desktop/src/win_capture/capture_session.hpp"
#include "desktop/src/win_capture/frame_slots.hpp"

namespace zarvel::win_capture {

// The worker: one capture session for as long as the transport is open; failures go into the
// transport's statistics, and every way out closes the slot. `device` is empty when no capture
// device could be made.
void native_capture_worker(const native_webrtc::TransportPtr& transport,
                           const std::shared_ptr<NativeVideoFrameSlot>& slot,
                           std::optional<CaptureDevice> device);
// The thread body around it: an internal fault escaping the worker is recorded and closes the slot.
void native_capture_thread(native_webrtc::TransportPtr transport, std::shared_ptr<NativeVideoFrameSlot> slot,
                           std::optional<CaptureDevice> device);
// The session's frame sink: the frame becomes the slot's newest entry (a replaced one counts as a
// dropped frame); nothing is written once the transport is closed.
void write_native_capture_frame(native_webrtc::NativeRtcTransport& transport, NativeVideoFrameSlot& slot,
                                CapturedFrame frame);

// The video worker's capture side for a transport: a new slot, a capture device and the capture
// thread. When the thread cannot be started the slot stays empty and open.
std::unique_ptr<native_webrtc::NativeVideoSource> start_native_capture(native_webrtc::TransportPtr transport);

// The share source check of the transports: the share source id parser's answer.
Status check_native_share_source(const std::string& source_id, const std::string& kind);

// Puts both into the native RTC transports (the program does it once at start-up; tests may too).
void install_native_capture();

}  // namespace zarvel::win_capture
