// The realtime registry: attempts, the one active connection, closing and the outgoing queue.
#include <gtest/gtest.h>

#include "desktop/src/realtime/realtime_registry.hpp"

namespace zarvel::realtime {
namespace {

struct Connection {
    OutgoingQueue queue = make_outgoing_queue(2);
    CancelSignal cancel = make_cancel_signal();
};

TEST(RealtimeRegistry, AttemptsAndActive) {
    close_all_realtime();
    auto a = begin_realtime_connection("a");
    ASSERT_TRUE(a);
    EXPECT_EQ(begin_realtime_connection("a").error(), "Zarvel realtime connection is already pending");
    Connection ca;
    auto replaced = activate_realtime_connection(*a, ca.queue.sender, std::move(ca.cancel.sender));
    ASSERT_TRUE(replaced);
    EXPECT_FALSE(*replaced);
    EXPECT_FALSE(a->live());

    // The active id may be registered again; activating it replaces the older connection.
    auto a2 = begin_realtime_connection("a");
    ASSERT_TRUE(a2);
    Connection ca2;
    auto older = activate_realtime_connection(*a2, ca2.queue.sender, std::move(ca2.cancel.sender));
    ASSERT_TRUE(older && *older);
    EXPECT_FALSE(ca.cancel.receiver.fired());
    older->reset();  // the caller drops it after the lock
    EXPECT_TRUE(ca.cancel.receiver.fired());

    // Closing a pending id makes its activation fail.
    auto b = begin_realtime_connection("b");
    ASSERT_TRUE(b);
    ASSERT_TRUE(close_realtime_connection("b"));
    Connection cb;
    EXPECT_EQ(activate_realtime_connection(*b, cb.queue.sender, std::move(cb.cancel.sender)).error(),
              "Zarvel realtime connection was cancelled");
    EXPECT_TRUE(cb.cancel.receiver.fired());

    // A guard dropped while live removes only its own entry.
    { auto c = begin_realtime_connection("c"); }
    EXPECT_TRUE(begin_realtime_connection("c"));

    // Sending goes through a copy of the active sender; a full queue refuses.
    auto sender = active_sender("a");
    ASSERT_TRUE(sender && *sender);
    EXPECT_TRUE((*sender)->try_send("1"));
    EXPECT_TRUE((*sender)->try_send("2"));
    EXPECT_FALSE((*sender)->try_send("3"));
    EXPECT_EQ(ca2.queue.receiver.try_receive(), "1");
    EXPECT_FALSE(active_sender("b").value());

    // Close all: pending attempts and the active connection go, its cancel fires.
    auto d = begin_realtime_connection("d");
    ASSERT_TRUE(d);
    close_all_realtime();
    EXPECT_TRUE(ca2.cancel.receiver.fired());
    EXPECT_FALSE(active_sender("a").value());
    Connection cd;
    EXPECT_FALSE(activate_realtime_connection(*d, cd.queue.sender, std::move(cd.cancel.sender)));
    close_all_realtime();  // empty: nothing happens
}

TEST(RealtimeRegistry, QueueClosesWithItsLastSender) {
    auto q = make_outgoing_queue();
    int wakes = 0;
    q.receiver.set_notify([&] { ++wakes; });
    auto copy = q.sender;
    EXPECT_TRUE(copy.try_send("x"));
    q.sender = OutgoingSender();
    EXPECT_FALSE(q.receiver.finished());
    EXPECT_EQ(q.receiver.try_receive(), "x");
    copy = OutgoingSender();
    EXPECT_TRUE(q.receiver.finished());
    EXPECT_EQ(wakes, 2);

    auto q2 = make_outgoing_queue();
    { OutgoingReceiver gone = std::move(q2.receiver); }
    EXPECT_FALSE(q2.sender.try_send("late"));

    auto c = make_cancel_signal();
    bool fired = false;
    c.receiver.set_notify([&] { fired = true; });
    { CancelSender dropped = std::move(c.sender); }
    EXPECT_TRUE(fired);
    EXPECT_TRUE(c.receiver.fired());
}

TEST(RealtimeRegistry, TakeActiveIf) {
    close_all_realtime();
    auto a = begin_realtime_connection("a");
    ASSERT_TRUE(a);
    const std::string first = a->activation();
    Connection ca;
    ASSERT_TRUE(activate_realtime_connection(*a, ca.queue.sender, std::move(ca.cancel.sender)));
    take_active_if("b", first);
    EXPECT_TRUE(active_sender("a").value());
    take_active_if("a", first);
    EXPECT_FALSE(active_sender("a").value());
    EXPECT_TRUE(ca.cancel.receiver.fired());
}

// A reconnect under the id of the active connection: the older socket task may end (the backend
// hung up) after the newer attempt took the id over and before the older one heard of its
// replacement. Its clean-up must leave the newer connection in place.
TEST(RealtimeRegistry, AnOlderActivationEndingLeavesTheReconnectInPlace) {
    close_all_realtime();
    auto older = begin_realtime_connection("x");
    ASSERT_TRUE(older);
    const std::string older_activation = older->activation();
    Connection c1;
    ASSERT_TRUE(activate_realtime_connection(*older, c1.queue.sender, std::move(c1.cancel.sender)));

    auto newer = begin_realtime_connection("x");
    ASSERT_TRUE(newer);
    const std::string newer_activation = newer->activation();
    EXPECT_NE(newer_activation, older_activation);
    Connection c2;
    auto replaced = activate_realtime_connection(*newer, c2.queue.sender, std::move(c2.cancel.sender));
    ASSERT_TRUE(replaced && *replaced);

    // The older task ends before its replacement record was dropped (its cancel has not fired).
    EXPECT_FALSE(c1.cancel.receiver.fired());
    take_active_if("x", older_activation);
    auto sender = active_sender("x");
    ASSERT_TRUE(sender && *sender);
    EXPECT_TRUE((*sender)->try_send("still here"));
    EXPECT_EQ(c2.queue.receiver.try_receive(), "still here");
    EXPECT_FALSE(c2.cancel.receiver.fired());

    replaced->reset();
    EXPECT_TRUE(c1.cancel.receiver.fired());
    take_active_if("x", older_activation);  // and after it heard: still nothing removed
    EXPECT_TRUE(active_sender("x").value());

    // The newer one's own end removes it.
    take_active_if("x", newer_activation);
    EXPECT_FALSE(active_sender("x").value());
    EXPECT_TRUE(c2.cancel.receiver.fired());
}

TEST(RealtimeRegistry, Unusable) {
    EXPECT_EXIT(
        {
            poison_realtime_registry_for_tests();
            bool ok = begin_realtime_connection("x").error() == "Unable to start Zarvel realtime" &&
                      close_realtime_connection("x").error() == "Unable to close Zarvel realtime" &&
                      active_sender("x").error() == "Unable to send Zarvel realtime event";
            close_all_realtime();
            take_active_if("x", "t");
            std::exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace zarvel::realtime
