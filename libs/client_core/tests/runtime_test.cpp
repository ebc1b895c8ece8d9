// The runtime's stop: whatever its pools still hold is destroyed then, not when the runtime
// itself goes, since what they hold may be what keeps the runtime alive.
#include "client_core/runtime.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <future>
#include <memory>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "client_core/testing/held_pool.hpp"

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using client_core::Runtime;
using client_core::testing::hold_until_stopped;
using Token = std::shared_ptr<int>;

// Waits far longer than any test, holding `held`; `waiting` is set once it waits.
asio::awaitable<void> wait_holding([[maybe_unused]] std::shared_ptr<void> held,
                                   std::shared_ptr<std::promise<void>> waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting->set_value();
    co_await timer.async_wait(asio::use_awaitable);
}

int no_work() {
    return 0;
}

asio::awaitable<void> blocking_call_holding(Runtime& runtime, [[maybe_unused]] Token held,
                                            std::shared_ptr<std::promise<void>> calling) {
    calling->set_value();
    (void)co_await runtime.on_blocking(&no_work);
}

struct StopCase {
    const char* name;
    // Hands `token` to the runtime and returns once it is there.
    std::function<void(Runtime&, Token)> hand_over;
};

TEST(RuntimeStop, DestroysWhatThePoolsStillHold) {
    const StopCase cases[] = {
        {"a handler queued on the io pool",
         [](Runtime& rt, Token token) {
             hold_until_stopped(rt.executor());
             asio::post(rt.executor(), [token] {});
         }},
        {"a handler queued on the blocking pool",
         [](Runtime& rt, Token token) {
             hold_until_stopped(rt.blocking());
             asio::post(rt.blocking(), [token] {});
         }},
        {"a coroutine waiting on a timer",
         [](Runtime& rt, Token token) {
             auto waiting = std::make_shared<std::promise<void>>();
             auto waits = waiting->get_future();
             asio::co_spawn(rt.executor(), wait_holding(std::move(token), std::move(waiting)),
                            asio::detached);
             waits.wait();
         }},
        {"a coroutine waiting for a blocking call that never ran",
         [](Runtime& rt, Token token) {
             hold_until_stopped(rt.blocking());
             auto calling = std::make_shared<std::promise<void>>();
             auto calls = calling->get_future();
             asio::co_spawn(rt.executor(),
                            blocking_call_holding(rt, std::move(token), std::move(calling)),
                            asio::detached);
             calls.wait();
         }},
    };
    for (const auto& c : cases) {
        auto runtime = Runtime::start(2, 2);
        auto token = std::make_shared<int>(0);
        const std::weak_ptr<int> watched = token;
        c.hand_over(*runtime, std::move(token));
        runtime->stop();
        EXPECT_TRUE(watched.expired()) << c.name;
    }
}

// A task that holds its own runtime is the cycle every copy of the HTTP client makes.
TEST(RuntimeStop, ATaskHoldingItsOwnRuntimeLetsItGo) {
    auto runtime = Runtime::start(2, 2);
    const std::weak_ptr<Runtime> watched = runtime;
    auto waiting = std::make_shared<std::promise<void>>();
    auto waits = waiting->get_future();
    asio::co_spawn(runtime->executor(), wait_holding(runtime, std::move(waiting)), asio::detached);
    waits.wait();
    runtime->stop();
    runtime.reset();
    EXPECT_TRUE(watched.expired());
}

}  // namespace
