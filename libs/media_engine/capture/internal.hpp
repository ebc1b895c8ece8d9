// What the capture and the share sources both use, defined once (the library may be compiled
// in unity batches, where copies in each source's anonymous namespace would clash).
#pragma once

#include <memory>

#include <spdlog/logger.h>

#include "media_engine/logger.hpp"
#include "media_engine/video/share.hpp"

namespace media_engine::video::share::internal {

inline std::shared_ptr<spdlog::logger> log() {
    return logger("media_engine::video::share");
}

inline const char* kind_name(ShareKind kind) {
    return kind == ShareKind::Screen ? "Screen" : "Window";
}

}  // namespace media_engine::video::share::internal
