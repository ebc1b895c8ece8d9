/*
 * Exercises the sender and receiver pair of a media channel across threads and lifetimes: order
 * per producer, timed waits, a capacity limit, and what each side sees once the other has gone.
 * The tests end one side by moving it into a local that dies at its closing brace. A receiver
 * reaches the end only when the last sender copy is gone and the queue is drained, so a test that
 * reads to the end first gives up its own sender.
 */
#include "media_engine/channel.hpp"
#include "media_engine/events.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <utility>
#include <variant>
#include <vector>

namespace {

using namespace media_engine;
using namespace std::chrono_literals;

TEST(MediaEventChannel, SendAfterTheReceiverWentFailsWithoutBlocking) {
    auto [tx, rx] = events::event_channel();
    auto other = tx;
    EXPECT_TRUE(tx.send(events::Reconnecting{}));
    { auto gone = std::move(rx); }
    // The first event is still unread when the receiver goes; a later send has to report false
    // from the original and from its copy.
    EXPECT_FALSE(tx.send(events::Reconnected{}));
    EXPECT_FALSE(other.send(events::Reconnected{}));
}

TEST(MediaEventChannel, EachProducersEventsArriveInOrder) {
    auto [tx, rx] = events::event_channel();
    constexpr int kProducers = 4, kEach = 2000;
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([p, sender = tx] {
            for (int i = 0; i < kEach; ++i) {
                sender.send(events::ConnectionQuality{std::to_string(p), i});
            }
        });
    }
    { auto last = std::move(tx); }  // only the producers' copies remain
    std::vector<int> next(kProducers, 0);
    int total = 0;
    // This loop ends when the last producer thread has dropped its copy; a sender still held here
    // would leave it waiting forever.
    while (auto event = rx.receive()) {
        const auto& q = std::get<events::ConnectionQuality>(*event);
        int p = std::stoi(q.identity);
        // Producers may interleave freely, so the expected number is kept per producer.
        ASSERT_EQ(q.grade, next[p]) << "producer " << p;
        ++next[p];
        ++total;
    }
    for (auto& t : producers) t.join();
    EXPECT_EQ(total, kProducers * kEach);
}

TEST(MediaEventChannel, ReceiveEndsWhenTheLastSenderGoesAndWaitsAreBounded) {
    auto [tx, rx] = channel<int>();
    EXPECT_EQ(rx.try_receive(), std::nullopt);
    auto started = std::chrono::steady_clock::now();
    // The sender is still alive, so an empty result here means the time ran out, not that the
    // channel ended.
    EXPECT_EQ(rx.receive_for(20ms), std::nullopt);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 20ms);
    tx.send(1);
    tx.send(2);
    { auto gone = std::move(tx); }
    // True although 1 and 2 are still queued: the senders being gone does not discard what they
    // sent.
    EXPECT_TRUE(rx.senders_gone());
    EXPECT_EQ(rx.receive(), 1);
    EXPECT_EQ(rx.receive(), 2);
    EXPECT_EQ(rx.receive(), std::nullopt);
}

TEST(MediaEventChannel, AWaitingReceiverWakesOnASend) {
    auto [tx, rx] = channel<int>();
    std::thread late([sender = tx] {
        std::this_thread::sleep_for(10ms);
        sender.send(7);
    });
    EXPECT_EQ(rx.receive_for(10s), 7);
    late.join();
}

TEST(MediaEventChannel, ABoundedChannelKeepsTheNewestValuesForAReceiverThatStoppedReading) {
    auto [tx, rx] = channel<std::unique_ptr<int>>(4);
    // A send into the full queue still succeeds and pushes out the oldest value, so 996 to 999
    // remain of 0 to 999.
    for (int i = 0; i < 1000; ++i) EXPECT_TRUE(tx.send(std::make_unique<int>(i)));
    EXPECT_EQ(rx.queued(), 4u);
    std::vector<int> got;
    while (auto v = rx.try_receive()) got.push_back(**v);
    EXPECT_EQ(got, (std::vector<int>{996, 997, 998, 999}));
    EXPECT_EQ(rx.queued(), 0u);
    // Unbounded stays unbounded.
    auto [all_tx, all_rx] = channel<int>();
    for (int i = 0; i < 1000; ++i) all_tx.send(i);
    int count = 0;
    while (all_rx.try_receive()) ++count;
    EXPECT_EQ(count, 1000);
}

// A channel's receiver whose first wait that gives up runs `meanwhile` before it returns: what
// another thread may do just then, between a reader's wait and its look at the channel's end.
struct LateLastSend {
    Receiver<int>& rx;
    std::function<void()> meanwhile;

    std::optional<int> receive_for(std::chrono::milliseconds limit) {
        auto value = rx.receive_for(limit);
        // The hook is cleared before it runs, so it fires once; what it sends is left for a later
        // read, as this wait's empty result is already fixed.
        if (!value && meanwhile) std::exchange(meanwhile, nullptr)();
        return value;
    }
    bool ended() const { return rx.ended(); }
};

TEST(ChannelReader, TakesTheValueSentAsItsSenderWentWhileAWaitGaveUp) {
    auto [tx, rx] = channel<int>();
    tx.send(1);
    std::optional<Sender<int>> last(std::move(tx));
    // A room's end: its last event, then its sender goes.
    LateLastSend reader{rx, [&] {
                            last->send(2);
                            last.reset();
                        }};
    std::vector<int> taken;
    // The first wait takes 1, the second gives up, and the hook then sends 2 and drops the only
    // sender. The loop must read once more before it stops; ending on the missing sender alone
    // would lose the 2.
    take_until_ended(std::stop_token{}, reader, 1ms, [&](int v) {
        taken.push_back(v);
        return true;
    });
    EXPECT_EQ(taken, (std::vector{1, 2}));
    EXPECT_TRUE(rx.ended());
}

}  // namespace
