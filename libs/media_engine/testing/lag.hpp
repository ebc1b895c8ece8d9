// How late a processing step's output is against its input, for tests and benchmarks: a
// repeated sweep to feed it (its autocorrelation is one sharp peak, and no band is busy long
// enough for a suppressor to take it for noise) and the lag where the output matches the input
// best, by normalised cross-correlation. Standard C++ only.
#pragma once

#include <cmath>
#include <cstddef>
#include <numbers>
#include <span>

namespace media_engine::testing {

// A logarithmic sweep from `lo` to `hi` Hz, started again every `period_s`, at 48 kHz.
class Sweep {
  public:
    struct Shape {
        double lo_hz = 150.0;
        double hi_hz = 7'000.0;
        double period_s = 0.3;
        double amplitude = 0.3;
    };

    Sweep() : Sweep(Shape{}) {}
    explicit Sweep(const Shape& shape) : shape_(shape) {}

    float next() {
        const double t = static_cast<double>(n_++ % period_samples()) / 48'000.0;
        const double hz = shape_.lo_hz * std::pow(shape_.hi_hz / shape_.lo_hz, t / shape_.period_s);
        phase_ += 2 * std::numbers::pi * hz / 48'000.0;
        // Faded in and out over each period, so that a restart is no click.
        const double fade = std::sin(std::numbers::pi * t / shape_.period_s);
        return static_cast<float>(shape_.amplitude * fade * std::sin(phase_));
    }

  private:
    std::size_t period_samples() const {
        return static_cast<std::size_t>(shape_.period_s * 48'000.0);
    }
    Shape shape_;
    std::size_t n_ = 0;
    double phase_ = 0;
};

// The correlation of `out` with `in` delayed by `lag` samples, normalised to [-1, 1] over the
// samples both cover.
inline double correlation_at(std::span<const float> in, std::span<const float> out,
                             std::size_t lag) {
    double xy = 0, xx = 0, yy = 0;
    for (std::size_t i = lag; i < out.size() && i - lag < in.size(); ++i) {
        const double x = in[i - lag], y = out[i];
        xy += x * y;
        xx += x * x;
        yy += y * y;
    }
    return xx > 0 && yy > 0 ? xy / std::sqrt(xx * yy) : 0.0;
}

// The lag from 0 to `max_lag` where `out` matches `in` best (the largest correlation's size).
inline std::size_t best_lag(std::span<const float> in, std::span<const float> out,
                            std::size_t max_lag) {
    std::size_t best = 0;
    double best_c = -1;
    for (std::size_t lag = 0; lag <= max_lag; ++lag)
        if (const double c = std::abs(correlation_at(in, out, lag)); c > best_c)
            best_c = c, best = lag;
    return best;
}

}  // namespace media_engine::testing
