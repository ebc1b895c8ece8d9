// The sound server killed and started again under a running engine and a running voice session
// (the private server of run-pulse-test.sh, restarted through its harness): the engine follows
// the server back, captures into the session and plays again, and the page is told of the
// failure and, once, of each device's return. An engine started while no server runs says so
// from its start and follows the server once it is there.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "fixture.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/device.hpp"
#include "media_engine/testing/fake_room.hpp"
#include "media_engine/testing/tone.hpp"
#include "media_engine/voice.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using kestro_pulse_test::FifoTone;
using kestro_pulse_test::NoModules;
using kestro_pulse_test::Recorder;
using kestro_pulse_test::sh;

// Stands in for the room's mix: a steady 660 Hz, so that what the speakers play is known.
class RoomTone final : public PlayoutPuller {
  public:
    void pull(std::span<std::int16_t, kOutputBlockSamples> block) noexcept override {
        for (std::size_t i = 0; i < kOutputFramesPerBlock; ++i, ++n_) {
            const auto v = static_cast<std::int16_t>(
                9'000 * std::sin(2 * std::numbers::pi * 660 * double(n_) / 48'000));
            block[2 * i] = block[2 * i + 1] = v;
        }
    }

  private:
    std::uint64_t n_ = 0;
};

// The engine on the server's defaults with the gate open and no processing, playing the room's
// tone.
error::Result<std::unique_ptr<AudioEngine>> start_engine(events::EventSender events) {
    AudioSettings settings;
    settings.processing.gate.mode = GateMode::Manual{-70.0f};
    settings.processing.echo_cancellation = settings.processing.auto_gain = false;
    settings.processing.high_pass = false;
    settings.processing.noise_suppression = 0;
    return AudioEngine::start(settings, std::move(events), std::make_shared<NoModules>(),
                              std::make_shared<RoomTone>());
}

// Kills the server and starts it again once it was away for `away`.
void restart_server(std::chrono::seconds away) {
    sh("bash \"$KESTRO_TEST_PULSE_HARNESS\" restart \"$KESTRO_TEST_PULSE_TMP\" " +
       std::to_string(away.count()));
}

// Kills the server and leaves it away, until `start_server`.
void stop_server() {
    sh("bash \"$KESTRO_TEST_PULSE_HARNESS\" stop \"$KESTRO_TEST_PULSE_TMP\"");
}
void start_server() {
    sh("bash \"$KESTRO_TEST_PULSE_HARNESS\" start \"$KESTRO_TEST_PULSE_TMP\"");
}

// The server away from its making until `back`, and back when the test ends in any case, so
// that the cases after it find it.
class ServerAway {
  public:
    ServerAway() { stop_server(); }
    ~ServerAway() {
        if (away_) {
            try {
                start_server();
            } catch (...) {
            }
        }
    }
    ServerAway(const ServerAway&) = delete;
    ServerAway& operator=(const ServerAway&) = delete;
    void back() {
        start_server();
        away_ = false;
    }

  private:
    bool away_ = true;
};

template <class Pred>
bool within(std::chrono::milliseconds limit, Pred done) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return done();
}

// The microphone's tone keeps reaching the room: 50 more frames, the last one loud.
bool room_hears_the_microphone(livekit::FakeMediaServer& server) {
    auto pushes = server.pushes();
    auto frames = [&] {
        std::lock_guard lock(pushes->mutex);
        return pushes->audio_frames;
    };
    const auto from = frames();
    return within(6s, [&] {
        std::lock_guard lock(pushes->mutex);
        if (pushes->audio_frames < from + 50) return false;
        int loudest = 0;
        for (auto v : pushes->audio) loudest = std::max(loudest, std::abs(int(v)));
        return loudest > 8'000;
    });
}

// The speakers play the room's 660 Hz.
bool speakers_play_the_room() {
    Recorder recorder("spk.monitor");
    return within(6s, [&] {
        const auto heard = recorder.snapshot();
        if (heard.size() < 9'600) return false;
        const std::span<const float> tail(heard.data() + heard.size() - 4'800, 4'800);
        return std::abs(media_engine::testing::loudest_hz(tail, 200, 1'000, 5) - 660) <= 5;
    });
}

// What the engine said since the last call, in order: of each direction "failed" for a device
// error and "back" for a recovery, of the server "gone" and "answers", of the transmit gate
// "open" and "closed". It waits until both directions are back (or 6 s passed).
struct EngineNews {
    std::vector<std::string> input, output, server, gate;
};
void add_news(EngineNews& news, const MediaEvent& e) {
    if (auto* d = std::get_if<events::DeviceError>(&e)) {
        (d->input ? news.input : news.output).push_back("failed");
    } else if (auto* r = std::get_if<events::DeviceRecovered>(&e)) {
        (r->input ? news.input : news.output).push_back("back");
    } else if (auto* s = std::get_if<events::SoundServer>(&e)) {
        news.server.push_back(s->answering ? "answers" : "gone");
    } else if (auto* a = std::get_if<events::VoiceActivity>(&e)) {
        news.gate.push_back(a->open ? "open" : "closed");
    }
}
// All the engine said within `span`.
EngineNews news_within(events::EventReceiver& rx, std::chrono::milliseconds span) {
    EngineNews news;
    const auto until = Clock::now() + span;
    for (auto now = Clock::now(); now < until; now = Clock::now())
        if (auto e = rx.receive_for(until - now)) add_news(news, *e);
    return news;
}
EngineNews engine_news(events::EventReceiver& rx) {
    EngineNews news;
    auto back = [](const std::vector<std::string>& v) { return !v.empty() && v.back() == "back"; };
    const auto until = Clock::now() + 6s;
    while (!(back(news.input) && back(news.output))) {
        const auto now = Clock::now();
        if (now >= until) break;
        if (auto e = rx.receive_for(until - now)) add_news(news, *e);
    }
    return news;
}

// The server was reported gone and then answering, and no device as failed: the loss is not
// theirs. Each direction was reported back exactly once, and the transmit gate, open on the
// microphone's tone, closed with the input and opened again on its return.
void expect_server_gone_and_back(events::EventReceiver& rx) {
    const EngineNews news = engine_news(rx);
    EXPECT_EQ(news.server, (std::vector<std::string>{"gone", "answers"}));
    for (const auto* side : {&news.input, &news.output})
        EXPECT_EQ(*side, std::vector<std::string>{"back"})
            << (side == &news.input ? "input" : "output");
    ASSERT_FALSE(news.gate.empty());
    EXPECT_EQ(news.gate.front(), "closed");
    bool reopened = news.gate.back() == "open";
    const auto until = Clock::now() + 6s;
    while (!reopened && Clock::now() < until) {
        auto e = rx.receive_for(until - Clock::now());
        if (!e) continue;
        if (auto* a = std::get_if<events::VoiceActivity>(&*e)) reopened = a->open;
    }
    EXPECT_TRUE(reopened) << "the gate did not open again";
}

TEST(SoundServerRestart, TheEngineAndTheVoiceSessionPlayAndCaptureAgain) {
    FifoTone tone(440, 0.5);
    auto [engine_tx, engine_rx] = events::event_channel();
    auto engine = start_engine(engine_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();

    livekit::FakeMediaServer server;
    auto [session_tx, session_rx] = events::event_channel();
    auto session = voice::VoiceSession::join(
        server, (*engine)->handle(), {.url = "ws://127.0.0.1:7880", .token = "t"}, session_tx);
    ASSERT_TRUE(session.has_value()) << session.error().text();
    ASSERT_TRUE(room_hears_the_microphone(server)) << "before the restart";
    ASSERT_TRUE(speakers_play_the_room()) << "before the restart";

    // Only what the restart brings counts (the gate opened on the tone already).
    while (engine_rx.try_receive()) {
    }
    // Away for longer than the engine's first attempt to reopen its streams takes.
    restart_server(1s);
    EXPECT_TRUE(room_hears_the_microphone(server)) << "the microphone did not come back";
    EXPECT_TRUE(speakers_play_the_room()) << "the speakers did not come back";

    expect_server_gone_and_back(engine_rx);

    // The lists are the new server's, with its defaults.
    auto inputs = device::input_devices();
    auto outputs = device::output_devices();
    ASSERT_TRUE(inputs.has_value() && outputs.has_value());
    EXPECT_EQ(*inputs, (std::vector<device::AudioDeviceInfo>{{"pulse:mic", "Microphone", true},
                                                             {"pulse:room", "Room", false}}));
    EXPECT_EQ(*outputs, (std::vector<device::AudioDeviceInfo>{{"pulse:spk", "Speakers", true},
                                                              {"pulse:spk2", "Headset", false}}));

    // Again, back before the engine even noticed.
    restart_server(0s);
    EXPECT_TRUE(room_hears_the_microphone(server)) << "after the second restart";
    EXPECT_TRUE(speakers_play_the_room()) << "after the second restart";
    expect_server_gone_and_back(engine_rx);

    // Reopening a working output tells nothing.
    ASSERT_TRUE((*engine)->set_output_device(std::nullopt).has_value());
    EXPECT_TRUE(speakers_play_the_room());
    while (auto e = engine_rx.try_receive())
        EXPECT_FALSE(std::holds_alternative<events::DeviceRecovered>(*e));
    session->leave();
}

// Started while no sound server runs (none answers at the socket): the start succeeds, and the
// page is told that the server does not answer, once, as when it goes away during a call, with
// no device at fault. Once the server is there the engine says so, captures and plays.
TEST(SoundServerRestart, AnEngineStartedWithoutTheServerReportsItLostThenBack) {
    ServerAway away;
    auto [engine_tx, engine_rx] = events::event_channel();
    auto engine = start_engine(engine_tx);
    ASSERT_TRUE(engine.has_value()) << engine.error().text();

    // Long enough for the watcher's first attempts to reach the server, each of which fails.
    const EngineNews before = news_within(engine_rx, 1500ms);
    EXPECT_EQ(before.server, std::vector<std::string>{"gone"});
    EXPECT_EQ(before.input, std::vector<std::string>{}) << "the microphone is not at fault";
    EXPECT_EQ(before.output, std::vector<std::string>{}) << "the speakers are not at fault";
    EXPECT_TRUE((*engine)->sound_server_lost());

    away.back();
    FifoTone tone(440, 0.5);
    const EngineNews after = engine_news(engine_rx);
    EXPECT_EQ(after.server, std::vector<std::string>{"answers"});
    EXPECT_EQ(after.input, std::vector<std::string>{"back"});
    EXPECT_EQ(after.output, std::vector<std::string>{"back"});
    EXPECT_FALSE((*engine)->sound_server_lost());
    EXPECT_TRUE(speakers_play_the_room()) << "the speakers never played";
    EXPECT_TRUE(within(4s, [&] { return (*engine)->levels().input_db > -20.0f; }))
        << "the microphone never captured; last level " << (*engine)->levels().input_db;
}

}  // namespace
