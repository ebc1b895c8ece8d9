// Stand-ins for the audio engine's tests: no processing modules, a silent far end, and the energy
// of a signal.
#pragma once

#include <algorithm>
#include <cstdint>
#include <memory>
#include <span>

#include "media_engine/audio/processor.hpp"
#include "media_engine/audio/streams.hpp"

namespace media_engine::testing {

class NoModules final : public audio::ModuleFactory {
  public:
    std::unique_ptr<audio::AudioModule> make_module(const audio::AudioModule::Switches&) override {
        return nullptr;
    }
    std::unique_ptr<audio::Denoiser> make_denoiser() override { return nullptr; }
};

class SilentPuller final : public audio::PlayoutPuller {
  public:
    void pull(std::span<std::int16_t, audio::kOutputBlockSamples> block) noexcept override {
        std::fill(block.begin(), block.end(), std::int16_t{0});
    }
};

inline double energy(std::span<const float> x) {
    double e = 0;
    for (float v : x) e += static_cast<double>(v) * v;
    return e;
}

}  // namespace media_engine::testing
