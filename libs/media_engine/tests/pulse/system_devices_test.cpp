// The client core's device lists on the private PulseAudio server.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "client_core/audio_devices.hpp"
#include "fixture.hpp"
#include "media_engine/audio/device.hpp"

namespace {

using client_core::AudioDevice;
using kestro_pulse_test::sh;

// Copies the engine's entries field by field in the same order, so comparing whole vectors with ==
// also catches a reordered, missing or extra device.
std::vector<AudioDevice> as_client(
    const std::vector<media_engine::audio::device::AudioDeviceInfo>& engine) {
    std::vector<AudioDevice> out;
    for (const auto& d : engine) out.push_back({d.id, d.name, d.is_default});
    return out;
}

TEST(SystemDevices, CarriesInputsThenOutputsUnchanged) {
    // Another test may have unplugged and plugged the microphone, which moves it to the end.
    sh("pactl set-default-source room");
    // All three lists are read while room is the default source; reading one after the switch back
    // would give it different default flags.
    auto devices = client_core::audio::system_devices();
    auto inputs = media_engine::audio::device::input_devices();
    auto outputs = media_engine::audio::device::output_devices();
    // Put back before the first ASSERT, which returns from the test on failure and would leave
    // room as the default for later tests.
    sh("pactl set-default-source mic");
    ASSERT_TRUE(devices.has_value() && inputs.has_value() && outputs.has_value());
    EXPECT_EQ(devices->inputs, as_client(*inputs));
    EXPECT_EQ(devices->outputs, as_client(*outputs));
    EXPECT_EQ(devices->inputs.size(), 2u);
    EXPECT_EQ(devices->outputs.size(), 2u);
    // Searched for by value because its position can vary; the true flag shows that the changed
    // default reached the client's list.
    EXPECT_NE(std::find(devices->inputs.begin(), devices->inputs.end(),
                        AudioDevice{"pulse:room", "Room", true}),
              devices->inputs.end());
}

TEST(SystemDevices, UnreachableServerIsAnAudioError) {
    const std::string server = kestro_pulse_test::env("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/kestro-no-server", 1);
    auto devices = client_core::audio::system_devices();
    // Restored ahead of the assertions, since an early return would leave later tests in this
    // process pointing at the nonexistent socket.
    setenv("PULSE_SERVER", server.c_str(), 1);
    ASSERT_FALSE(devices.has_value());
    const auto info = client_core::error_info(devices.error());
    EXPECT_EQ(info.code, 10008u);
    // Only the prefix is compared, so the detail after it may vary.
    EXPECT_TRUE(info.message.starts_with("audio: audio device error: ")) << info.message;
}

}  // namespace
