// The realtime channel's view of the signed-in account.
#include "desktop/src/api/core_services.hpp"
#include "desktop/src/api/device_key.hpp"
#include "desktop/src/api/session_store.hpp"
#include "desktop/src/realtime/realtime_channel.hpp"

namespace zarvel::realtime {

RealtimeServices account_services() {
    RealtimeServices s;
    s.load_account = []() -> Result<std::optional<RealtimeAccount>> {
        auto session = api::load_session();
        if (!session) return fail(session.error());
        if (!*session || !(*session)->session_token || (*session)->session_token->empty())
            return std::nullopt;
        return RealtimeAccount{(*session)->user_id, *(*session)->session_token};
    };
    s.session_generation = [] { return api::session_generation(); };
    s.websocket_proof = [] { return api::websocket_proof_token(); };
    // The command hands the Core origin record the stored user id; only the realtime origin is read.
    s.realtime_origin = [] { return api::core_origins().realtime_origin; };
    s.session_tag = std::string(api::kSessionTag);
    return s;
}

}  // namespace zarvel::realtime
