// The core's end: work in flight when the runtime stops, or when the last handle goes, never
// keeps the core or its runtime alive.
#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include <future>

#include "client_core/testing/held_pool.hpp"
#include "voice_fixture.hpp"

namespace client_core::voice_test {
namespace {

using client_core::testing::hold_until_stopped;

// Set once, by the first of any number of callers.
struct Signal {
    std::promise<void> promise;
    std::atomic_flag fired;
    void fire() {
        if (!fired.test_and_set()) promise.set_value();
    }
};

asio::awaitable<void> wait_an_hour(std::shared_ptr<Signal> waiting) {
    asio::steady_timer timer(co_await asio::this_coro::executor, 1h);
    waiting->fire();
    co_await timer.async_wait(asio::use_awaitable);
}

// Joined to channel 300, then the room drops and the first rejoin fails: the loop waits for
// far longer than the test runs.
void wait_in_rejoin(VoiceCore& core) {
    auto waiting = std::make_shared<Signal>();
    auto waits = waiting->promise.get_future();
    VoiceClock clock = VoiceClock::steady();
    clock.sleep = [waiting](std::chrono::nanoseconds) { return wait_an_hour(waiting); };
    core.inner->voice.set_clock(std::move(clock));
    core.server.on("POST", "/v1/channels/*", Reply::text(503, "down"));
    core.media->end_room("MediaFailure");
    ASSERT_EQ(waits.wait_for(10s), std::future_status::ready);
}

// Only the watched pointers are left; the fixture's destructor then has nothing to do.
void drop_handles(VoiceCore& core) {
    core.stream.reset();
    core.inner.reset();
    core.client.reset();
}

TEST(CoreShutdown, StoppingTheRuntimeWithWorkInFlightFreesTheCoreAndItsRuntime) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    // The server never answers the own flags.
    core.server.on("PATCH", "/v1/guilds/*", Reply::freeze());
    core.run(client_core::calls::set_mute(*core.client, false, true));
    ASSERT_TRUE(eventually([&] { return !core.server.requests("PATCH", "/v1/guilds/*").empty(); }));
    wait_in_rejoin(core);
    // A preferences save still queued when the runtime stops.
    hold_until_stopped(core.inner->runtime->blocking());
    core.client->set_ptt_binding(PttBinding{"KeyV", "V"});

    const std::weak_ptr<Inner> watched_core = core.inner;
    const std::weak_ptr<Runtime> watched_runtime = core.inner->runtime;
    core.inner->runtime->stop();
    drop_handles(core);
    EXPECT_TRUE(watched_core.expired());
    EXPECT_TRUE(watched_runtime.expired());
}

TEST(CoreShutdown, TheLastHandleGoingDuringARejoinWaitFreesTheCore) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    wait_in_rejoin(core);
    const std::weak_ptr<Inner> watched_core = core.inner;
    const std::weak_ptr<Runtime> watched_runtime = core.inner->runtime;
    drop_handles(core);
    EXPECT_TRUE(eventually([&] { return watched_core.expired(); }));
    EXPECT_TRUE(eventually([&] { return watched_runtime.expired(); }));
}

// On a thread of the runtime the room is left on the blocking pool, by a job that holds the
// room alone.
TEST(CoreShutdown, TheLastHandleGoingOnARuntimeThreadInVoiceLeavesWithoutTheCore) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    const std::weak_ptr<Inner> watched_core = core.inner;
    const std::shared_ptr<Runtime> runtime = core.inner->runtime;
    std::optional<Client> last = std::move(core.client);
    drop_handles(core);
    std::promise<bool> gone;
    asio::post(runtime->executor(), [&last, &gone, watched_core] {
        last.reset();
        gone.set_value(watched_core.expired());
    });
    EXPECT_TRUE(gone.get_future().get());
    EXPECT_TRUE(eventually([&] { return core.media->closed(); }));
    runtime->stop();
}

}  // namespace
}  // namespace client_core::voice_test
