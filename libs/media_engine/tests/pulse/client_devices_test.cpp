// The client core's device switch on the private PulseAudio server: a switch that fails tells
// the page and the caller, and does not keep the other direction from switching.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <memory>
#include <regex>
#include <string>
#include <thread>

#include "client_core/client.hpp"
#include "client_core/runtime.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "client_core/voice_calls.hpp"
#include "fixture.hpp"

namespace {

using namespace std::chrono_literals;
using kestro_pulse_test::env;
using kestro_pulse_test::sh;

// The index of the first line of `pactl list short <what>` that matches `pattern`, its first
// group being the index.
std::string index_of(const std::string& what, const std::string& pattern) {
    const std::string listed = sh("pactl list short " + what);
    std::smatch m;
    if (!std::regex_search(listed, m, std::regex(pattern)))
        throw std::runtime_error("nothing like " + pattern + " in:\n" + listed);
    return m[1];
}

// Whether some playback stream plays on the sink with this index.
bool plays_on(const std::string& sink) {
    return std::regex_search(sh("pactl list short sink-inputs"),
                             std::regex("(^|\\n)\\d+\\s+" + sink + "\\s"));
}

// Takes every microphone away while it lives, so that no input can be opened at all.
class NoMicrophones {
  public:
    NoMicrophones() {
        sh("pactl unload-module " + index_of("modules", R"((\d+)\s+module-pipe-source\s)"));
        sh("pactl unload-module " + index_of("modules", R"((\d+)\s+module-null-source\s)"));
    }
    ~NoMicrophones() {
        sh("pactl load-module module-pipe-source " + env("KESTRO_TEST_MIC_MODULE_ARGS"));
        sh("pactl load-module module-null-source source_name=room rate=48000 channels=1 "
           "description=Room");
        sh("pactl set-default-source mic");
    }
    NoMicrophones(const NoMicrophones&) = delete;
    NoMicrophones& operator=(const NoMicrophones&) = delete;
};

TEST(ClientDevices, AFailedInputSwitchIsReportedAndTheOutputStillSwitches) {
    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    config.audio_backend.kind = client_core::AudioBackend::Devices{};
    auto client = client_core::Client::create(std::move(config));
    ASSERT_TRUE(client.has_value());
    auto run = [&](auto awaitable) {
        return boost::asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                                     std::move(awaitable), boost::asio::use_future)
            .get();
    };
    auto events = client->subscribe();
    // The microphone test runs the engine on the default devices.
    ASSERT_TRUE(run(client_core::calls::set_mic_test(*client, true)));
    const std::string spk = index_of("sinks", R"((\d+)\s+spk\s)");
    const std::string spk2 = index_of("sinks", R"((\d+)\s+spk2\s)");
    ASSERT_TRUE(plays_on(spk));

    {
        NoMicrophones none;
        auto settings = client->get_audio_settings();
        settings.input_device = "pulse:room";
        settings.output_device = "pulse:spk2";
        auto set = run(client_core::calls::set_audio_settings(*client, settings));
        ASSERT_FALSE(set.has_value());
        EXPECT_EQ(client_core::to_string(set.error()), "audio: no input audio device available");
        // The page hears of it as an input device error, and the output switched all the same.
        bool told = false;
        while (auto e = events.try_recv()) {
            if (const auto* d = std::get_if<client_core::DeviceError>(&e->data))
                told = told || (d->input && d->message == "no input audio device available");
        }
        EXPECT_TRUE(told);
        EXPECT_TRUE(plays_on(spk2));
        EXPECT_FALSE(plays_on(spk));
        // The choice is kept, to be opened once such a device is there.
        EXPECT_EQ(client->get_audio_settings().input_device, "pulse:room");
    }
    run(client_core::session::shutdown(*client));
}

}  // namespace
