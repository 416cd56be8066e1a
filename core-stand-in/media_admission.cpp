// Media admission: the signed POST that lets one endpoint of a signed-in user into one media room.
//
//   POST /v1/zarvel/communities/<community>/channels/<channel>/media/admission?features=share-large
//   POST /v1/zarvel/{conversations,matches,parties}/<room>/media/admission?features=share-large
//
// The request must carry the bearer session token and a valid device proof over POST and the path
// (a session without a device key cannot be admitted), the query "features=share-large", ids in
// lower-case hyphenated form, and a JSON body {"device", "signing_key"} (the endpoint's identity and
// public key, neither null). The reply is {"ticket", "ws_url", "vouch"}: a ticket of the media service
// for that endpoint, user and room (the channel of a community channel).
//
// Test control (with --test-control): POST /__standin/media/admission-script queues changes to the
// next replies, applied after every check passed:
//   {"status": n, "message": text}   answer this error instead
//   {"omit_ticket": true} / {"ticket_bytes": n}   no ticket, or a ticket of n bytes
//   {"ws_url": text}   another media service address;   {"vouch": any JSON}   this vouch
//   {"delay_ms": n}    wait first;   "times": n (default 1, 0 = from now on)
// POST /__standin/media/admission-script/clear drops the queue.
#include <chrono>
#include <deque>
#include <mutex>
#include <thread>

#include "core-stand-in/server.hpp"

namespace standin {

std::string issue_media_ticket(const std::string& user_id, const std::string& room_id, const Json& device,
                               const Json& signing_key);
std::string media_ws_url(const Call& call);

}  // namespace standin

namespace {

using namespace standin;

struct AdmissionScript {
    Json change;
    int times = 1;
};

std::mutex g_script_mutex;
std::deque<AdmissionScript> g_scripts;

std::optional<Json> next_script() {
    std::lock_guard lock(g_script_mutex);
    if (g_scripts.empty()) return std::nullopt;
    AdmissionScript& front = g_scripts.front();
    Json change = front.change;
    if (front.times > 0 && --front.times == 0) g_scripts.pop_front();
    return change;
}

bool is_canonical_uuid(const std::string& text) {
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

// The room the ticket is for, given the ids of the path (the last one names the room).
Response admit(Call& call, const std::vector<std::string>& ids) {
    for (const auto& id : ids)
        if (!is_canonical_uuid(id)) return error_response(404, "not_found", "No such room");
    if (call.query != "features=share-large")
        return error_response(400, "missing_feature", "This media service needs share-large");

    auto session = call.state.authenticate(call);
    if (!session) return std::move(session.error());
    if (!session->device_key || call.header("x-zarvel-proof").empty())
        return error_response(401, "proof_required", "This request needs a device proof");
    auto account = call.state.find_account(session->account_id);
    if (!account) return error_response(401, "unauthorized", "Sign in to continue");

    Json body = Json::parse(call.request.body(), nullptr, false);
    if (!body.is_object() || !body.contains("device") || !body.contains("signing_key") ||
        body["device"].is_null() || body["signing_key"].is_null())
        return error_response(400, "invalid_device",
                              "The media endpoint's identity and signing key are needed");

    Json reply = {
        {"ticket", issue_media_ticket(account->id, ids.back(), body["device"], body["signing_key"])},
        {"ws_url", media_ws_url(call)},
        {"vouch", "standin-vouch." + ids.back()}};
    if (auto change = next_script()) {
        if (change->contains("delay_ms"))
            std::this_thread::sleep_for(std::chrono::milliseconds((*change)["delay_ms"].get<int>()));
        if (change->contains("status"))
            return error_response((*change)["status"].get<unsigned>(), "scripted",
                                  change->value("message", std::string()));
        if (change->value("omit_ticket", false)) reply.erase("ticket");
        if (change->contains("ticket_bytes"))
            reply["ticket"] = std::string((*change)["ticket_bytes"].get<std::size_t>(), 't');
        if (change->contains("ws_url")) reply["ws_url"] = (*change)["ws_url"];
        if (change->contains("vouch")) reply["vouch"] = (*change)["vouch"];
    }
    return json_response(200, reply);
}

}  // namespace

STANDIN_ROUTES(media_admission_routes) {
    routes.http("POST", "/v1/zarvel/communities/*/channels/*/media/admission", [](Call& call) {
        return admit(call, {call.pieces[3], call.pieces[5]});
    });
    for (const char* kind : {"conversations", "matches", "parties"}) {
        routes.http("POST", std::string("/v1/zarvel/") + kind + "/*/media/admission",
                    [](Call& call) { return admit(call, {call.pieces[3]}); });
    }
    routes.http("POST", "/__standin/media/admission-script", [](Call& call) {
        if (!call.state.test_control()) return error_response(404, "not_found", "No such route");
        Json j = Json::parse(call.request.body(), nullptr, false);
        if (!j.is_object()) return error_response(400, "bad_request", "a JSON object is needed");
        const int times = j.value("times", 1);
        j.erase("times");
        std::lock_guard lock(g_script_mutex);
        g_scripts.push_back({std::move(j), times});
        return json_response(200, {{"ok", true}});
    });
    routes.http("POST", "/__standin/media/admission-script/clear", [](Call& call) {
        if (!call.state.test_control()) return error_response(404, "not_found", "No such route");
        std::lock_guard lock(g_script_mutex);
        g_scripts.clear();
        return json_response(200, {{"ok", true}});
    });
}
