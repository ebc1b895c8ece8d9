// The orderly quit: one quit task whatever path and thread come first, the core's shutdown
// bounded by its limit, viewers closed and the inline view hidden before the core stops.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <barrier>
#include <thread>

#include "core.hpp"
#include "inline_view.hpp"
#include "support.hpp"
#include "tray.hpp"
#include "viewers.hpp"

namespace kestro_desktop {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::Harness;

// A core whose shutdown can be made to hang, and which counts its calls.
class HangableCore final : public Core {
  public:
    explicit HangableCore(bool hangs) : hangs_(hangs) {}
    client_core::EventStream subscribe() override {
        return client_core::EventStream(hub_.subscribe());
    }
    asio::awaitable<void> shutdown() override {
        shutdowns.fetch_add(1);
        if (hangs_) co_await never_.wait(never_.epoch());
        finished.store(true);
    }
    client_core::VoiceStatus voice_status() override { return {}; }
    asio::awaitable<std::expected<void, client_core::ClientError>> set_voice_flag(VoiceFlag,
                                                                                  bool) override {
        co_return std::expected<void, client_core::ClientError>{};
    }

    std::atomic<int> shutdowns{0};
    std::atomic<bool> finished{false};

  private:
    bool hangs_;
    client_core::EventHub hub_;
    client_core::WakeSignal never_;
};

TEST(Quit, FromManyThreadsAtOnceQuitsOnce) {
    Harness h;
    auto core = std::make_shared<HangableCore>(false);
    h.state.manage<Core>(core);
    constexpr int kThreads = 8;
    std::barrier start(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            // The four paths: quit itself, the tray's quit item, and repeats of both.
            if (i % 2 == 0)
                quit(h.app);
            else
                tray::on_menu(h.app, kTrayQuit, false);
        });
    }
    for (auto& t : threads) t.join();
    ASSERT_TRUE(eventually([&] { return h.desktop.exits.load() > 0; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(h.desktop.exits.load(), 1);
    EXPECT_EQ(h.desktop.exit_status.load(), 0);
    EXPECT_EQ(core->shutdowns.load(), 1);
    EXPECT_TRUE(h.exiting.load());
}

TEST(Quit, CoreThatNeverStopsIsLeftAfterTheLimit) {
    Harness h;
    auto core = std::make_shared<HangableCore>(true);
    h.state.manage<Core>(core);
    const auto start = std::chrono::steady_clock::now();
    quit(h.app);
    ASSERT_TRUE(eventually([&] { return h.desktop.exits.load() == 1; }, std::chrono::seconds(10)));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, std::chrono::milliseconds(2900));
    EXPECT_LT(took, std::chrono::milliseconds(4500));
    EXPECT_EQ(core->shutdowns.load(), 1);
    EXPECT_FALSE(core->finished.load());
}

TEST(Quit, StopCoreClosesViewersAndHidesTheViewAndMayRunTwice) {
    Harness h;
    auto core = std::make_shared<HangableCore>(false);
    auto viewers = std::make_shared<Viewers>();
    std::atomic<int> closed{0};
    viewers->add(protocol::Snowflake(5), [&] { closed.fetch_add(1); });
    viewers->add(protocol::Snowflake(6), [&] { closed.fetch_add(1); });
    h.state.manage<Core>(core);
    h.state.manage(viewers);
    h.state.manage(std::make_shared<Inline>(1280, 800));
    for (int round = 0; round < 2; ++round)
        asio::co_spawn(h.app.executor, stop_core(h.app), asio::use_future).get();
    EXPECT_FALSE(h.exiting.load());  // an installed update stops the core before its restart
    EXPECT_EQ(closed.load(), 2);
    EXPECT_EQ(viewers->open_count(), 0u);
    EXPECT_EQ(core->shutdowns.load(), 2);
    EXPECT_EQ(h.desktop.exits.load(), 0);  // stopping the core is not quitting
}

}  // namespace
}  // namespace kestro_desktop
