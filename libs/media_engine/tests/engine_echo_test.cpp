// Echo through the running engine: remote speech comes from the playout puller, the render side
// mixes it into the virtual output, and the virtual room carries that output back into the
// virtual microphone 40 ms later and 10 dB down. What the microphone source receives must have
// the echo strongly reduced once the canceller converged, while a near-end tone spoken on top
// of it (a tone in syllables) comes through at its own level and frequency.
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <numbers>
#include <thread>

#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/audio/modules/modules.hpp"
#include "media_engine/testing/engine_stubs.hpp"
#include "media_engine/testing/talker.hpp"
#include "media_engine/testing/tone.hpp"

namespace {

using namespace media_engine;
using namespace media_engine::audio;
using media_engine::testing::energy;
using namespace std::chrono_literals;

constexpr std::size_t kEchoDelaySamples = 40 * 48;  // 40 ms
constexpr float kEchoGain = 0.316f;                 // 10 dB down
constexpr double kToneHz = 2'000.0;                 // 20 whole cycles per frame
constexpr float kToneAmplitude = 0.1f;              // -23 dBFS, about 9 dB above the echo

// The far end: one talker on both channels of the remote mix.
class FarEnd final : public PlayoutPuller {
  public:
    void pull(std::span<std::int16_t, kOutputBlockSamples> block) noexcept override {
        for (std::size_t i = 0; i < block.size(); i += 2) {
            const float x = talker_.next();
            block[i] = block[i + 1] = static_cast<std::int16_t>(std::lround(x * 32767.0f));
        }
    }

  private:
    media_engine::testing::Talker talker_;
};

// Sums kept per measuring window; the test thread moves the window on.
struct Window {
    double echo_in = 0;   // energy of the echo that reached the microphone
    double out = 0;       // energy of what the source received
    double tone_out = 0;  // of that, the energy at the tone's frequency
    double tone_in = 0;   // energy of the near-end tone given to the microphone
    int out_frames = 0;
};

// Energy of the `hz` component of one frame.
double tone_energy(std::span<const float> x, double hz) {
    return media_engine::testing::power_at(x, hz) * static_cast<double>(x.size());
}

struct Room {
    std::mutex mutex;
    std::deque<float> path = std::deque<float>(kEchoDelaySamples, 0.0f);
    bool tone = false;
    std::uint64_t tone_phase = 0;
    std::size_t window = 0;
    std::array<Window, 4> windows{};
};

class Recorder final : public MicrophoneSource {
  public:
    explicit Recorder(std::shared_ptr<Room> room) : room_(std::move(room)) {}
    void capture_frame(std::span<const std::int16_t> samples) override {
        std::array<float, kFrameSamples> x{};
        for (std::size_t i = 0; i < x.size() && i < samples.size(); ++i)
            x[i] = static_cast<float>(samples[i]) / 32768.0f;
        std::lock_guard lock(room_->mutex);
        Window& w = room_->windows[room_->window];
        w.out += energy(x);
        w.tone_out += tone_energy(x, kToneHz);
        ++w.out_frames;
    }

  private:
    std::shared_ptr<Room> room_;
};

VirtualIo room_io(const std::shared_ptr<Room>& room) {
    return VirtualIo{
        [room](std::span<float, kFrameSamples> mic) {
            std::lock_guard lock(room->mutex);
            std::array<float, kFrameSamples> tone{};
            for (std::size_t i = 0; i < mic.size(); ++i) {
                mic[i] = kEchoGain * room->path.front();
                room->path.pop_front();
            }
            Window& w = room->windows[room->window];
            w.echo_in += energy(mic);
            if (room->tone) {
                for (float& t : tone) {
                    const double s = static_cast<double>(room->tone_phase++) / 48'000.0;
                    // Spoken in syllables: a steady tone is what a noise suppressor removes.
                    const double syllables = 0.5 - 0.5 * std::cos(2 * std::numbers::pi * 3.0 * s);
                    t = kToneAmplitude *
                        static_cast<float>(syllables *
                                           std::sin(2 * std::numbers::pi * kToneHz * s));
                }
                w.tone_in += energy(tone);
                for (std::size_t i = 0; i < mic.size(); ++i) mic[i] += tone[i];
            }
        },
        [room](std::span<const float, kOutputBlockSamples> out) {
            std::lock_guard lock(room->mutex);
            for (std::size_t i = 0; i < out.size(); i += 2)
                room->path.push_back((out[i] + out[i + 1]) * 0.5f);
        }};
}

ProcessingSettings cancelling(std::uint8_t noise_suppression) {
    ProcessingSettings s;
    s.gate.mode = GateMode::Manual{-100.0f};  // always open: the gate must not hide an echo
    s.echo_cancellation = true;
    s.high_pass = true;
    s.auto_gain = false;  // its gain would raise the residual along with everything else
    s.noise_suppression = noise_suppression;
    return s;
}

double db(double ratio) {
    return 10.0 * std::log10(ratio);
}

TEST(EngineEcho, TheRunningEngineCancelsTheEchoOfItsOwnOutputAndKeepsTheNearEnd) {
    // The canceller alone, and with the standard denoiser after it.
    for (std::uint8_t noise : {0, 2}) {
        SCOPED_TRACE(::testing::Message() << "noise suppression " << int(noise));
        auto room = std::make_shared<Room>();
        auto events = events::event_channel();
        auto started =
            AudioEngine::start_virtual(cancelling(noise), room_io(room), events.first,
                                       make_module_factory(), std::make_shared<FarEnd>());
        ASSERT_TRUE(started.has_value());
        auto engine = std::move(*started);
        engine->handle().attach_source(std::make_shared<Recorder>(room));

        // Window 0: the canceller converges (5 s). 1: echo alone. 2: the tone starts, not
        // measured. 3: both at once.
        auto next_window = [&](std::chrono::milliseconds lasts, bool tone) {
            {
                std::lock_guard lock(room->mutex);
                ++room->window;
                room->tone = tone;
            }
            std::this_thread::sleep_for(lasts);
        };
        std::this_thread::sleep_for(5s);
        next_window(1500ms, false);
        next_window(500ms, true);
        next_window(1500ms, true);
        engine.reset();

        std::lock_guard lock(room->mutex);
        const Window& echo = room->windows[1];
        const Window& both = room->windows[3];
        ASSERT_GT(echo.out_frames, 100);
        ASSERT_GT(both.out_frames, 100);
        ASSERT_GT(echo.echo_in, 0.0);

        // Echo return loss enhancement: the echo that went in over what came out.
        const double erle = db(echo.echo_in / std::max(echo.out, 1e-12));
        EXPECT_GE(erle, 20.0) << "echo reduced by " << erle << " dB";

        // The near-end tone keeps its level and makes up nearly all of what is sent, so the
        // echo stays down while both talk.
        const double tone_kept = db(both.tone_out / both.tone_in);
        EXPECT_GT(tone_kept, -6.0) << "tone level changed by " << tone_kept << " dB";
        EXPECT_LT(tone_kept, 1.0) << "tone level changed by " << tone_kept << " dB";
        const double rest = db((both.out - both.tone_out) / both.out);
        EXPECT_LT(rest, -15.0) << "all but the tone: " << rest << " dB of the output";
    }
}

}  // namespace
