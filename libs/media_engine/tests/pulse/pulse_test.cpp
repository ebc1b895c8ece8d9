// The audio devices on a private PulseAudio server (run-pulse-test.sh): listing and ids, the
// engine on the FIFO microphone, unplugging with its fall-back, default switches, standalone
// sounds and the engine's whole round trip.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <mutex>
#include <numbers>
#include <regex>
#include <sstream>
#include <thread>

#include "fixture.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/device.hpp"
#include "media_engine/audio/sfx.hpp"
#include "media_engine/audio/standalone.hpp"
#include "media_engine/testing/tone.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using namespace std::chrono_literals;
using kestro_pulse_test::FifoTone;
using kestro_pulse_test::Loopback;
using kestro_pulse_test::NoModules;
using kestro_pulse_test::Recorder;
using kestro_pulse_test::sh;

ProcessingSettings open_gate() {
    ProcessingSettings s;
    s.gate.mode = GateMode::Manual{-70.0f};
    s.echo_cancellation = s.auto_gain = s.high_pass = false;
    s.noise_suppression = 0;
    return s;
}

struct Engine {
    explicit Engine(std::optional<std::string> input = std::nullopt,
                    std::optional<std::string> output = std::nullopt) {
        AudioSettings settings;
        settings.input_device = std::move(input);
        settings.output_device = std::move(output);
        settings.processing = open_gate();
        auto started =
            AudioEngine::start(settings, events.first, std::make_shared<NoModules>(), loopback);
        if (!started) throw std::runtime_error(started.error().text());
        engine = std::move(*started);
        engine->handle().attach_source(loopback);
    }
    // Device errors that came within `limit`, stopping early once `count` arrived. The
    // recoveries read on the way are kept in `recovered`.
    std::vector<events::DeviceError> device_errors(std::size_t count,
                                                   std::chrono::milliseconds limit) {
        std::vector<events::DeviceError> out;
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (out.size() < count) {
            const auto now = std::chrono::steady_clock::now();
            if (now >= deadline) break;
            auto e = events.second.receive_for(deadline - now);
            if (!e) continue;
            if (auto* d = std::get_if<events::DeviceError>(&*e)) out.push_back(*d);
            if (auto* r = std::get_if<events::DeviceRecovered>(&*e)) recovered.push_back(r->input);
        }
        return out;
    }
    // Waits until the input level is within `tolerance` dB of `db`; returns the last reading.
    float wait_for_level(float db, float tolerance, std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        float level = -100;
        while (std::chrono::steady_clock::now() < deadline) {
            level = engine->levels().input_db;
            if (std::abs(level - db) <= tolerance) return level;
            std::this_thread::sleep_for(20ms);
        }
        return level;
    }

    std::shared_ptr<Loopback> loopback = std::make_shared<Loopback>();
    std::pair<events::EventSender, events::EventReceiver> events = events::event_channel();
    std::unique_ptr<AudioEngine> engine;
    std::vector<bool> recovered;  // the `input` flag of each device-recovered event read
};

// The level of a sine of `amplitude` in dBFS (rms).
float sine_db(double amplitude) {
    return static_cast<float>(20 * std::log10(amplitude / std::numbers::sqrt2));
}

// Frequency from the rising zero crossings of a stretch of signal.
double frequency(std::span<const float> x) {
    std::vector<std::size_t> rising;
    for (std::size_t i = 1; i < x.size(); ++i) {
        if (x[i - 1] < 0 && x[i] >= 0) rising.push_back(i);
    }
    if (rising.size() < 2) return 0;
    return 48'000.0 * static_cast<double>(rising.size() - 1) /
           static_cast<double>(rising.back() - rising.front());
}

double rms(std::span<const float> x) {
    double sum = 0;
    for (float v : x) sum += static_cast<double>(v) * v;
    return x.empty() ? 0 : std::sqrt(sum / static_cast<double>(x.size()));
}

// The stretches louder than -34 dBFS, with gaps under 10 ms inside a stretch ignored; as
// [first, last) pairs.
std::vector<std::pair<std::size_t, std::size_t>> loud_spans(std::span<const float> x) {
    std::vector<std::pair<std::size_t, std::size_t>> spans;
    std::size_t quiet = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (std::abs(x[i]) > 0.02f) {
            if (spans.empty() || quiet >= 480) spans.push_back({i, i + 1});
            spans.back().second = i + 1;
            quiet = 0;
        } else {
            ++quiet;
        }
    }
    return spans;
}

std::string mic_module() {
    const std::string modules = sh("pactl list short modules");
    const std::regex line(R"((\d+)\s+module-pipe-source\s+source_name=mic\b)");
    std::smatch m;
    if (!std::regex_search(modules, m, line))
        throw std::runtime_error("no mic module:\n" + modules);
    return m[1];
}

TEST(PulseDevices, ListsInputsAndOutputsWithTheDefaultFlagged) {
    auto inputs = device::input_devices();
    auto outputs = device::output_devices();
    ASSERT_TRUE(inputs.has_value()) << inputs.error().text();
    ASSERT_TRUE(outputs.has_value()) << outputs.error().text();
    // The sinks' monitors are sources too, but never inputs.
    EXPECT_EQ(*inputs, (std::vector<device::AudioDeviceInfo>{{"pulse:mic", "Microphone", true},
                                                             {"pulse:room", "Room", false}}));
    EXPECT_EQ(*outputs, (std::vector<device::AudioDeviceInfo>{{"pulse:spk", "Speakers", true},
                                                              {"pulse:spk2", "Headset", false}}));

    sh("pactl set-default-sink spk2 && pactl set-default-source room");
    auto switched = device::output_devices();
    auto switched_in = device::input_devices();
    sh("pactl set-default-sink spk && pactl set-default-source mic");
    ASSERT_TRUE(switched.has_value() && switched_in.has_value());
    EXPECT_FALSE((*switched)[0].is_default);
    EXPECT_TRUE((*switched)[1].is_default);
    EXPECT_TRUE((*switched_in)[1].is_default);
}

TEST(PulseDevices, ResolvesIdsWithTheHostWordInAnyCase) {
    auto connection = pulse::Connection::open();
    ASSERT_TRUE(connection.has_value());
    const struct {
        const char* id;
        device::Direction direction;
        const char* found;  // the device name, or null for not found
    } cases[] = {
        {"pulse:spk", device::Direction::Output, "spk"},
        {"PULSE:spk2", device::Direction::Output, "spk2"},
        {"PuLsE:mic", device::Direction::Input, "mic"},
        {"pulse:SPK", device::Direction::Output, nullptr},  // the name is compared exactly
        {"pulse:spk.monitor", device::Direction::Input, nullptr},
        {"pulse:mic", device::Direction::Output, nullptr},
        {"spk", device::Direction::Output, nullptr},
        {"coreaudio:spk", device::Direction::Output, nullptr},
        {"pulse:", device::Direction::Output, nullptr},
    };
    for (const auto& c : cases) {
        auto d = device::find_by_id(**connection, c.id, c.direction);
        if (c.found) {
            ASSERT_TRUE(d.has_value()) << c.id;
            EXPECT_EQ(d->name, c.found);
        } else {
            ASSERT_FALSE(d.has_value()) << c.id;
            EXPECT_EQ(d.error().text(), std::string("audio device not found: ") + c.id);
        }
    }
}

TEST(PulseEngine, RecordsTheMicrophoneFifoAtItsLevel) {
    FifoTone tone(1'000, 0.5);
    Engine e("pulse:mic");
    const float level = e.wait_for_level(sine_db(0.5), 0.5f, 3s);
    EXPECT_NEAR(level, sine_db(0.5), 0.5f);
    tone.set(1'000, 0.05);
    EXPECT_NEAR(e.wait_for_level(sine_db(0.05), 0.5f, 3s), sine_db(0.05), 0.5f);
    EXPECT_TRUE(e.device_errors(1, 200ms).empty());
    // The engine reports the latency the server gives its streams.
    EXPECT_GT(e.engine->handle().device_latency_ms(), 0.0f);
}

// Notes when each frame reached the microphone source: what the room's encoder would get.
class FrameClock final : public MicrophoneSource {
  public:
    void capture_frame(std::span<const std::int16_t>) override {
        std::lock_guard lock(mutex_);
        arrivals_.push_back(std::chrono::steady_clock::now());
    }
    std::vector<std::chrono::steady_clock::time_point> arrivals() {
        std::lock_guard lock(mutex_);
        return arrivals_;
    }

  private:
    std::mutex mutex_;
    std::vector<std::chrono::steady_clock::time_point> arrivals_;
};

TEST(PulseEngine, ASourceThatDeliversLargeBlocksLosesNoFrameAndSendsOnePer10ms) {
    // A test tone source has a fixed latency of 2 s: it hands over 2 s at once, whatever the
    // engine asks for.
    const std::string module =
        sh("pactl load-module module-sine-source source_name=sine rate=48000 frequency=440");
    struct Unload {
        std::string id;
        ~Unload() { sh("pactl unload-module " + id); }
    } unload{module.substr(0, module.find_first_of("\r\n"))};
    Engine e("pulse:sine");
    auto clock = std::make_shared<FrameClock>();
    e.engine->handle().attach_source(clock);
    std::this_thread::sleep_for(7s);
    const auto arrivals = clock->arrivals();
    ASSERT_FALSE(arrivals.empty()) << "no frame at all";

    // From the first block on the frames go out at the pace of real time, 100 a second, never
    // as a block's 200 at once; a late wake-up of the engine sends what fell due meanwhile.
    const double span_s =
        std::chrono::duration<double>(arrivals.back() - arrivals.front()).count();
    ASSERT_GT(span_s, 3.0) << "the frames came within " << span_s << " s";
    EXPECT_NEAR(double(arrivals.size() - 1) / span_s, 100.0, 5.0)
        << arrivals.size() << " frames in " << span_s << " s";
    // No frame leaves ahead of the pace (a block's burst would): frame i not before i x 10 ms
    // after the first, less the pace's 0.1 % and the blocks' own jitter. A late wake-up only
    // delays, so load cannot fail it.
    std::vector<double> gaps_ms;
    for (std::size_t i = 0; i < arrivals.size(); ++i) {
        const auto due = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
            std::chrono::microseconds(static_cast<std::int64_t>(i) * 9'990));
        ASSERT_GE(arrivals[i] - arrivals.front() + 50ms, due)
            << "frame " << i << " left ahead of the pace";
        if (i > 0)
            gaps_ms.push_back(
                std::chrono::duration<double, std::milli>(arrivals[i] - arrivals[i - 1]).count());
    }
    std::ranges::sort(gaps_ms);
    EXPECT_NEAR(gaps_ms[gaps_ms.size() / 2], 10.0, 1.0) << "the median gap, ms";
    EXPECT_TRUE(e.device_errors(1, 100ms).empty());
}

TEST(PulseEngine, UnpluggedMicrophoneFallsBackAndReturnsWhenPluggedAgain) {
    FifoTone tone(1'000, 0.5);
    Engine e("pulse:mic");
    ASSERT_NEAR(e.wait_for_level(sine_db(0.5), 0.5f, 3s), sine_db(0.5), 0.5f);

    sh("pactl unload-module " + mic_module());
    const auto errors = e.device_errors(3, 2s);
    ASSERT_EQ(errors.size(), 2u);
    EXPECT_TRUE(errors[0].input);
    EXPECT_TRUE(errors[0].message.starts_with("audio device error: ")) << errors[0].message;
    EXPECT_TRUE(errors[1].input);
    EXPECT_EQ(errors[1].message, "audio device not found: pulse:mic (using the default)");
    // The default microphone is the silent "room"; a fall-back is no recovery.
    EXPECT_EQ(e.wait_for_level(-100.0f, 0.0f, 2s), -100.0f);
    EXPECT_TRUE(e.device_errors(1, 100ms).empty());
    EXPECT_TRUE(e.recovered.empty());

    sh("pactl load-module module-pipe-source " +
       kestro_pulse_test::env("KESTRO_TEST_MIC_MODULE_ARGS"));
    EXPECT_NEAR(e.wait_for_level(sine_db(0.5), 0.5f, 3s), sine_db(0.5), 0.5f);
    EXPECT_TRUE(e.device_errors(1, 500ms).empty());
    EXPECT_EQ(e.recovered, std::vector<bool>{true}) << "the chosen microphone is back";
    sh("pactl set-default-source mic");
}

// The first and second column of each line of `pactl list short WHAT`.
std::vector<std::pair<std::string, std::string>> short_list(const std::string& what) {
    std::vector<std::pair<std::string, std::string>> out;
    std::istringstream text(sh("pactl list short " + what));
    for (std::string line; std::getline(text, line);) {
        std::istringstream columns(line);
        std::string first, second;
        if (std::getline(columns, first, '\t') && std::getline(columns, second, '\t'))
            out.emplace_back(first, second);
    }
    return out;
}

using Listed = std::vector<std::pair<std::string, std::string>>;

// The playback streams with the index of their sink, the recording streams with their source's.
struct ServerStreams {
    Listed sink_inputs;
    Listed source_outputs;
};

// The streams on the server now, leaving out those in `others`.
ServerStreams server_streams(const ServerStreams& others = {}) {
    auto fresh = [](Listed all, const Listed& old) {
        std::erase_if(all, [&](const auto& s) { return std::ranges::find(old, s) != old.end(); });
        return all;
    };
    return {fresh(short_list("sink-inputs"), others.sink_inputs),
            fresh(short_list("source-outputs"), others.source_outputs)};
}

std::string sink_index(const std::string& name) {
    for (auto& [index, sink] : short_list("sinks"))
        if (sink == name) return index;
    throw std::runtime_error("no sink " + name);
}

// A default-sink switch reopens the engine's output on the new sink and leaves its input, which
// follows the default source, alone. Each step waits on the server's own lists; that two
// switches within the debounce reopen the output once is tested on a driven clock
// (DeviceWatcher.TwoDefaultSwitchesWithinTheDebounceReopenTheOutputOnce).
TEST(PulseEngine, ADefaultSinkSwitchReopensTheOutputOnTheNewSinkAndLeavesTheInput) {
    struct RestoreDefault {
        ~RestoreDefault() { sh("pactl set-default-sink spk"); }
    } restore;
    const ServerStreams others = server_streams();  // the harness's own
    Engine e;
    const ServerStreams before = server_streams(others);
    ASSERT_EQ(before.sink_inputs.size(), 1u);
    ASSERT_EQ(before.sink_inputs[0].second, sink_index("spk"));
    ASSERT_EQ(before.source_outputs.size(), 1u);
    for (const std::string sink : {"spk2", "spk"}) {
        SCOPED_TRACE(sink);
        const std::string index = sink_index(sink);
        auto moved = [&](const ServerStreams& s) {
            return s.sink_inputs.size() == 1 && s.sink_inputs[0].second == index;
        };
        sh("pactl set-default-sink " + sink);
        ServerStreams now = server_streams(others);
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (!moved(now) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            now = server_streams(others);
        }
        ASSERT_TRUE(moved(now)) << ::testing::PrintToString(now.sink_inputs);
        EXPECT_NE(now.sink_inputs, before.sink_inputs);  // a new stream, not the old one
        // A batch reopens the input before the output: it would be new by now.
        EXPECT_EQ(now.source_outputs, before.source_outputs);
    }
    EXPECT_TRUE(e.device_errors(1, 100ms).empty());
    EXPECT_TRUE(e.recovered.empty()) << "a reopen of a working output is no recovery";
}

TEST(PulseStandalone, PlaysTheNudgeAfterItsLeadInOnEitherRate) {
    for (const char* sink : {"spk", "spk2"}) {
        SCOPED_TRACE(sink);
        Recorder recorder(std::string(sink) + ".monitor");
        std::this_thread::sleep_for(200ms);
        const auto began = std::chrono::steady_clock::now();
        auto played =
            sfx::play_standalone(std::string("pulse:") + sink,
                                 sfx::samples(static_cast<std::uint8_t>(sfx::Kind::Nudge), 1.0f));
        const auto took = std::chrono::steady_clock::now() - began;
        std::this_thread::sleep_for(200ms);
        const auto recorded = recorder.stop();
        ASSERT_TRUE(played.has_value()) << played.error().text();
        // 150 ms of lead-in, the 1.5 s sound, 120 ms of tail.
        EXPECT_GE(took, 1'700ms);

        // Six pulses of 0.18 s, one every 0.25 s, without a dropout; the last ends at 1.43 s.
        const auto spans = loud_spans(recorded);
        ASSERT_EQ(spans.size(), 6u);
        for (std::size_t p = 0; p < spans.size(); ++p) {
            SCOPED_TRACE(p);
            EXPECT_NEAR(static_cast<double>(spans[p].second - spans[p].first), 8'640.0, 200.0);
            EXPECT_NEAR(static_cast<double>(spans[p].first - spans[0].first), 12'000.0 * p, 100.0);
        }
        const std::span<const float> heard(recorded.data() + spans[0].first,
                                           spans[5].second - spans[0].first);
        EXPECT_NEAR(static_cast<double>(heard.size()) / 48'000.0, 1.43, 0.02);
        EXPECT_NEAR(frequency(heard.subspan(480, 7'000)), 880.0, 15.0);
        EXPECT_NEAR(frequency(heard.subspan(12'000 + 480, 7'000)), 1'174.66, 20.0);
        // The gap between the first two pulses is silent.
        EXPECT_LT(rms(heard.subspan(8'800, 3'000)), 0.01);
    }
}

TEST(PulseStandalone, MissingDeviceFailsWithoutFallingBack) {
    Recorder recorder("spk.monitor");
    auto played = sfx::play_standalone("pulse:gone", sfx::samples(0, 1.0f));
    std::this_thread::sleep_for(300ms);
    const auto recorded = recorder.stop();
    ASSERT_FALSE(played.has_value());
    EXPECT_EQ(played.error().text(), "audio device not found: pulse:gone");
    EXPECT_LT(rms(recorded), 1e-4);
}

// A playback stream whose callback comes once 160 ms late, four times its 40 ms of buffer (more
// than the engine's 20 ms, so that a test run under load does not run dry elsewhere): the server
// plays silence meanwhile. It writes a click every 200 ms of samples; on the sink's
// monitor the clicks stay 200 ms apart only if every sample after the underrun still plays when
// its count says (what the engine's echo reference assumes of the speakers).
TEST(PulseStream, AnOutputThatRunsDryStaysOnTheSinksClockOnlyWhenAskedTo) {
    constexpr std::size_t kSpacing = 9'600;
    constexpr std::size_t kClicks = 8;
    constexpr std::size_t kStallAt = 3 * kSpacing + 2'400;  // 50 ms after the third click
    struct Case {
        const char* name;
        pulse::Stream::Underrun underrun;
    };
    for (const Case& c : {Case{"pause", pulse::Stream::Underrun::Pause},
                          Case{"keep clock", pulse::Stream::Underrun::KeepClock}}) {
        SCOPED_TRACE(c.name);
        Recorder recorder("spk.monitor");
        std::atomic<std::size_t> written{0};
        bool stalled = false;  // loop thread only
        pulse::Stream::Callbacks callbacks;
        callbacks.on_playback = [&](std::span<float> out, std::optional<pulse::Stream::Times>) {
            const std::size_t at = written.load();
            if (!stalled && at >= kStallAt) {
                stalled = true;
                std::this_thread::sleep_for(160ms);
            }
            for (std::size_t i = 0; i < out.size(); ++i) {
                const std::size_t p = at + i;
                out[i] = p > 0 && p % kSpacing == 0 && p <= kClicks * kSpacing ? 0.5f : 0.0f;
            }
            written.store(at + out.size());
        };
        auto connection = pulse::Connection::open();
        ASSERT_TRUE(connection) << connection.error().text();
        auto stream = pulse::Stream::open(*connection, pulse::Stream::Direction::Playback, "spk",
                                          48'000, 1, 40ms, std::move(callbacks), 3s, c.underrun);
        ASSERT_TRUE(stream) << stream.error().text();
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (written.load() < (kClicks + 2) * kSpacing &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        // What was written last has been played once the server asked for that much more.
        const std::size_t played = written.load() + 4'800;
        while (written.load() < played && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(20ms);
        stream->reset();
        const std::vector<float> recorded = recorder.stop();

        std::vector<std::size_t> clicks;
        for (std::size_t i = 0; i < recorded.size(); ++i)
            if (recorded[i] > 0.25f && (clicks.empty() || i - clicks.back() > 480))
                clicks.push_back(i);
        if (c.underrun == pulse::Stream::Underrun::KeepClock) {
            // On the sink's clock a callback that comes late on a loaded machine drops what it
            // writes behind the read position, a click too: those that play are where their
            // count says, whole spacings apart, and some on either side of the stall (between
            // the third and the fourth) play.
            ASSERT_GE(clicks.size(), 2u);
            for (const std::size_t at : clicks)
                EXPECT_EQ((at - clicks.front()) % kSpacing, 0u) << "a click at " << at;
            EXPECT_GE(clicks.back() - clicks.front(), 5 * kSpacing) << clicks.size() << " clicks";
        } else {
            // Paused, nothing is dropped, and the stall shifts all that follows by most of its
            // length: the case the engine's output must not be in.
            ASSERT_EQ(clicks.size(), kClicks);
            EXPECT_GE(clicks[3] - clicks[2], kSpacing + 2'400) << "the clicks around the stall";
        }
    }
}

// The tone reaches the speakers at its pitch and level once the streams have started. What is
// checked is the steady state: the test waits for a whole half second of it, as a starved
// process on a loaded machine can put a gap in the first one.
TEST(PulseEngine, RoundTripCarriesTheToneToTheSpeakers) {
    FifoTone tone(440, 0.3);
    Engine e;
    Recorder recorder("spk.monitor");
    const auto steady = [](std::span<const float> tail) {
        return std::abs(media_engine::testing::loudest_hz(tail, 200, 1'000) - 440.0) <= 2.0 &&
               std::abs(rms(tail) - 0.3 / std::numbers::sqrt2) <= 0.05;
    };
    std::vector<float> recorded;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    do {
        std::this_thread::sleep_for(100ms);
        recorded = recorder.snapshot();
    } while ((recorded.size() < 24'000 ||
              !steady(std::span(recorded).last(24'000))) &&
             std::chrono::steady_clock::now() < deadline);
    ASSERT_GE(recorded.size(), 24'000u);
    const auto tail = std::span<const float>(recorded).last(24'000);
    EXPECT_NEAR(media_engine::testing::loudest_hz(tail, 200, 1'000), 440.0, 2.0);
    EXPECT_NEAR(rms(tail), 0.3 / std::numbers::sqrt2, 0.05);
}

}  // namespace
