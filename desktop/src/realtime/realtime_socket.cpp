// The realtime connect command's flow and the send and close of a connection. The websocket itself
// is in realtime_connection.hpp.
#include <future>
#include <memory>
#include <utility>

#include "common/json.hpp"
#include "common/log.hpp"
#include "common/runtime_asio.hpp"
#include "desktop/src/realtime/realtime_attempt.hpp"

namespace zarvel::realtime {

namespace {

using socket_detail::Attempt;
using socket_detail::Strand;

// Checks the window and id, loads the signed-in account, builds the target and protocol header,
// and only then registers the attempt, so every earlier failure leaves no registry entry.
asio::awaitable<Status> connect_flow(Strand strand, std::string window, std::string id,
                                     std::shared_ptr<const RealtimeServices> sv) {
    if (window != kMainWindow) co_return fail(kMainWindowOnly);
    if (!is_uuid_text(id)) co_return fail("Invalid Zarvel realtime connection ID");
    Attempt at;
    at.id = id;
    // Recorded before the account is read, so the attempt carries the generation it started under.
    at.start_generation = sv->session_generation();
    auto account = sv->load_account();
    if (!account) co_return fail(account.error());
    // A missing account and an account with an empty token both count as not signed in.
    if (!*account || (*account)->token.empty())
        co_return fail("Sign in to Zarvel before connecting realtime");
    at.user_id = (*account)->user_id;
    at.token = (*account)->token;

    // Without a realtime_origin service, an empty origin is handed to realtime_socket_url.
    auto socket_url = realtime_socket_url(sv->realtime_origin ? sv->realtime_origin() : std::string());
    if (!socket_url) co_return fail(socket_url.error());
    auto target = socket_target(*socket_url);
    if (!target) co_return fail(target.error());
    at.target = std::move(*target);

    // The token and the optional proof travel as Sec-WebSocket-Protocol items, not in a header of
    // their own.
    at.offered =
        protocol_items(sv->session_tag, at.token, sv->websocket_proof ? sv->websocket_proof() : std::nullopt);
    auto header = protocol_header(at.offered);
    if (!header) co_return fail(header.error());
    at.protocol = std::move(*header);

    // A second connect for the same id fails here, while the first is still pending.
    auto guard = begin_realtime_connection(id);
    if (!guard) co_return fail(guard.error());
    // From here on every way out drops the guard, which forgets the pending attempt.
    if (at.target.tls)
        co_return co_await connect_and_run_tls(strand, std::move(at), std::move(*guard), sv);
    co_return co_await connect_and_run_plain(strand, std::move(at), std::move(*guard), sv);
}

}  // namespace

// Runs the flow on its own strand of the shared io context. An exception escaping the coroutine is
// logged and reported to done as a generic connect failure.
void realtime_connect(const std::string& window, const std::string& connection_id,
                      std::shared_ptr<const RealtimeServices> services, std::function<void(Status)> done) {
    auto strand = asio::make_strand(runtime::io());
    asio::co_spawn(strand, connect_flow(strand, window, connection_id, std::move(services)),
                   [done = std::move(done)](std::exception_ptr e, Status result) {
                       if (e) {
                           diag("realtime", "the connect ended abnormally");
                           return done(fail("Could not connect to Zarvel realtime"));
                       }
                       done(std::move(result));
                   });
}

Status realtime_connect_wait(const std::string& window, const std::string& connection_id,
                             std::shared_ptr<const RealtimeServices> services) {
    // The calling thread blocks in future.get() until done delivers the flow's result.
    auto promise = std::make_shared<std::promise<Status>>();
    auto future = promise->get_future();
    realtime_connect(window, connection_id, std::move(services),
                     [promise](Status s) { promise->set_value(std::move(s)); });
    return future.get();
}

Result<bool> realtime_send(const std::string& window, const std::string& connection_id,
                           const std::string& message) {
    if (window != kMainWindow) return fail(kMainWindowOnly);
    // Oversized or non-JSON messages and a missing active connection give false, not an error;
    // only the wrong window or an unusable registry is an error.
    if (message.size() > kMaxOutgoingMessage) return false;
    if (!json::Json::accept(message)) return false;
    auto sender = active_sender(connection_id);
    if (!sender) return fail(sender.error());
    if (!*sender) return false;
    // Also false when the queue is full or its reader went away.
    return (*sender)->try_send(message);
}

Status realtime_close(const std::string& window, const std::string& connection_id) {
    if (window != kMainWindow) return fail(kMainWindowOnly);
    return close_realtime_connection(connection_id);
}

}  // namespace zarvel::realtime
