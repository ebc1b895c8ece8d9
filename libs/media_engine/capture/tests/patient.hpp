// Waiting in the capture tests: for an event of the capture, never for a time that a loaded
// machine may overrun.
#pragma once

#include <chrono>
#include <memory>

#include "media_engine/capture/capture.hpp"
#include "media_engine/capture/share.hpp"

namespace share_test {

// The most a test waits for the event it needs (a first frame, so many frames, an end): nothing
// shorter than its own time-out, since on a loaded machine the capture's passes come late.
inline constexpr std::chrono::milliseconds kPatience = std::chrono::minutes(2);

// A starting capture gets 3 s for its first frame; on a loaded machine the first grab of the
// private server's 3024 × 1964 screen can take longer. Tests about what follows that frame wait
// for it instead.
inline media_engine::error::Result<std::unique_ptr<media_engine::video::share::ScreenCapture>>
start_capture(media_engine::video::share::CaptureOptions options) {
    return media_engine::video::share::ScreenCapture::start(std::move(options), kPatience);
}

// The system's captures, with the picture started by `start_capture`.
inline media_engine::video::share::Capturers patient_capturers() {
    namespace share = media_engine::video::share;
    auto capturers = share::system_capturers();
    capturers.video = [](const share::CaptureOptions& o)
        -> media_engine::error::Result<std::unique_ptr<share::VideoCapture>> {
        auto started = start_capture(o);
        if (!started) return std::unexpected(started.error());
        return std::unique_ptr<share::VideoCapture>(std::move(*started));
    };
    return capturers;
}

}  // namespace share_test
