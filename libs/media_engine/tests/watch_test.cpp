// The device watcher's decision for one batch of reopen requests.
#include "media_engine/audio/watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace {

using namespace media_engine::audio;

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

}  // namespace
