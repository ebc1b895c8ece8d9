// The idle watcher's rule for a reading, and its loop against a scripted source: every
// reading goes to the core, which tells the gateway only the changes.
#include <gtest/gtest.h>

#include <cmath>
#include <deque>
#include <limits>
#include <mutex>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "idle.hpp"
#include "support.hpp"

namespace kestro_desktop::idle {
namespace {

// Checks the step from seconds without input to an idle state, first as a bare rule and then
// through a running Watcher. The watcher tests build a client on in-memory storage and hand the
// Watcher a ScriptedSource, keeping a raw pointer to count its readings. That pointer is used only
// inside the watcher's scope, whose end also stops the loop before results are examined.
TEST(IdleRule, IdleFromSixHundredWholeSecondsAndBadReadingsSkipped) {
    struct Case {
        double seconds;
        std::optional<bool> idle;
    };
    // The limit is not rounded: 599.999999 is still active and 600 is idle. Negative and
    // non-finite readings give no answer at all, which differs from false, since false would
    // report the user as active.
    const Case cases[] = {
        {0, false},
        {599.9, false},
        {599.999999, false},
        {600, true},
        {600.4, true},
        {1e12, true},
        {-0.001, std::nullopt},
        {-600, std::nullopt},
        {std::nan(""), std::nullopt},
        {std::numeric_limits<double>::infinity(), std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(is_idle(c.seconds), c.idle) << c.seconds;
}

// Readings in order; the last one repeats. None stands for a failed reading.
class ScriptedSource final : public Source {
  public:
    explicit ScriptedSource(std::deque<std::optional<double>> readings)
        : readings_(std::move(readings)) {}
    // The lock lets the test poll taken() while the watcher reads. The last entry is never popped,
    // so front() stays valid as long as the script starts with at least one reading.
    std::optional<double> seconds_since_input() override {
        std::lock_guard lock(mutex_);
        ++taken_;
        auto r = readings_.front();
        if (readings_.size() > 1) readings_.pop_front();
        return r;
    }
    int taken() {
        std::lock_guard lock(mutex_);
        return taken_;
    }

  private:
    std::mutex mutex_;
    std::deque<std::optional<double>> readings_;
    int taken_ = 0;
};

TEST(IdleWatcher, ReportsEveryReadingAndTheGatewayHearsOnlyChanges) {
    auto client = *client_core::Client::create(
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>()));
    auto [session, commands] =
        client_core::session::begin(*client_core::testing::inner(client), "https://chat.example",
                                    protocol::rest::Secret("tok"));
    // 700 turns idle on; the failed reading, NaN and -3 are skipped; 650 and 601 change nothing; 2
    // turns idle off and 1.5 repeats that. Eight readings therefore make two commands.
    auto source = std::make_unique<ScriptedSource>(
        std::deque<std::optional<double>>{700, std::nullopt, 650, std::nan(""), -3, 601, 2, 1.5});
    auto* script = source.get();
    {
        Watcher watcher(client, std::move(source), std::chrono::milliseconds(2));
        // More than ten readings means that all eight scripted ones were taken and the last has
        // repeated.
        ASSERT_TRUE(testing::eventually([&] { return script->taken() > 10; }));
    }
    using client_core::GatewayCommand;
    std::vector<GatewayCommand> sent;
    while (auto c = commands.try_receive()) sent.push_back(std::move(*c));
    EXPECT_EQ(sent, (std::vector<GatewayCommand>{
                        {GatewayCommand::Presence{true, std::nullopt}},
                        {GatewayCommand::Presence{false, std::nullopt}},
                    }));
    EXPECT_FALSE(client_core::testing::inner(client)->idle_flag.load());
}

TEST(IdleWatcher, StopsAtOnceInsteadOfSleepingOutItsPeriod) {
    auto client = *client_core::Client::create(
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>()));
    auto source = std::make_unique<ScriptedSource>(std::deque<std::optional<double>>{1});
    auto* script = source.get();
    // Taken before the watcher exists, so the two seconds cover both its first reading, which must
    // not wait for the period, and its destruction in the middle of a 5 s wait.
    const auto begun = std::chrono::steady_clock::now();
    {
        Watcher watcher(client, std::move(source));  // every 5 s
        ASSERT_TRUE(testing::eventually([&] { return script->taken() == 1; }));
    }
    EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(2));
}

}  // namespace
}  // namespace kestro_desktop::idle
