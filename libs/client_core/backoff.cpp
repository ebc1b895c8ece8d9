#include "client_core/backoff.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

namespace client_core {

namespace {

using Rep = Duration::rep;
constexpr Rep kRepMax = std::numeric_limits<Rep>::max();
constexpr Rep kNanosPerSecond = 1'000'000'000;

// Whole nanoseconds of `seconds`, rounded to the nearest (ties to even) from the exact value of
// the double, not from a rounded product; saturates at the largest duration.
Rep nanos_from_seconds(double seconds) {
    if (!(seconds > 0)) return 0;  // also NaN
    int exponent = 0;
    const double fraction = std::frexp(seconds, &exponent);  // seconds = fraction * 2^exponent
    // seconds = mantissa * 2^shift exactly, mantissa < 2^53.
    const auto mantissa = static_cast<std::int64_t>(std::ldexp(fraction, 53));
    const int shift = exponent - 53;
    const __int128 scaled = static_cast<__int128>(mantissa) * kNanosPerSecond;  // < 2^83
    __int128 nanos;
    if (shift >= 0) {
        if (shift > 40) return kRepMax;
        nanos = scaled << shift;
    } else if (shift < -90) {
        return 0;  // below a quarter of a nanosecond
    } else {
        const int drop = -shift;
        const __int128 whole = scaled >> drop;
        const __int128 rest = scaled - (whole << drop);
        const __int128 halfway = static_cast<__int128>(1) << (drop - 1);
        nanos = whole;
        if (rest > halfway || (rest == halfway && (whole & 1) != 0)) ++nanos;
    }
    return nanos > kRepMax ? kRepMax : static_cast<Rep>(nanos);
}

std::mt19937_64& thread_generator() {
    thread_local std::mt19937_64 generator = [] {
        std::random_device device;  // the OS random source
        std::seed_seq seed{device(), device(), device(), device(),
                           device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }();
    return generator;
}

}  // namespace

Backoff::Backoff(Duration base, Duration max) : base(base), max(std::max(max, base)) {}

Duration Backoff::next_delay() {
    const Duration delay = backoff::delay_for(base, max, attempt, backoff::unit_random());
    if (attempt != std::numeric_limits<std::uint32_t>::max()) ++attempt;
    return delay;
}

namespace backoff {

double unit_random() {
    return static_cast<double>(thread_generator()() >> 11) * 0x1p-53;
}

Duration delay_for(Duration base, Duration max, std::uint32_t attempt, double u) {
    // Durations are never negative here: a negative bound counts as zero.
    const Rep base_ns = std::max<Rep>(base.count(), 0);
    const Rep max_ns = std::max<Rep>(max.count(), 0);

    const unsigned exponent = std::min<std::uint32_t>(attempt, 20);
    const Rep d = base_ns > (kRepMax >> exponent) ? kRepMax : base_ns << exponent;
    const Rep c = std::min(d, max_ns);

    if (std::isnan(u)) u = 0;
    u = std::clamp(u, 0.0, 1.0);

    const double c_seconds =
        static_cast<double>(c / kNanosPerSecond) + static_cast<double>(c % kNanosPerSecond) / 1e9;
    const Rep jitter = nanos_from_seconds((u * 0.5) * c_seconds);
    const Rep half = c / 2;
    return Duration(jitter > kRepMax - half ? kRepMax : half + jitter);
}

}  // namespace backoff

}  // namespace client_core
