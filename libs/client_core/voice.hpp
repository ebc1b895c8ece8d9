// Voice control of the core: the connection-statistics sample the media session produces once a
// second and the page shows unchanged. The records are the media engine's own.
#pragma once

#include "media_engine/stats.hpp"

namespace client_core {

using media_engine::stats::ShareOutStats;
using media_engine::stats::StreamInStats;
using media_engine::stats::VoiceStats;

}  // namespace client_core
