#pragma once
// One realtime connect attempt as the connect flow hands it to the socket code, which runs it over a
// plain or a TLS websocket. The two socket stacks are compiled in units of their own.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "common/asio.hpp"
#include "desktop/src/realtime/realtime_registry.hpp"
#include "desktop/src/realtime/realtime_channel.hpp"
#include "desktop/src/realtime/realtime_url.hpp"

namespace zarvel::realtime::socket_detail {

using Strand = asio::strand<asio::io_context::executor_type>;

struct Attempt {
    std::string id;
    std::string user_id;
    std::string token;
    std::uint64_t start_generation = 0;
    SocketTarget target;
    std::vector<std::string> offered;
    std::string protocol;
};

// Connects, checks the account and runs the connection's task until it ends.
asio::awaitable<Status> connect_and_run_plain(Strand strand, Attempt at, PendingRealtimeGuard guard,
                                              std::shared_ptr<const RealtimeServices> sv);
asio::awaitable<Status> connect_and_run_tls(Strand strand, Attempt at, PendingRealtimeGuard guard,
                                            std::shared_ptr<const RealtimeServices> sv);

}  // namespace zarvel::realtime::socket_detail
