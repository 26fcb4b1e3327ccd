/*
 * Tests a channel with many senders and one receiver. Values from four threads all arrive, and
 * each sender's order is kept. The receiver sees the end only after every sender copy is dropped.
 * A sender learns when the receiver is gone. The try and timed receives return empty instead of
 * waiting.
 */
#include "pn/transport/message_channel.hpp"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace pn::transport {
namespace {

TEST(Channel, ReceiverSeesEveryMessageThenTheEndOfAllSenders) {
    auto [tx, rx] = make_channel<int>();
    std::vector<std::thread> producers;
    for (int p = 0; p < 4; ++p) {
        producers.emplace_back([tx = tx, p] {
            for (int i = 0; i < 1000; ++i) {
                ASSERT_TRUE(tx.send(p * 1000 + i));
            }
        });
    }
    { auto drop = std::move(tx); }
    std::vector<int> last(4, -1);
    int count = 0;
    while (auto v = rx.recv()) {
        // Sender p sends p*1000+i, so 2503 decodes as sender 2, index 503.
        const int p = *v / 1000;
        EXPECT_GT(*v % 1000, last[static_cast<std::size_t>(p)]);  // per-sender order kept
        last[static_cast<std::size_t>(p)] = *v % 1000;
        ++count;
    }
    for (auto& t : producers) {
        t.join();
    }
    EXPECT_EQ(count, 4000);
    EXPECT_TRUE(rx.disconnected());
}

TEST(Channel, SenderSeesWhenTheReceiverIsGone) {
    auto [tx, rx] = make_channel<std::string>();
    EXPECT_TRUE(tx.send("one"));
    EXPECT_TRUE(tx.receiver_alive());
    { auto drop = std::move(rx); }
    EXPECT_FALSE(tx.receiver_alive());
    EXPECT_FALSE(tx.send("two"));
}

TEST(Channel, TryAndTimedReceiveDoNotBlockForever) {
    auto [tx, rx] = make_channel<int>();
    EXPECT_FALSE(rx.try_recv().has_value());
    EXPECT_FALSE(rx.recv_for(std::chrono::milliseconds(10)).has_value());
    EXPECT_FALSE(rx.disconnected());
    tx.send(7);
    EXPECT_EQ(rx.recv_for(std::chrono::milliseconds(10)), 7);
    { auto drop = std::move(tx); }
    EXPECT_FALSE(rx.recv().has_value());  // returns at once: no sender left
}

}  // namespace
}  // namespace pn::transport
