#include "platform/sync.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <future>
#include <memory>
#include <random>
#include <thread>

namespace asio = boost::asio;
using namespace std::chrono_literals;
using platform::Clock;

namespace {

// An io_context run by several threads, and a way to run one coroutine on it to its end with a
// watchdog, so that a lost wake fails the test instead of hanging it.
class Pool {
  public:
    explicit Pool(int threads = 4) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~Pool() { stop(); }

    asio::io_context& io() { return io_; }

    void stop() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
        threads_.clear();
    }

    template <class T>
    std::future<T> spawn(asio::awaitable<T> task) {
        auto promise = std::make_shared<std::promise<T>>();
        auto future = promise->get_future();
        asio::co_spawn(io_, std::move(task), [promise](std::exception_ptr error, T value) {
            if (error)
                promise->set_exception(error);
            else
                promise->set_value(std::move(value));
        });
        return future;
    }

    // The coroutine's result, or nothing when it did not end within the limit.
    template <class T>
    std::optional<T> run(asio::awaitable<T> task, std::chrono::seconds limit = 60s) {
        auto future = spawn(std::move(task));
        if (future.wait_for(limit) != std::future_status::ready) return std::nullopt;
        return future.get();
    }

  private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// ---------------------------------------------------------------------------------------------
// Queue

struct Item {
    int producer;
    int index;
};

TEST(Queue, ManyProducersDeliverEverythingInOrderAndCloseWithTheLastSender) {
    constexpr int kProducers = 6;
    constexpr int kItems = 5000;
    auto [sender, receiver] = platform::make_queue<Item>();
    std::atomic<int> senders_alive{kProducers};
    Pool pool(4);

    auto consume = [](platform::Receiver<Item> receiver,
                      std::atomic<int>& senders_alive) -> asio::awaitable<bool> {
        std::vector<int> next(kProducers, 0);
        int received = 0;
        while (auto item = co_await receiver.receive()) {
            // Per sender, values arrive in the order they were sent, none lost or repeated.
            EXPECT_EQ(item->index, next[item->producer]) << "producer " << item->producer;
            next[item->producer] = item->index + 1;
            ++received;
        }
        // Closed only once every sender is gone, and only after the last value.
        EXPECT_EQ(senders_alive.load(), 0);
        EXPECT_EQ(received, kProducers * kItems);
        co_return true;
    };
    auto done = pool.spawn(consume(std::move(receiver), senders_alive));

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([copy = sender, p, &senders_alive]() mutable {
            std::mt19937 pause(p);
            for (int i = 0; i < kItems; ++i) {
                ASSERT_TRUE(copy.send(Item{p, i}));
                // Pauses let the consumer drain the queue and wait, so wakes are exercised.
                if (pause() % 64 == 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
            }
            senders_alive.fetch_sub(1);
            auto moved = std::move(copy);  // a moved-to sender still counts; goes at scope end
        });
    }
    {
        auto original = std::move(sender);  // the original goes first, the copies keep it open
    }
    for (auto& producer : producers) producer.join();

    ASSERT_EQ(done.wait_for(60s), std::future_status::ready) << "receive never saw the close";
    EXPECT_TRUE(done.get());
}

TEST(Queue, StaysOpenWhileACopyLivesAndDrainsBeforeReportingClosed) {
    auto [sender, receiver] = platform::make_queue<int>();
    auto copy = sender;
    Pool pool(2);
    ASSERT_TRUE(sender.send(1));
    ASSERT_TRUE(sender.send(2));
    { auto gone = std::move(sender); }
    EXPECT_FALSE(copy.is_closed());

    auto three = [](platform::Receiver<int>& receiver) -> asio::awaitable<std::vector<int>> {
        std::vector<int> seen;
        for (int i = 0; i < 3; ++i) {
            auto value = co_await receiver.receive();
            seen.push_back(value ? *value : -1);
        }
        co_return seen;
    };
    auto result = pool.spawn(three(receiver));
    // Two values, then the third receive waits: a copy of the sender is still alive.
    EXPECT_EQ(result.wait_for(100ms), std::future_status::timeout);
    { auto gone = std::move(copy); }
    ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(result.get(), (std::vector<int>{1, 2, -1}));
}

TEST(Queue, SendFailsAndDropsTheValueOnceTheReceiverIsGone) {
    auto [sender, receiver] = platform::make_queue<std::shared_ptr<int>>();
    auto queued = std::make_shared<int>(1);
    ASSERT_TRUE(sender.send(queued));
    EXPECT_FALSE(sender.is_closed());
    { auto gone = std::move(receiver); }
    // Values still queued are released with the receiver, later ones are refused.
    EXPECT_EQ(queued.use_count(), 1);
    auto refused = std::make_shared<int>(2);
    EXPECT_FALSE(sender.send(refused));
    EXPECT_EQ(refused.use_count(), 1);
    EXPECT_TRUE(sender.is_closed());
}

TEST(Queue, AWaitingReceiveOutlivesItsIoContextWithoutLeakOrCrash) {
    auto [sender, receiver] = platform::make_queue<int>();
    {
        asio::io_context io;
        asio::co_spawn(
            io,
            [](platform::Receiver<int> receiver) -> asio::awaitable<void> {
                co_await receiver.receive();
                ADD_FAILURE() << "nothing was sent";
            }(std::move(receiver)),
            asio::detached);
        io.run_for(20ms);
    }                              // the suspended coroutine is destroyed with the io_context
    EXPECT_FALSE(sender.send(1));  // its receiver went with it; no waiter is left to wake
}

// A sender that waits for room before each value, on an io_context run by the test: what it has
// sent when it can go no further, and whether it was let go because the receiver went.
struct RoomWaiter {
    std::vector<int> sent;
    std::optional<bool> ended_with_room;  // set when the coroutine ends
};

asio::awaitable<void> send_with_room(platform::Sender<int>& tx, platform::QueueBound bound,
                                     std::size_t bytes, RoomWaiter& out) {
    for (int i = 0;; ++i) {
        if (!co_await tx.wait_for_room(bound)) {
            out.ended_with_room = false;
            co_return;
        }
        tx.send(i, bytes);
        out.sent.push_back(i);
    }
}

TEST(Queue, ASenderWaitingForRoomGoesOnOnlyAsTheReceiverTakes) {
    struct Case {
        const char* what;
        platform::QueueBound bound;
        std::size_t bytes;  // of each value
        std::size_t held;   // values queued once the sender waits
    };
    const Case cases[] = {
        {"the count binds", {3, 1000}, 10, 3},
        {"the bytes bind, the last value past them", {100, 25}, 10, 3},
        {"a value larger than the byte bound goes alone", {100, 25}, 40, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        asio::io_context io;
        auto queue = platform::make_queue<int>();
        auto& [tx, rx] = queue;
        RoomWaiter waiter;
        asio::co_spawn(io, send_with_room(tx, c.bound, c.bytes, waiter), asio::detached);
        io.poll();
        EXPECT_EQ(rx.load(), (platform::QueueLoad{c.held, c.held * c.bytes}));
        for (int taken = 0; taken < 3; ++taken) {
            EXPECT_EQ(rx.try_receive(), taken);
            io.poll();
            EXPECT_EQ(rx.load().count, c.held);  // one taken, one more sent
        }
        EXPECT_EQ(waiter.sent.size(), c.held + 3);
        EXPECT_FALSE(waiter.ended_with_room);
        { auto gone = std::move(rx); }  // a sender waiting for a receiver that went is let go
        io.poll();
        EXPECT_EQ(waiter.ended_with_room, false);
    }
}

TEST(Queue, SendWithinPutsOneMarkerInPlaceOfABacklogOverTheBound) {
    struct Case {
        const char* what;
        platform::QueueBound bound;
        std::vector<std::size_t> bytes;  // of the values 1, 2, ... sent without a receive
        std::vector<int> received;       // -1: the marker
    };
    const Case cases[] = {
        {"within the bound", {3, 100}, {10, 10, 10}, {1, 2, 3}},
        {"one value too many", {3, 100}, {10, 10, 10, 10, 10}, {-1, 5}},
        {"over the bytes", {10, 25}, {10, 10, 10, 10}, {-1, 4}},
        {"a value larger than the byte bound stays alone", {10, 25}, {40}, {1}},
        {"and then goes with the next", {10, 25}, {40, 1}, {-1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto [tx, rx] = platform::make_queue<int>();
        for (std::size_t i = 0; i < c.bytes.size(); ++i)
            ASSERT_TRUE(tx.send_within(static_cast<int>(i + 1), c.bytes[i], c.bound, -1));
        std::vector<int> received;
        while (auto v = rx.try_receive()) received.push_back(*v);
        EXPECT_EQ(received, c.received);
        EXPECT_EQ(rx.load(), platform::QueueLoad{});
    }
    auto [tx, rx] = platform::make_queue<int>();
    { auto gone = std::move(rx); }
    EXPECT_FALSE(tx.send_within(1, 1, {1, 1}, -1));
}

// ---------------------------------------------------------------------------------------------
// WakeSignal

TEST(WakeSignal, NoWakeIsLostBetweenLookingForWorkAndWaiting) {
    constexpr int kProducers = 4;
    constexpr int kRounds = 4000;
    constexpr int kConsumers = 3;
    platform::WakeSignal signal;
    std::array<std::atomic<int>, kConsumers> pending{};
    Pool pool(4);

    auto consume = [](platform::WakeSignal& signal,
                      std::atomic<int>& pending) -> asio::awaitable<int> {
        int taken = 0;
        while (taken < kProducers * kRounds) {
            const auto seen = signal.epoch();
            taken += pending.exchange(0);
            if (taken < kProducers * kRounds) co_await signal.wait(seen);
        }
        co_return taken;
    };
    std::vector<std::future<int>> consumers;
    for (auto& counter : pending) consumers.push_back(pool.spawn(consume(signal, counter)));

    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; ++p) {
        producers.emplace_back([&, p] {
            std::mt19937 pause(p);
            for (int i = 0; i < kRounds; ++i) {
                for (auto& counter : pending) counter.fetch_add(1);
                signal.notify();
                if (pause() % 32 == 0) std::this_thread::sleep_for(std::chrono::microseconds(20));
            }
        });
    }
    for (auto& producer : producers) producer.join();
    for (auto& consumer : consumers) {
        // A lost wake leaves a consumer asleep with work pending.
        ASSERT_EQ(consumer.wait_for(60s), std::future_status::ready) << "a wake was lost";
        EXPECT_EQ(consumer.get(), kProducers * kRounds);
    }
}

TEST(WakeSignal, WaitEndsAtOnceWhenTheEpochAlreadyMoved) {
    platform::WakeSignal signal;
    Pool pool(1);
    const auto seen = signal.epoch();
    signal.notify();
    auto waited = [](platform::WakeSignal& signal, std::uint64_t seen) -> asio::awaitable<bool> {
        co_return co_await signal.wait_for(seen, 10s);
    };
    const auto start = Clock::now();
    EXPECT_EQ(pool.run(waited(signal, seen)), true);
    EXPECT_LT(Clock::now() - start, 5s);
}

TEST(WakeSignal, TimeLimitFiresWithoutNotifyAndANotifyBeatsIt) {
    platform::WakeSignal signal;
    Pool pool(2);
    auto waited = [](platform::WakeSignal& signal,
                     Clock::duration limit) -> asio::awaitable<bool> {
        co_return co_await signal.wait_for(signal.epoch(), limit);
    };

    auto start = Clock::now();
    EXPECT_EQ(pool.run(waited(signal, 50ms)), false);
    EXPECT_GE(Clock::now() - start, 50ms);

    start = Clock::now();
    auto woken = pool.spawn(waited(signal, 30s));
    std::this_thread::sleep_for(20ms);
    signal.notify();
    ASSERT_EQ(woken.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(woken.get());
    EXPECT_LT(Clock::now() - start, 10s);
}

TEST(WakeSignal, RepeatedTimeoutsLeaveNoWaiterBehind) {
    // Timed-out waiters must leave the list; otherwise memory grows with every wait (ASan's
    // leak check sees frames kept by the list only if they were never released).
    platform::WakeSignal signal;
    Pool pool(2);
    auto many = [](platform::WakeSignal& signal) -> asio::awaitable<int> {
        int timeouts = 0;
        for (int i = 0; i < 200; ++i)
            if (!co_await signal.wait_for(signal.epoch(), 1ms)) ++timeouts;
        co_return timeouts;
    };
    EXPECT_EQ(pool.run(many(signal)), 200);
    signal.notify();  // wakes nobody, touches nothing freed
}

// A sender on a thread of its own may notify while the waiting side's io_context is going away
// (a media event thread outliving the core's runtime). The notify takes its waiters out of the
// list at once and wakes them one after the other; here the last of them waits on an
// io_context that is destroyed while the many before it are still being woken, so its wake
// comes after that io_context is gone and must touch nothing of it.
TEST(WakeSignal, AWakeAfterTheWaitsIoContextWentTouchesNothingOfIt) {
    auto wait_once = [](platform::WakeSignal& signal) -> asio::awaitable<void> {
        co_await signal.wait(signal.epoch());
    };
    for (int round = 0; round < 3; ++round) {
        platform::WakeSignal signal;
        asio::io_context ahead;  // woken first: keeps the notify busy
        for (int i = 0; i < 20'000; ++i) asio::co_spawn(ahead, wait_once(signal), asio::detached);
        ahead.poll();
        auto last = std::make_unique<asio::io_context>();
        asio::co_spawn(*last, wait_once(signal), asio::detached);
        last->poll();

        const std::uint64_t before = signal.epoch();
        std::thread notifier([&signal] { signal.notify(); });
        while (signal.epoch() == before) std::this_thread::yield();
        last.reset();  // its wait goes with it while the notify still wakes the others
        notifier.join();
        ahead.run();  // the woken waits end
    }
}

// ---------------------------------------------------------------------------------------------
// WatchFlag

TEST(WatchFlag, SetFromAnotherThreadReleasesEveryWaiter) {
    constexpr int kWaiters = 200;
    platform::WatchFlag stop;
    Pool pool(4);
    auto waiter = [](platform::WatchFlag& flag) -> asio::awaitable<bool> {
        co_return co_await flag.wait(true);
    };
    std::vector<std::future<bool>> waiting;
    for (int i = 0; i < kWaiters; ++i) waiting.push_back(pool.spawn(waiter(stop)));
    std::thread setter([&] {
        std::this_thread::sleep_for(10ms);
        stop.set();
    });
    setter.join();
    for (auto& one : waiting) {
        ASSERT_EQ(one.wait_for(30s), std::future_status::ready);
        EXPECT_TRUE(one.get());
    }
    EXPECT_TRUE(stop.value());
}

TEST(WatchFlag, WaitsForTheAskedValueWithATimeLimit) {
    platform::WatchFlag flag(true);
    Pool pool(2);
    auto waited = [](platform::WatchFlag& flag, bool value,
                     Clock::duration limit) -> asio::awaitable<bool> {
        co_return co_await flag.wait_for(value, limit);
    };
    EXPECT_EQ(pool.run(waited(flag, true, 10s)), true);     // already holds it
    EXPECT_EQ(pool.run(waited(flag, false, 30ms)), false);  // never cleared
    flag.set(true);  // setting the held value changes nothing
    auto cleared = pool.spawn(waited(flag, false, 30s));
    std::this_thread::sleep_for(10ms);
    flag.set(false);
    ASSERT_EQ(cleared.wait_for(10s), std::future_status::ready);
    EXPECT_TRUE(cleared.get());
}

// ---------------------------------------------------------------------------------------------
// Completion

TEST(Completion, DeliversAValueGivenOnAnotherThread) {
    Pool pool(2);
    auto [completer, completion] = platform::make_completion<std::unique_ptr<int>>();
    auto waited =
        [](platform::Completion<std::unique_ptr<int>> completion) -> asio::awaitable<int> {
        auto result = co_await completion.wait();
        co_return result ? **result : -1;
    };
    auto value = pool.spawn(waited(std::move(completion)));
    std::thread giver([&completer] { EXPECT_TRUE(completer.complete(std::make_unique<int>(7))); });
    giver.join();
    ASSERT_EQ(value.wait_for(10s), std::future_status::ready);
    EXPECT_EQ(value.get(), 7);
    EXPECT_FALSE(completer.complete(std::make_unique<int>(8)));  // one shot
}

TEST(Completion, ReportsAbandonedTimedOutAndTakenOnce) {
    Pool pool(2);
    using Result = std::expected<int, platform::CompletionError>;
    auto wait_for = [](platform::Completion<int>& completion,
                       Clock::duration limit) -> asio::awaitable<Result> {
        co_return co_await completion.wait_for(limit);
    };
    {
        auto [completer, completion] = platform::make_completion<int>();
        { auto gone = std::move(completer); }
        EXPECT_EQ(pool.run(wait_for(completion, 10s)),
                  Result(std::unexpect, platform::CompletionError::Abandoned));
    }
    {
        auto [completer, completion] = platform::make_completion<int>();
        EXPECT_EQ(pool.run(wait_for(completion, 20ms)),
                  Result(std::unexpect, platform::CompletionError::TimedOut));
        // The time limit ended that wait only: the value still arrives for the next one.
        EXPECT_TRUE(completer.complete(3));
        EXPECT_EQ(pool.run(wait_for(completion, 10s)), Result(3));
        EXPECT_EQ(pool.run(wait_for(completion, 10s)),
                  Result(std::unexpect, platform::CompletionError::Abandoned));
    }
    {
        // An abandoning waiter that is already waiting is woken, not left to its time limit.
        auto [completer, completion] = platform::make_completion<int>();
        const auto start = Clock::now();
        auto result = pool.spawn(wait_for(completion, 30s));
        std::this_thread::sleep_for(10ms);
        { auto gone = std::move(completer); }
        ASSERT_EQ(result.wait_for(10s), std::future_status::ready);
        EXPECT_EQ(result.get(), Result(std::unexpect, platform::CompletionError::Abandoned));
        EXPECT_LT(Clock::now() - start, 10s);
    }
}

TEST(Completion, RacesBetweenTheTimeLimitAndLateCompletionsEndCleanly) {
    // Completions given around the time limit, many after their waiter gave up and destroyed
    // its Completion: every wait ends once, with the value or TimedOut, and nothing crashes.
    constexpr int kCount = 2000;
    std::vector<platform::Completer<int>> completers;
    std::vector<std::future<int>> results;
    Pool pool(4);
    auto waiter = [](platform::Completion<int> completion) -> asio::awaitable<int> {
        auto result = co_await completion.wait_for(2ms);
        if (result) co_return *result;
        EXPECT_EQ(result.error(), platform::CompletionError::TimedOut);
        co_return -1;
    };
    for (int i = 0; i < kCount; ++i) {
        auto [completer, completion] = platform::make_completion<int>();
        completers.push_back(std::move(completer));
        results.push_back(pool.spawn(waiter(std::move(completion))));
    }
    std::vector<std::thread> givers;
    std::atomic<int> given{0};
    for (int t = 0; t < 4; ++t) {
        givers.emplace_back([&, t] {
            std::mt19937 jitter(t);
            for (int i = t; i < kCount; i += 4) {
                if (jitter() % 8 == 0) std::this_thread::sleep_for(std::chrono::microseconds(500));
                if (completers[i].complete(i)) given.fetch_add(1);
            }
        });
    }
    for (auto& giver : givers) giver.join();
    EXPECT_EQ(given.load(), kCount);
    int delivered = 0;
    int timed_out = 0;
    for (int i = 0; i < kCount; ++i) {
        ASSERT_EQ(results[i].wait_for(30s), std::future_status::ready);
        const int value = results[i].get();
        if (value == -1)
            ++timed_out;
        else {
            EXPECT_EQ(value, i);
            ++delivered;
        }
    }
    EXPECT_EQ(delivered + timed_out, kCount);
}

}  // namespace
