#include "desktop/src/media_room/renewal_watchdog.hpp"

#include <atomic>
#include <thread>

#include "common/asio.hpp"
#include "common/runtime_asio.hpp"
#include "desktop/src/media_room/blocking_task.hpp"
#include "desktop/src/media_room/services.hpp"

namespace zarvel::media_room {

namespace {

std::atomic<int> g_running{0};

// Counted from the start call; the companion's end takes it off.
struct Running {
    Running() = default;
    ~Running() { g_running.fetch_sub(1); }
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;
};

// One renewal cycle after the sleep: false when the task ends (room gone, or closed after a failure).
asio::awaitable<bool> renew_once(const RenewalPlan& plan) {
    auto current =
        co_await on_blocking_pool([&] { return is_room_current(plan.session_id, plan.generation); });
    if (!current || !*current) co_return false;

    // The admission waits for the backend without the room state lock.
    auto admission = co_await on_blocking_pool(
        [&] { return request_media_admission(plan.room, plan.pin, plan.user_id, plan.generation); });
    bool renewed = admission && *admission && (**admission).ws_url == plan.ws_url;
    if (renewed) {
        auto reply = co_await on_blocking_pool([&] {
            return renew_native_room_ticket(plan.session_id, (**admission).ticket, (**admission).vouch);
        });
        renewed = reply && *reply;
    }
    if (renewed) co_return true;
    // Whatever failed, the room does not outlive its admission; the failure's text goes nowhere.
    (void)co_await on_blocking_pool([&] {
        close_native_room(plan.session_id);
        return true;
    });
    co_return false;
}

asio::awaitable<void> renew_native_room(RenewalPlan plan, std::chrono::milliseconds period) {
    Running running;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (;;) {
        timer.expires_after(period);
        boost::system::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        if (ec) co_return;
        if (!co_await renew_once(plan)) co_return;
    }
}

void native_room_watchdog(Uuid session_id, std::uint64_t generation, std::unique_ptr<RoomKill> kill,
                          RoomServices services, std::chrono::steady_clock::time_point deadline) {
    Running running;
    for (;;) {
        std::this_thread::sleep_for(services.timings.watchdog_period);
        if (services.session_generation() != generation || !(services.now() < deadline)) {
            // Ends the job at once, even while a command holds the lock; the close follows once it is free.
            kill->terminate();
            close_native_room(session_id);
            return;
        }
        auto state = native_room_state().lock();
        if (!state || !(*state)->room || (*state)->session_id != session_id) return;
    }
}

}  // namespace

void start_room_renewal(RenewalPlan plan) {
    const auto period = room_services().timings.renew_period;
    g_running.fetch_add(1);
    asio::co_spawn(runtime::io(), renew_native_room(std::move(plan), period), asio::detached);
}

void start_room_watchdog(const Uuid& session_id, std::uint64_t generation, std::unique_ptr<RoomKill> kill) {
    // The room's age counts from here, right after it was connected.
    const RoomServices& services = room_services();
    const auto deadline = services.now() + services.timings.life_limit;
    g_running.fetch_add(1);
    std::thread(native_room_watchdog, session_id, generation, std::move(kill), services, deadline).detach();
}

int running_room_companions() {
    return g_running.load();
}

}  // namespace zarvel::media_room
