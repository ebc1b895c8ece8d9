// The logger of the media-server client ("media_engine::livekit"). Nothing logged through it
// carries a token, an ICE user name or a credential.
#pragma once

#include <memory>

#include <spdlog/logger.h>

namespace media_engine::livekit {

// Made on first use by the libraries' logger factory.
std::shared_ptr<spdlog::logger> log();

}  // namespace media_engine::livekit
