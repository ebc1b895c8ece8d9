// The device watcher's decision for one batch of reopen requests, and the batching itself on a
// clock the test drives.
#include "media_engine/audio/watch.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <optional>
#include <ostream>
#include <vector>

namespace {

using namespace media_engine::audio;
using namespace std::chrono_literals;

TEST(DeviceWatcher, PlansEachDirectionOncePerBatch) {
    DeviceState on_default;
    DeviceState chosen;
    chosen.input_id = "pulse:mic";
    chosen.output_id = "pulse:spk";
    DeviceState fallen;
    fallen.input_id = "pulse:mic";
    fallen.output_id = "pulse:spk";
    fallen.input_fallback = true;
    using R = Reopen;
    const struct {
        std::vector<Reopen> batch;
        const DeviceState* state;
        ReopenPlan plan;
    } cases[] = {
        {{R::DefaultOutputChanged, R::DefaultOutputChanged}, &on_default, {false, false, true}},
        {{R::DefaultInputChanged}, &chosen, {false, false, false}},
        {{R::DefaultInputChanged}, &fallen, {false, true, false}},
        {{R::DevicesChanged}, &on_default, {false, false, false}},
        {{R::DevicesChanged}, &fallen, {false, true, false}},
        {{R::Input, R::Output}, &chosen, {false, true, true}},
        {{R::DevicesChanged, R::Shutdown}, &fallen, {true, false, false}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(plan_reopen(c.batch, *c.state), c.plan);
    }
}

// Reopen requests that arrive at set times, on a clock that moves only while the watcher waits.
struct ScriptedReopens {
    struct Arrival {
        std::chrono::milliseconds at;
        Reopen what;
    };
    std::deque<Arrival> script;
    bool senders_go_at_end = false;  // else they stay, and nothing more comes
    std::chrono::milliseconds now{0};

    std::optional<Reopen> receive() {
        if (script.empty()) {
            // The real receiver would wait for ever.
            if (!senders_go_at_end) ADD_FAILURE() << "waits for a request that never comes";
            return std::nullopt;
        }
        return take();
    }
    std::optional<Reopen> receive_for(std::chrono::milliseconds limit) {
        if (script.empty() && senders_go_at_end) return std::nullopt;
        if (script.empty() || script.front().at > now + limit) {
            now += limit;
            return std::nullopt;
        }
        return take();
    }
    bool senders_gone() const { return script.empty() && senders_go_at_end; }

  private:
    Reopen take() {
        now = std::max(now, script.front().at);
        const Reopen r = script.front().what;
        script.pop_front();
        return r;
    }
};

TEST(DeviceWatcher, TwoDefaultSwitchesWithinTheDebounceReopenTheOutputOnce) {
    ScriptedReopens rx;
    rx.script = {{0ms, Reopen::DefaultOutputChanged}, {100ms, Reopen::DefaultOutputChanged}};
    std::vector<Reopen> batch;
    ASSERT_TRUE(gather_reopens(rx, std::nullopt, batch));
    EXPECT_EQ(batch, (std::vector{Reopen::DefaultOutputChanged, Reopen::DefaultOutputChanged}));
    // Nothing reopens before 300 ms passed without a switch.
    EXPECT_EQ(rx.now, 400ms);
    // One reopen of the output; the input follows the default source, which did not change.
    EXPECT_EQ(plan_reopen(batch, DeviceState{}), (ReopenPlan{false, false, true}));
}

struct GatheredBatch {
    std::size_t requests;
    std::chrono::milliseconds ends;
    friend bool operator==(const GatheredBatch&, const GatheredBatch&) = default;
    friend void PrintTo(const GatheredBatch& b, std::ostream* os) {
        *os << b.requests << " ending at " << b.ends.count() << " ms";
    }
};

TEST(DeviceWatcher, ABatchEndsAfter300msWithoutARequest) {
    using Batch = GatheredBatch;
    const struct {
        std::vector<std::chrono::milliseconds> arrivals;
        std::vector<Batch> batches;
    } cases[] = {
        {{0ms}, {{1, 300ms}}},
        {{0ms, 290ms, 580ms}, {{3, 880ms}}},  // each request restarts the quiet time
        {{0ms, 310ms}, {{1, 300ms}, {1, 610ms}}},
        {{0ms, 100ms, 450ms, 500ms}, {{2, 400ms}, {2, 800ms}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.arrivals.back().count());
        ScriptedReopens rx;
        for (auto at : c.arrivals) rx.script.push_back({at, Reopen::DefaultOutputChanged});
        std::vector<Batch> batches;
        std::vector<Reopen> batch;
        while (!rx.script.empty() && gather_reopens(rx, std::nullopt, batch))
            batches.push_back({batch.size(), rx.now});
        EXPECT_EQ(batches, c.batches);
    }
}

// While the server is away, the first request is awaited only until the next attempt to reach
// it; once the engine drops its senders the watcher ends, with what it gathered unused.
TEST(DeviceWatcher, AwaitsTheFirstRequestUntilTheRetryAndEndsWithTheSenders) {
    ScriptedReopens quiet;
    std::vector<Reopen> batch{Reopen::Input};
    EXPECT_TRUE(gather_reopens(quiet, 250ms, batch));
    EXPECT_TRUE(batch.empty());
    EXPECT_EQ(quiet.now, 250ms);

    ScriptedReopens late;
    late.script = {{200ms, Reopen::DevicesChanged}};
    EXPECT_TRUE(gather_reopens(late, 250ms, batch));
    EXPECT_EQ(batch, std::vector{Reopen::DevicesChanged});
    EXPECT_EQ(late.now, 500ms);

    ScriptedReopens ending;
    ending.script = {{0ms, Reopen::Output}};
    ending.senders_go_at_end = true;
    EXPECT_FALSE(gather_reopens(ending, std::nullopt, batch));
    EXPECT_FALSE(gather_reopens(ending, 250ms, batch));
}

}  // namespace
