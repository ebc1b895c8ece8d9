// Measures of a tone in a 48 kHz mono signal, for tests and benchmarks: the power at one
// frequency (Goertzel) and the strongest frequency in a range. Standard C++ only.
#pragma once

#include <cmath>
#include <numbers>
#include <span>

namespace media_engine::testing {

// The power at `hz`, normalised so that a sine of amplitude A gives A²/2 (the whole signal's
// energy at `hz` is this times its length).
inline double power_at(std::span<const float> x, double hz) {
    const double w = 2 * std::numbers::pi * hz / 48'000, c = 2 * std::cos(w);
    double s1 = 0, s2 = 0;
    for (float v : x) {
        const double s0 = v + c * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    return 2 * (s1 * s1 + s2 * s2 - c * s1 * s2) / (double(x.size()) * double(x.size()));
}

// The frequency from `lo` to `hi` Hz, in steps of `step` Hz, with the most power (0 for
// silence); unlike counting zero crossings, a short dropout does not move it.
inline int loudest_hz(std::span<const float> x, int lo, int hi, int step = 1) {
    int best_hz = 0;
    double best = 0;
    for (int hz = lo; hz <= hi; hz += step)
        if (const double p = power_at(x, hz); p > best) best = p, best_hz = hz;
    return best_hz;
}

}  // namespace media_engine::testing
