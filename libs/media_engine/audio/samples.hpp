// Sample arithmetic shared by the device side and the processing chain: the five device sample
// formats to and from the engine's floats, the 16-bit scale of the processing modules and the
// level of a frame. Everything here is pure and allocation-free.
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <span>
#include <type_traits>

namespace media_engine::audio {

// The device layer's sample formats the streams accept.
template <class T>
concept DeviceSample =
    std::is_same_v<T, float> || std::is_same_v<T, double> || std::is_same_v<T, std::int32_t> ||
    std::is_same_v<T, std::int16_t> || std::is_same_v<T, std::uint16_t>;

// Device sample to engine float (capture).
template <DeviceSample T>
constexpr float to_float(T x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<float>(x);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return static_cast<float>(x) / 2147483648.0f;
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return static_cast<float>(x) / 32768.0f;
    } else {
        // Flipping the top bit reads an unsigned sample as the signed one it encodes.
        return static_cast<float>(static_cast<std::int16_t>(x ^ 0x8000u)) / 32768.0f;
    }
}

namespace detail {
// Truncation toward zero that saturates at the target's limits and maps NaN to 0, so that a
// wild float can never be undefined behaviour on its way to an integer device.
template <class I>
constexpr I saturate_trunc(double v) noexcept {
    if (std::isnan(v)) return 0;
    constexpr double lo = static_cast<double>(std::numeric_limits<I>::min());
    constexpr double hi = static_cast<double>(std::numeric_limits<I>::max());
    if (v <= lo) return std::numeric_limits<I>::min();
    if (v >= hi) return std::numeric_limits<I>::max();
    return static_cast<I>(v);
}
}  // namespace detail

// Engine float to device sample (render).
template <DeviceSample T>
constexpr T from_float(float x) noexcept {
    if constexpr (std::is_same_v<T, float>) {
        return x;
    } else if constexpr (std::is_same_v<T, double>) {
        return static_cast<double>(x);
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
        return detail::saturate_trunc<std::int32_t>(static_cast<double>(x) * 2147483648.0);
    } else if constexpr (std::is_same_v<T, std::int16_t>) {
        return detail::saturate_trunc<std::int16_t>(static_cast<double>(x) * 32768.0);
    } else {
        return static_cast<std::uint16_t>(
            detail::saturate_trunc<std::int16_t>(static_cast<double>(x) * 32768.0) + 32768);
    }
}

// The processing modules' 16-bit scale: 32767 on the way in, 32768 on the way back, rounded
// to nearest with halves away from zero.
inline std::int16_t module_sample(float x) noexcept {
    const float v = std::round(x * 32767.0f);
    if (std::isnan(v)) return 0;
    return static_cast<std::int16_t>(std::clamp(v, -32768.0f, 32767.0f));
}
inline float module_float(std::int16_t s) noexcept {
    return static_cast<float>(s) / 32768.0f;
}

inline void to_module(std::span<const float> in, std::span<std::int16_t> out) noexcept {
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = module_sample(in[i]);
}
inline void from_module(std::span<const std::int16_t> in, std::span<float> out) noexcept {
    for (std::size_t i = 0; i < in.size() && i < out.size(); ++i) out[i] = module_float(in[i]);
}

// Level of a frame in dBFS, never below -100.
inline float level_db(std::span<const float> frame) noexcept {
    if (frame.empty()) return -100.0f;
    float sum = 0;
    for (float x : frame) sum += x * x;
    const float mean = sum / static_cast<float>(frame.size());
    if (!(mean > 1e-10f)) return -100.0f;
    return std::max(10.0f * std::log10(mean), -100.0f);
}

}  // namespace media_engine::audio
