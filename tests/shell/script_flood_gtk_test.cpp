// A flood of events into a slow page (WebKitGTK under Xvfb): what waits for the page stays within the
// script queue's bounds, the events dropped are counted (every other one reaches the page, in order),
// and evaluations and events whose sender waits for them all arrive.
#include <gtest/gtest.h>

#include <gtk/gtk.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>

#include "shell/app.hpp"
#include "shell/script_queue.hpp"
#include "tests/support/main_loop.hpp"
#include "tests/support/gtk_app.hpp"
#include "tests/support/test_support.hpp"

namespace zarvel::shell {
namespace {

using Json = json::Json;

// Iterates the default main context until done(), at most 120 s (a hang guard).
template <class F>
bool pump_until(F done) {
    return test::pump_until(done, std::chrono::seconds(120));
}

// Each event costs the page a little time of its own; the page notes what it got.
constexpr const char* kSlowPage = R"(<!doctype html><title>flood</title><script>
window.seen = { got: 0, kept: 0, ordered: true, last: -1 };
window.__ZARVEL__.listen("flood", function (e) {
  var t = performance.now();
  while (performance.now() - t < 0.05) {}
  var p = e.payload;
  seen.got++;
  if (p.i <= seen.last) seen.ordered = false;
  seen.last = p.i;
  if (p.kept) seen.kept++;
});
</script><p>flood</p>)";

TEST(ScriptFlood, BoundedQueueDropsCountedEventsAndKeepsReplies) {
    if (!test::has_display()) GTEST_SKIP() << "needs an X display (xvfb-run -a)";
    test::GtkTestHome home;
    auto built = AppBuilder().build(test::one_page_settings("test.script.flood", kSlowPage));
    ASSERT_TRUE(built) << built.error();
    App& app = **built;
    WindowDefinition def;
    def.label = "main";
    ASSERT_TRUE(app.create_window(def));

    // The page is there once its listener is.
    bool ready = false;
    for (int tries = 0; !ready && tries < 600; ++tries) {
        std::optional<std::string> answer;
        (void)app.eval("main", "typeof window.seen === 'object'",
                       [&](Result<std::string> r) { answer = r ? *r : "false"; });
        ASSERT_TRUE(pump_until([&] { return answer.has_value(); }));
        ready = *answer == "true";
        if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(ready);

    constexpr int kRounds = 4;
    constexpr int kPerRound = 6000;
    const std::string pad(2048, 'p');
    int emitted = 0, kept = 0, handed_on = 0, evals = 0, answered = 0;
    for (int round = 0; round < kRounds; ++round) {
        // Posted from the main thread, the round reaches the queue in one go: no page answer comes
        // between its events.
        for (int j = 0; j < kPerRound; ++j) {
            const int i = emitted++;
            const bool keep = i % 250 == 0;
            Json payload = {{"i", i}, {"kept", keep}, {"pad", pad}};
            if (keep) {
                ++kept;
                app.emit("flood", payload, [&handed_on] { ++handed_on; });
            } else {
                app.emit("flood", payload);
            }
            if (j % 1000 == 999) {
                ++evals;
                (void)app.eval("main", "window.seen.got", [&answered](Result<std::string> r) {
                    EXPECT_TRUE(r) << r.error();
                    ++answered;
                });
            }
        }
        bool posted = false;
        app.post([&posted] { posted = true; });
        ASSERT_TRUE(pump_until([&] { return posted; }));
        if (round == 0) {
            // Everything beyond what the engine and the queue may hold was dropped.
            EXPECT_GE(app.script_stats("main")->dropped,
                      static_cast<std::size_t>(kPerRound) - kScriptsInFlight * kEventsPerScript - kWaitingEvents -
                          kPerRound / 250);
        }
        ASSERT_TRUE(pump_until([&] { return app.script_stats("main")->waiting < kWaitingEvents / 2; }));
    }
    ASSERT_TRUE(pump_until([&] {
        const auto s = app.script_stats("main");
        return handed_on == kept && answered == evals && s->waiting == 0 && s->in_flight == 0;
    }));

    const auto stats = *app.script_stats("main");
    EXPECT_LE(stats.most_in_flight_bytes, kScriptBytesInFlight);
    EXPECT_LE(stats.most_waiting_event_bytes, kWaitingEventBytes);
    EXPECT_GT(stats.dropped, 0u);

    std::optional<Json> seen;
    (void)app.eval("main", "window.seen", [&](Result<std::string> r) {
        ASSERT_TRUE(r) << r.error();
        seen = Json::parse(*r);
    });
    ASSERT_TRUE(pump_until([&] { return seen.has_value(); }));
    EXPECT_EQ((*seen)["got"].get<std::size_t>() + stats.dropped, static_cast<std::size_t>(emitted)) << seen->dump();
    EXPECT_EQ((*seen)["kept"].get<int>(), kept);
    EXPECT_TRUE((*seen)["ordered"].get<bool>());
    EXPECT_EQ((*seen)["last"].get<int>(), emitted - 1);
}

}  // namespace
}  // namespace zarvel::shell
