// Speech-like test signals for the audio chain, the same on every run and every build: a voiced
// tone gliding around a pitch with six harmonics (or more) under a syllable envelope, plus a little
// breath noise, so that an echo canceller or a suppressor sees a changing spectrum rather than a
// tone. Standard C++ only, so that benchmarks built against other audio libraries can share it.
#pragma once

#include <cmath>
#include <cstdint>
#include <numbers>
#include <random>

namespace media_engine::testing {

class Talker {
  public:
    struct Voice {
        double pitch_hz = 140.0;    // centre of the glide
        double glide_hz = 40.0;     // the pitch moves this far either side
        double syllables_hz = 3.1;  // rate of the loudness envelope
        double amplitude = 0.15;    // of the voiced part at the envelope's peak
        double breath = 0.01;       // standard deviation of the added noise
        int harmonics = 6;          // a larger number reaches the bands of a real voice
        std::uint32_t seed = 7;
    };

    Talker() : Talker(Voice{}) {}
    explicit Talker(const Voice& voice) : voice_(voice), rng_(voice.seed) {}

    // The next sample at 48 kHz.
    float next() {
        const double t = static_cast<double>(n_++) / 48'000.0;
        const double pitch =
            voice_.pitch_hz + voice_.glide_hz * std::sin(2 * std::numbers::pi * 0.7 * t);
        phase_ += 2 * std::numbers::pi * pitch / 48'000.0;
        double v = 0;
        for (int h = 1; h <= voice_.harmonics; ++h) v += std::sin(h * phase_) / h;
        const double envelope =
            0.5 + 0.5 * std::sin(2 * std::numbers::pi * voice_.syllables_hz * t);
        return static_cast<float>(voice_.amplitude * envelope * v + voice_.breath * noise_(rng_));
    }

  private:
    Voice voice_;
    std::uint64_t n_ = 0;
    double phase_ = 0;
    std::mt19937 rng_;
    std::normal_distribution<double> noise_{0.0, 1.0};
};

}  // namespace media_engine::testing
