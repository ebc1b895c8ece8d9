// The client core's sounds without an engine on the private PulseAudio server: each plays on a
// thread of its own, which the client waits for, so that none outlives it.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <thread>

#include "client_core/client.hpp"
#include "client_core/runtime.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using kestro_pulse_test::Recorder;
using kestro_pulse_test::sh;

// Seconds from the first loud sample to the last.
double loud_seconds(const std::vector<float>& x) {
    auto loud = [](float v) { return std::abs(v) > 0.02f; };
    auto first = std::find_if(x.begin(), x.end(), loud);
    auto last = std::find_if(x.rbegin(), x.rend(), loud);
    if (first == x.end()) return 0;
    return double(std::distance(first, last.base())) / 48'000.0;
}

TEST(ClientSound, PlaysToItsEndBeforeTheClientIsGone) {
    for (const bool orderly : {true, false}) {
        SCOPED_TRACE(orderly ? "shut down first" : "last handle dropped");
        Recorder recorder("spk.monitor");
        std::this_thread::sleep_for(200ms);
        {
            auto config = client_core::testing::test_config(
                std::make_shared<client_core::testing::MemoryStorage>());
            config.audio_backend.kind = client_core::AudioBackend::Devices{};
            auto client = client_core::Client::create(std::move(config));
            ASSERT_TRUE(client.has_value());
            // The nudge: 150 ms of lead-in, then six pulses over 1.43 s.
            client->play_sound(client_core::SoundEffect::Nudge);
            if (orderly)
                boost::asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                                      client_core::session::shutdown(*client),
                                      boost::asio::use_future)
                    .get();
        }
        // The sound's stream is closed once the client is gone, with the sound played rather
        // than cut short. Underruns on a loaded machine stretch it, or clip its very end.
        EXPECT_EQ(sh("pactl list short sink-inputs"), "");
        std::this_thread::sleep_for(200ms);
        EXPECT_GT(loud_seconds(recorder.stop()), 1.3);
    }
}

}  // namespace
