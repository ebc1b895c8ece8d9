// The real processing modules behind the chain's interfaces: the WebRTC stack's audio processing
// module (echo canceller AEC3, high-pass filter, noise suppressor, gain controller AGC2) and the
// stand-in for the RNN-design denoiser, speexdsp's preprocessor (its spectral noise suppression,
// with the preprocessor's own speech probability as the voice probability).
//
// Kept in a library of its own: the WebRTC stack is a large static library, linked only into
// the binaries that process real audio.
#pragma once

#include <memory>

#include "media_engine/audio/processor.hpp"

namespace webrtc {
struct EchoCanceller3Config;
}

namespace media_engine::audio {

std::shared_ptr<ModuleFactory> make_module_factory();

// The echo canceller's configuration in the factory above, and the factory with another one
// (the double-talk benchmark tries settings against recorded calls).
webrtc::EchoCanceller3Config echo_canceller_config();
std::shared_ptr<ModuleFactory> make_module_factory(const webrtc::EchoCanceller3Config& canceller);

}  // namespace media_engine::audio
