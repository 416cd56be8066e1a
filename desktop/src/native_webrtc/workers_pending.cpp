// The media workers until their areas land: a transport then carries no media.
#include "desktop/src/native_webrtc/commands.hpp"

namespace zarvel::native_webrtc {

void start_native_video_worker(TransportPtr) {}

}  // namespace zarvel::native_webrtc
