// The realtime connection over a plain websocket.
#include "common/runtime_asio.hpp"
#include "desktop/src/realtime/realtime_connection.hpp"

namespace zarvel::realtime::socket_detail {

// Instantiates the shared connect_and_run with the plain websocket type, as connect_and_run_tls
// serves wss targets.
asio::awaitable<Status> connect_and_run_plain(Strand strand, Attempt at, PendingRealtimeGuard guard,
                                    std::shared_ptr<const RealtimeServices> sv) {
    co_return co_await connect_and_run<PlainWs>(strand, std::move(at), std::move(guard), std::move(sv));
}

}  // namespace zarvel::realtime::socket_detail
