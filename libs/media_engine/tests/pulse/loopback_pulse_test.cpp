// Stream audio on the private PulseAudio server of run-pulse-test.sh: `paplay` plays tones as
// other applications would, this process plays one of its own, and the capture must take exactly
// the target's streams.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <numbers>
#include <set>

#include "media_engine/audio/loopback_pulse.hpp"
#include "media_engine/testing/tone.hpp"
#include "media_engine/tests/pulse/fixture.hpp"

namespace media_engine::audio::loopback {
namespace {

using namespace std::chrono_literals;
using kestro_pulse_test::Child;
using kestro_pulse_test::env;
using media_engine::testing::power_at;
using Clock = std::chrono::steady_clock;

constexpr double kAmplitude = 0.3;

// A stereo 48 kHz 16-bit WAV of a sine, long enough to outlast a test.
std::string tone_file(int hz) {
    const std::string path = env("HOME") + "/tone-" + std::to_string(hz) + ".wav";
    const std::uint32_t frames = 48'000 * 20;
    std::ofstream out(path, std::ios::binary);
    auto u32 = [&](std::uint32_t v) { out.write(reinterpret_cast<const char*>(&v), 4); };
    auto u16 = [&](std::uint16_t v) { out.write(reinterpret_cast<const char*>(&v), 2); };
    out.write("RIFF", 4);
    u32(36 + frames * 4);
    out.write("WAVEfmt ", 8);
    u32(16);
    u16(1);
    u16(2);
    u32(48'000);
    u32(48'000 * 4);
    u16(4);
    u16(16);
    out.write("data", 4);
    u32(frames * 4);
    for (std::uint32_t i = 0; i < frames; ++i) {
        const auto v = static_cast<std::int16_t>(
            kAmplitude * 32767 * std::sin(2 * std::numbers::pi * hz * double(i) / 48'000));
        u16(static_cast<std::uint16_t>(v));
        u16(static_cast<std::uint16_t>(v));
    }
    return path;
}

// `paplay` of a tone on the default sink, started apart from this process (its parent shell
// leaves at once): another application's playback stream.
class Player {
  public:
    explicit Player(int hz) {
        pid_ =
            std::stoi(kestro_pulse_test::sh("sh -c 'paplay \"$1\" </dev/null >/dev/null 2>&1 & "
                                            "echo $!' sh " +
                                            tone_file(hz)));
    }
    ~Player() { stop(); }
    std::uint32_t pid() const { return static_cast<std::uint32_t>(pid_); }
    void stop() {
        if (pid_ > 0) kill(pid_, SIGTERM);
        pid_ = -1;
    }

  private:
    pid_t pid_ = -1;
};

std::unique_ptr<Player> play(int hz) {
    return std::make_unique<Player>(hz);
}

// A tone played by this process: Kestro's own sound.
class OwnTone {
  public:
    explicit OwnTone(int hz) {
        auto c = pulse::Connection::open();
        if (!c) throw std::runtime_error(c.error().text());
        connection_ = *c;
        pulse::Stream::Callbacks cb;
        cb.on_playback = [this, hz](std::span<float> out, auto) {
            for (std::size_t i = 0; i + 1 < out.size(); i += 2, ++n_)
                out[i] = out[i + 1] =
                    float(kAmplitude * std::sin(2 * std::numbers::pi * hz * double(n_) / 48'000));
        };
        auto s = pulse::Stream::open(connection_, pulse::Stream::Direction::Playback, "spk", 48'000,
                                     2, 20ms, std::move(cb), 5s);
        if (!s) throw std::runtime_error(s.error().text());
        stream_ = std::move(*s);
    }

  private:
    std::uint64_t n_ = 0;
    std::shared_ptr<pulse::Connection> connection_;
    std::unique_ptr<pulse::Stream> stream_;
};

// The power at `hz` in each 100 ms of `x`, sorted: a gap or a late block (a loaded machine's
// underrun) spoils a window, not the whole measure.
std::vector<double> window_powers(const std::vector<float>& x, double hz) {
    std::vector<double> out;
    for (std::size_t at = 0; at + 4800 <= x.size(); at += 4800)
        out.push_back(power_at(std::span(x).subspan(at, 4800), hz));
    std::sort(out.begin(), out.end());
    return out;
}
double median_power(const std::vector<float>& x, double hz) {
    auto p = window_powers(x, hz);
    return p.empty() ? 0 : p[p.size() / 2];
}
double max_power(const std::vector<float>& x, double hz) {
    auto p = window_powers(x, hz);
    return p.empty() ? 0 : p.back();
}

// The left channel of what reaches the buffer over `span`, after `settle` of warming up.
std::vector<float> captured(Shared& shared, std::chrono::milliseconds span) {
    std::vector<float> left;
    std::array<std::int16_t, kFrameValues> frame{};
    const auto until = std::chrono::steady_clock::now() + span;
    while (std::chrono::steady_clock::now() < until) {
        while (shared.take_frame(frame))
            for (std::size_t i = 0; i < frame.size(); i += 2) left.push_back(frame[i] / 32768.0f);
        std::this_thread::sleep_for(5ms);
    }
    return left;
}

void drain(Shared& shared) {
    std::array<std::int16_t, kFrameValues> frame{};
    while (shared.take_frame(frame)) {
    }
}

const std::uint32_t kOwnPid = static_cast<std::uint32_t>(getpid());

TEST(StreamAudioPulse, TakesTheTargetsPlaybackAndNeverKestrosOwn) {
    // Kestro's own sound plays all along, and so does one of a process it started (as the web
    // view's): neither must come out.
    OwnTone own(440);
    Child child({"paplay", tone_file(500)});
    auto first = play(1000);
    auto second = play(700);
    const auto second_pid = second->pid();

    struct Case {
        const char* what;
        LoopbackTarget target;
        std::set<int> heard;  // of 1000 Hz (the first player) and 700 Hz (the second)
        bool refused = false;  // no stream audio at all: the window is Kestro's
    };
    const Case cases[] = {
        {"the whole system except Kestro", {}, {1000, 700}},
        {"one application", {second_pid}, {700}},
        {"one of Kestro's own windows", {kOwnPid}, {}, true},
        {"a window of a process Kestro started", {std::uint32_t(child.pid())}, {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto shared = std::make_shared<Shared>();
        auto capture = open_pulse(c.target, shared, kOwnPid);
        if (c.refused) {
            ASSERT_FALSE(capture.has_value()) << "Kestro's own sound would go out";
            EXPECT_EQ(capture.error().kind(), error::Error::Kind::Video);
            continue;
        }
        ASSERT_TRUE(capture.has_value()) << capture.error().text();
        std::this_thread::sleep_for(300ms);
        drain(*shared);
        const auto left = captured(*shared, 1s);
        // About a second of audio, in real time.
        EXPECT_GT(left.size(), 40'000u);
        EXPECT_LT(left.size(), 60'000u);
        const double full = kAmplitude * kAmplitude / 2;
        for (int hz : {1000, 700}) {
            if (c.heard.contains(hz))
                EXPECT_GT(median_power(left, hz), full * 0.7) << hz << " Hz";
            else
                EXPECT_LT(max_power(left, hz), full * 1e-3) << hz << " Hz";
        }
        EXPECT_LT(max_power(left, 440), full * 1e-3) << "Kestro's own sound";
        EXPECT_LT(max_power(left, 500), full * 1e-3) << "the sound of Kestro's child";
    }
}

TEST(StreamAudioPulse, PicksUpAStreamThatStartsLaterAndLetsGoOfOneThatEnds) {
    auto shared = std::make_shared<Shared>();
    auto capture = open_pulse({}, shared, kOwnPid);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    EXPECT_EQ(shared->pending(), 0u) << "nothing plays yet";

    auto player = play(1000);
    std::this_thread::sleep_for(500ms);
    drain(*shared);
    const double full = kAmplitude * kAmplitude / 2;
    EXPECT_GT(median_power(captured(*shared, 500ms), 1000), full * 0.7);

    player->stop();
    std::this_thread::sleep_for(500ms);
    drain(*shared);
    const auto after = shared->last_input();
    const auto left = shared->pending();  // less than a frame
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(shared->pending(), left);
    EXPECT_EQ(shared->last_input(), after) << "audio after the stream ended";
}

TEST(StreamAudioPulse, PacesOneHundredSilentFramesASecondWhileNothingPlays) {
    auto shared = std::make_shared<Shared>();
    auto capture = open_pulse({}, shared, kOwnPid);
    ASSERT_TRUE(capture.has_value()) << capture.error().text();
    std::mutex mutex;
    int frames = 0, loud = 0;
    const auto started = Clock::now();
    auto paced = LoopbackCapture::start(std::move(*capture), shared,
                                        [&](std::span<const std::int16_t, kFrameValues> f) {
                                            std::lock_guard lock(mutex);
                                            ++frames;
                                            for (auto v : f)
                                                if (v != 0) {
                                                    ++loud;
                                                    break;
                                                }
                                        });
    ASSERT_TRUE(paced.has_value()) << paced.error().text();
    const auto sent = [&] {
        std::lock_guard lock(mutex);
        return frames;
    };
    // A second's worth comes, however late a busy machine lets the pacer run, and never more
    // than the time since the start asks for: silence follows the clock.
    const auto waited = Clock::now();
    while (sent() < 100 && Clock::now() - waited < 20s) std::this_thread::sleep_for(10ms);
    paced->reset();
    const auto elapsed = Clock::now() - started;
    EXPECT_GE(frames, 100);
    EXPECT_LE(frames, elapsed / 10ms + 1);
    EXPECT_EQ(loud, 0);
}

TEST(StreamAudioPulse, WithoutASoundServerTheCaptureFailsAsAVideoError) {
    const std::string server = env("PULSE_SERVER");
    setenv("PULSE_SERVER", "unix:/nonexistent/native", 1);
    auto capture = open_pulse({}, std::make_shared<Shared>(), kOwnPid);
    setenv("PULSE_SERVER", server.c_str(), 1);
    ASSERT_FALSE(capture.has_value());
    EXPECT_EQ(capture.error().kind(), error::Error::Kind::Video);
    EXPECT_TRUE(capture.error().text().starts_with("video error: stream audio: "))
        << capture.error().text();
}

}  // namespace
}  // namespace media_engine::audio::loopback
