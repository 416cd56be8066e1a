// The media service of the stand-in: the websocket that media admission replies point to.
//
// Tickets are issued for one endpoint (the device identity and signing key of its pin) of one user in
// one room, and are good for 120 s. An endpoint joins with {"type":"join","req","ticket","vouch",
// "device","public_key","room_id","user_id"}; the service checks the ticket against all of them and
// answers {"type":"ack","req","room"} or {"type":"error","req","message"} (and closes). Afterwards:
// "renew" {ticket, vouch} (a fresh ticket for the same endpoint), "publish" {publications, cameras,
// voice} (what this device publishes now) and "message" {body}; every change is pushed to all members
// as {"type":"room","room"}.
//
// Exported for the admission route:
//   std::string standin::issue_media_ticket(const std::string& user_id, const std::string& room_id,
//                                           const Json& device, const Json& signing_key);
//   std::string standin::media_ws_url(const Call& call);   // ws://<Host>/media/ws
// Test control: POST /__standin/media/ticket {user_id, room_id, device, signing_key} → {ticket, ws_url}.
#include <sodium.h>

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "core-stand-in/server.hpp"

namespace standin {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace asio = boost::asio;

namespace {

// A ticket expires 120 seconds after it is issued, measured on the steady clock.
constexpr std::int64_t kTicketSeconds = 120;
// Per-room cap on kept chat messages; the oldest one is dropped once the list passes it.
constexpr std::size_t kKeptMessages = 200;

// Reads std::chrono::steady_clock directly, so ticket expiry is unaffected by the State clock
// offset set through the control routes.
std::int64_t steady_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A UUID text (hyphenated, either case) as the endpoint writes it: an array of its 16 bytes.
std::optional<Json> uuid_bytes(const std::string& text) {
    // Hyphens are skipped wherever they appear, so only the 32 hex digits are checked. For
    // example, "0a1b..." yields [10, 27, ...]. Any other character, or a digit count other than
    // 32, gives nullopt.
    Json out = Json::array();
    int nibble = -1;
    for (char c : text) {
        if (c == '-') continue;
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            return std::nullopt;
        if (nibble < 0) {
            nibble = v;
        } else {
            // A pair of digits forms one byte, high digit first: 'a' then '7' gives 10*16+7 = 167.
            out.push_back(nibble * 16 + v);
            nibble = -1;
        }
    }
    if (out.size() != 16 || nibble >= 0) return std::nullopt;
    return out;
}

// The user and room ids are kept as byte arrays because that is the form in which the join message
// carries them, and they are compared against it as JSON values.
struct Grant {
    Json user_id, room_id;  // 16-byte arrays
    Json device, signing_key;
    std::int64_t expires = 0;
};

class Connection;

// connection is weak, so a closed socket is not kept alive by the room. voice stays null and the
// lists stay empty until the member publishes.
struct Member {
    Json device, user_id, public_key;
    Json publications = Json::array(), cameras = Json::array(), voice = nullptr;
    std::weak_ptr<Connection> connection;
};

struct Room {
    Json room_id;
    std::vector<Member> members;
    Json messages = Json::array();
    // Sequence numbers for chat messages, starting at 1 and never reused while the room exists.
    std::uint64_t next_seq = 1;

    // Flattens every member's publications and cameras into room-wide lists in member order, next
    // to the member list and the kept messages.
    Json describe() const {
        Json members_out = Json::array(), publications = Json::array(), cameras = Json::array();
        for (const auto& m : members) {
            members_out.push_back({{"device", m.device},
                                   {"user_id", m.user_id},
                                   {"public_key", m.public_key},
                                   {"voice", m.voice}});
            for (const auto& p : m.publications) publications.push_back(p);
            for (const auto& c : m.cameras) cameras.push_back(c);
        }
        return {{"room_id", room_id},
                {"members", members_out},
                {"publications", publications},
                {"cameras", cameras},
                {"messages", messages}};
    }
};

// The service's state: tickets and rooms behind one lock.
struct MediaService {
    // Guards both maps; issue_media_ticket, Session::handle and Session::leave all take it before
    // touching either map.
    std::mutex mutex;
    std::map<std::string, Grant> tickets;
    // The key is the dump of the room id's byte array, for example "[18,52,...]".
    std::map<std::string, Room> rooms;  // by the room id's dump
};

// The heap object is never deleted, so it stays usable even during the destruction of other
// statics.
MediaService& service() {
    static MediaService* s = new MediaService;
    return *s;
}

// One endpoint's socket, served on its own io_context by the connection's thread. Pushes from other
// threads are posted onto that context.
class Connection : public std::enable_shared_from_this<Connection> {
public:
    // Takes over an already-released native socket on this connection's own io_context; v6 picks
    // the protocol family to match the socket.
    explicit Connection(tcp::socket::native_handle_type fd, bool v6) : ws_(io_) {
        ws_.next_layer().assign(v6 ? tcp::v6() : tcp::v4(), fd);
    }
    websocket::stream<tcp::socket>& ws() { return ws_; }
    asio::io_context& io() { return io_; }

    // The message is serialised on the caller's thread, while queueing and writing are posted to
    // the connection's io thread. outbox_, writing_ and closing_ are therefore touched only there,
    // without a lock.
    void send(Json message) {
        asio::post(io_, [self = shared_from_this(), text = message.dump()]() mutable {
            self->outbox_.push_back(std::move(text));
            self->write_next();
        });
    }
    // After the pending writes, closes the socket.
    void close_after_writes() {
        asio::post(io_, [self = shared_from_this()] {
            self->closing_ = true;
            self->write_next();
        });
    }

private:
    void write_next() {
        // Keeps at most one async_write in flight, since a websocket stream allows only one
        // pending write.
        if (writing_) return;
        if (outbox_.empty()) {
            // The socket is closed only once the queue is empty, so an error message queued before
            // close_after_writes still goes out.
            if (closing_) {
                beast::error_code ec;
                ws_.next_layer().close(ec);
            }
            return;
        }
        writing_ = true;
        ws_.text(true);
        ws_.async_write(asio::buffer(outbox_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->writing_ = false;
                            // The front string is popped only after its write completes, because
                            // the write buffer points into it until then.
                            self->outbox_.pop_front();
                            // After a failed write the queue is dropped and the write chain stops
                            // for good.
                            if (ec) {
                                self->outbox_.clear();
                                return;
                            }
                            self->write_next();
                        });
    }
    // io_ is declared before ws_, so it is constructed first, which ws_(io_) relies on.
    asio::io_context io_;
    websocket::stream<tcp::socket> ws_;
    std::deque<std::string> outbox_;
    bool writing_ = false;
    bool closing_ = false;
};

// Pushes the room to every member still connected. The service lock is held.
void push_room(const Room& room) {
    // One message is built and sent to every live member, the sender included.
    const Json message = {{"type", "room"}, {"room", room.describe()}};
    for (const auto& m : room.members)
        if (auto c = m.connection.lock()) c->send(message);
}

Json error_message(const Json& req, std::string message) {
    return {{"type", "error"}, {"req", req}, {"message", std::move(message)}};
}

// Checks a ticket for this endpoint; the grant, or the reason it fails.
std::expected<Grant, std::string> check_ticket(MediaService& s, const Json& ticket, const Json& device,
                                               const Json& public_key) {
    if (!ticket.is_string()) return std::unexpected("Media ticket missing");
    auto it = s.tickets.find(ticket.get<std::string>());
    if (it == s.tickets.end()) return std::unexpected("Media ticket unknown");
    Grant g = it->second;
    // The ticket is erased before the expiry and device checks, so even a failed attempt uses it
    // up.
    s.tickets.erase(it);  // a ticket serves one join or renewal
    // A ticket is still accepted in the second where now equals expires, and is rejected only
    // after that.
    if (g.expires < steady_seconds()) return std::unexpected("Media ticket expired");
    // Device and key are compared as whole JSON values, so a different shape or type counts as
    // another device.
    if (g.device != device || g.signing_key != public_key)
        return std::unexpected("Media ticket is for another device");
    return g;
}

class Session {
public:
    explicit Session(std::shared_ptr<Connection> c) : c_(std::move(c)) {}

    // One message from the endpoint; false ends the connection.
    bool handle(const Json& msg) {
        // req is echoed back in the ack or error, and is null when the message has none.
        const Json req = msg.value("req", Json(nullptr));
        const std::string type = msg.value("type", "");
        auto& s = service();
        // The whole message is handled under the service lock. push_room and send only post work
        // to other connections' contexts, so no socket I/O happens while the lock is held.
        std::lock_guard l(s.mutex);
        // An empty room_key_ means this connection has not joined yet, so the first message must
        // be a join; anything else gets an error and the connection is closed.
        if (room_key_.empty()) {
            if (type != "join") {
                c_->send(error_message(req, "Join the room first"));
                return false;
            }
            auto grant = check_ticket(s, msg.value("ticket", Json()), msg.value("device", Json()),
                                      msg.value("public_key", Json()));
            // Beyond the device and key, the ticket's room and user byte arrays must equal the
            // ones the join claims.
            if (grant && (grant->room_id != msg.value("room_id", Json()) ||
                          grant->user_id != msg.value("user_id", Json())))
                grant = std::unexpected("Media ticket is for another room");
            if (!grant) {
                c_->send(error_message(req, grant.error()));
                return false;
            }
            device_ = grant->device;
            public_key_ = grant->signing_key;
            room_key_ = grant->room_id.dump();
            Room& room = s.rooms[room_key_];
            room.room_id = grant->room_id;
            // A second join by the same device replaces its earlier member entry, so a device
            // appears at most once per room.
            std::erase_if(room.members, [&](const Member& m) { return m.device == device_; });
            Member m;
            m.device = device_;
            m.user_id = grant->user_id;
            m.public_key = public_key_;
            m.connection = c_;
            room.members.push_back(std::move(m));
            // The joiner gets the room in its ack and again through push_room, since push_room
            // also reaches the joiner.
            c_->send({{"type", "ack"}, {"req", req}, {"room", room.describe()}});
            push_room(room);
            return true;
        }
        Room& room = s.rooms[room_key_];
        Member* me = nullptr;
        for (auto& m : room.members)
            if (m.device == device_) me = &m;
        // Found by device id only. If no entry with this device is left in the room, the
        // connection gets an error and is closed.
        if (!me) {
            c_->send(error_message(req, "Not a member of this room"));
            return false;
        }
        if (type == "renew") {
            // Renewal checks the ticket against the device and key from the join, and its room
            // must be the joined one. It only consumes the ticket and changes no membership.
            auto grant = check_ticket(s, msg.value("ticket", Json()), device_, public_key_);
            if (!grant || grant->room_id.dump() != room_key_) {
                c_->send(error_message(req, grant ? "Media ticket is for another room" : grant.error()));
                return false;
            }
            c_->send({{"type", "ack"}, {"req", req}});
        } else if (type == "publish") {
            // Publishing replaces all three fields at once; a field left out of the message resets
            // to an empty list or null.
            me->publications = msg.value("publications", Json::array());
            me->cameras = msg.value("cameras", Json::array());
            me->voice = msg.value("voice", Json(nullptr));
            c_->send({{"type", "ack"}, {"req", req}, {"room", room.describe()}});
            push_room(room);
        } else if (type == "message") {
            // Seq comes from the room counter and is never reused. With the cap at 200, the 201st
            // message grows the list to 201 and the first is then erased, leaving 200.
            Json entry = {{"seq", room.next_seq++},
                          {"from", device_},
                          {"user_id", me->user_id},
                          {"body", msg.value("body", Json(nullptr))}};
            room.messages.push_back(entry);
            if (room.messages.size() > kKeptMessages) room.messages.erase(room.messages.begin());
            c_->send({{"type", "ack"}, {"req", req}, {"message", entry}});
            push_room(room);
        } else {
            // An unknown type gets an error, but the connection stays open because handle still
            // returns true.
            c_->send(error_message(req, "Unknown media message " + type));
        }
        return true;
    }

    // The endpoint left: its publications go with it.
    void leave() {
        // A connection that never joined has nothing to remove.
        if (room_key_.empty()) return;
        auto& s = service();
        std::lock_guard l(s.mutex);
        auto it = s.rooms.find(room_key_);
        if (it == s.rooms.end()) return;
        std::erase_if(it->second.members, [&](const Member& m) { return m.device == device_; });
        // The last member leaving erases the room, dropping its messages and resetting the
        // sequence numbers for the next join.
        if (it->second.members.empty())
            s.rooms.erase(it);
        else
            push_room(it->second);
    }

private:
    std::shared_ptr<Connection> c_;
    std::string room_key_;
    Json device_, public_key_;
};

void serve(WebSocketCall call) {
    // The address family is read before release(), because the socket object no longer holds the
    // descriptor afterwards.
    const bool v6 = call.socket.local_endpoint().address().is_v6();
    auto conn = std::make_shared<Connection>(call.socket.release(), v6);
    beast::error_code ec;
    // Completes the upgrade synchronously using the request that was already read; on failure the
    // connection just ends.
    conn->ws().accept(call.request, ec);
    if (ec) return;
    Session session(conn);
    beast::flat_buffer buffer;
    // read_next and its handler capture locals by reference. This holds because io().run() below
    // does not return until no work is left.
    std::function<void()> read_next = [&] {
        buffer.clear();
        conn->ws().async_read(buffer, [&](beast::error_code rec, std::size_t) {
            // A read error ends the loop; run() then returns once the pending writes finish.
            if (rec) return;
            Json msg = Json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
            // A message that is not JSON, not an object, or ends the session makes the socket
            // close after the queued writes, so a final error still reaches the endpoint.
            if (msg.is_discarded() || !msg.is_object() || !session.handle(msg)) {
                conn->close_after_writes();
                return;
            }
            read_next();
        });
    };
    read_next();
    conn->io().run();
    // Membership is removed only after the io loop has stopped, and the remaining members are then
    // told.
    session.leave();
}

}  // namespace

std::string issue_media_ticket(const std::string& user_id, const std::string& room_id, const Json& device,
                               const Json& signing_key) {
    // 32 random bytes become 43 URL-safe base64 characters. The buffer size from
    // sodium_base64_ENCODED_LEN includes the terminating NUL.
    unsigned char raw[32];
    randombytes_buf(raw, sizeof raw);
    char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
    sodium_bin2base64(text, sizeof text, raw, sizeof raw, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    Grant g;
    // Text that is not a UUID is stored as null instead of a byte array.
    g.user_id = uuid_bytes(user_id).value_or(Json(nullptr));
    g.room_id = uuid_bytes(room_id).value_or(Json(nullptr));
    g.device = device;
    g.signing_key = signing_key;
    g.expires = steady_seconds() + kTicketSeconds;
    auto& s = service();
    std::lock_guard l(s.mutex);
    s.tickets[text] = std::move(g);
    return text;
}

std::string media_ws_url(const Call& call) {
    std::string host = call.header("Host");
    if (host.empty()) host = "127.0.0.1";
    return "ws://" + host + "/media/ws";
}

}  // namespace standin

STANDIN_ROUTES(media_ws_routes) {
    using namespace standin;
    routes.websocket("/media/ws", serve);
    routes.http("POST", "/__standin/media/ticket", [](Call& call) {
        // Outside test control the route answers 404, like an unknown path.
        if (!call.state.test_control()) return error_response(404, "not_found", "No such route");
        Json j = Json::parse(call.request.body(), nullptr, false);
        if (!j.is_object() || !j.contains("user_id") || !j.contains("room_id") || !j["user_id"].is_string() ||
            !j["room_id"].is_string())
            return error_response(400, "bad_request", "user_id and room_id are needed");
        // device and signing_key are optional here and become null when absent, so a join must
        // then send null or omit them to match.
        const std::string ticket =
            issue_media_ticket(j["user_id"], j["room_id"], j.value("device", Json(nullptr)),
                               j.value("signing_key", Json(nullptr)));
        return json_response(200, {{"ticket", ticket}, {"ws_url", media_ws_url(call)}});
    });
}
