/*
 * Gives this library's code one shared logger, made on the first call and then reused.
 */
#include "media_engine/livekit/log.hpp"

#include "media_engine/logger.hpp"

namespace media_engine::livekit {

std::shared_ptr<spdlog::logger> log() {
    static const std::shared_ptr<spdlog::logger> logger =
        media_engine::logger("media_engine::livekit");
    return logger;
}

}  // namespace media_engine::livekit
