/*
 * Mixes the remote tracks into one stereo block per pull, each at its own gain. The pull holds the
 * mutex while the factory calls back into on_audio for each track, which is why on_audio reads the
 * gains and adds to the sum without locking.
 */
#include "media_engine/rtc/engine_audio.hpp"

#include <algorithm>
#include <cmath>

namespace media_engine::rtc {

void RemoteAudioMix::set_volume(std::string_view track_id, float volume) {
    // A volume of 3.0 becomes 2.0, -1.0 becomes 0, and NaN or infinity mutes the track.
    const float gain = std::isfinite(volume) ? std::clamp(volume, 0.0f, 2.0f) : 0.0f;
    std::lock_guard lock(mutex_);
    for (auto& v : volumes_) {
        if (v.track_id == track_id) {
            v.gain = gain;
            return;
        }
    }
    volumes_.push_back({std::string(track_id), gain});
}

// A forgotten track that still sounds is back at gain 1.0.
void RemoteAudioMix::forget(std::string_view track_id) {
    std::lock_guard lock(mutex_);
    std::erase_if(volumes_, [&](const Volume& v) { return v.track_id == track_id; });
}

void RemoteAudioMix::pull(std::span<std::int16_t, audio::kOutputBlockSamples> block) noexcept {
    std::lock_guard lock(mutex_);
    sum_.fill(0.0f);
    factory_.pull_remote_audio(*this);
    for (std::size_t f = 0; f < kAudioFrameSamples; ++f) {
        // Clamped only after all tracks are summed: 30000 plus 10000 gives 40000 and goes out as
        // 32767 instead of wrapping.
        const auto s = static_cast<std::int16_t>(std::clamp(std::lround(sum_[f]), -32768L, 32767L));
        block[2 * f] = s;
        block[2 * f + 1] = s;
    }
}

void RemoteAudioMix::on_audio(std::string_view track_id,
                              std::span<const std::int16_t, kAudioFrameSamples> mono) noexcept {
    float gain = 1.0f;
    for (const auto& v : volumes_) {
        if (v.track_id == track_id) {
            gain = v.gain;
            break;
        }
    }
    if (gain == 0.0f) return;
    for (std::size_t f = 0; f < kAudioFrameSamples; ++f)
        sum_[f] += static_cast<float>(mono[f]) * gain;
}

}  // namespace media_engine::rtc
