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

namespace media_engine::audio {

std::shared_ptr<ModuleFactory> make_module_factory();

}  // namespace media_engine::audio
