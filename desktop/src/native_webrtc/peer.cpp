/*
 * Holds the process-wide peer factory and the text forms of peer states and SDP types. The factory
 * is an atomic function pointer, so it can be set and read from different threads without a lock.
 * Null means create_gst_peer.
 */
#include "desktop/src/native_webrtc/peer.hpp"

#include <atomic>

namespace zarvel::native_webrtc {

namespace {
std::atomic<PeerFactory> g_factory{nullptr};
}

void set_peer_factory(PeerFactory factory) {
    g_factory.store(factory);
}

PeerFactory peer_factory() {
    PeerFactory f = g_factory.load();
    return f ? f : &create_gst_peer;
}

std::string_view native_state_text(PeerState state) {
    switch (state) {
        case PeerState::unspecified:
            return "unspecified";
        case PeerState::new_:
            return "new";
        case PeerState::connecting:
            return "connecting";
        case PeerState::connected:
            return "connected";
        case PeerState::disconnected:
            return "disconnected";
        case PeerState::failed:
            return "failed";
        case PeerState::closed:
            return "closed";
    }
    // Reached only for a value outside the enum.
    return "unspecified";
}

std::string_view sdp_type_text(SdpType type) {
    switch (type) {
        case SdpType::offer:
            return "offer";
        case SdpType::answer:
            return "answer";
        case SdpType::pranswer:
            return "pranswer";
    }
    return "offer";
}

}  // namespace zarvel::native_webrtc
