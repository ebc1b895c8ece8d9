#include "media_engine/livekit/log.hpp"

#include <spdlog/spdlog.h>

namespace media_engine::livekit {

std::shared_ptr<spdlog::logger> log() {
    static const std::shared_ptr<spdlog::logger> logger = [] {
        const auto fallback = spdlog::default_logger();
        auto made = std::make_shared<spdlog::logger>(
            "media_engine::livekit", fallback->sinks().begin(), fallback->sinks().end());
        made->set_level(fallback->level());
        return made;
    }();
    return logger;
}

}  // namespace media_engine::livekit
