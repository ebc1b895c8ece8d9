// Stream audio on PulseAudio: the playback streams (sink inputs) of the target are each recorded
// through a monitor stream of their own, so that only their sound is taken and never the rest
// of what the sink plays; the recordings are mixed into the loopback buffer. Streams that start
// later (a new song, an application that opens its stream on the first sound) are picked up,
// ones that end or move are let go or followed. Kestro's own streams, and those of the processes
// it started (the web view's), are never taken.
//
// Threading: the capture runs on the PulseAudio connection's loop thread; `open` and the
// destructor come from the share's owner.
#pragma once

#include <cstdint>
#include <memory>

#include "media_engine/audio/loopback.hpp"
#include "media_engine/error.hpp"

namespace media_engine::audio::loopback {

// Starts capturing into `shared`. `own_pid` is Kestro's process: its streams and its children's
// are left out of whatever the target. Fails with a `Video` error when the sound server cannot
// be reached, and when the target application is Kestro (or one it started).
error::Result<std::unique_ptr<StreamCapture>> open_pulse(const LoopbackTarget& target,
                                                         std::shared_ptr<Shared> shared,
                                                         std::uint32_t own_pid);

}  // namespace media_engine::audio::loopback
