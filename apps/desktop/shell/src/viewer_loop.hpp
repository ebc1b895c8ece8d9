// The render thread of a stream viewer window: paces the watched stream's frames and draws them,
// following the window's size, until it is told to stop.
//
// Threading: `render_loop` runs on the viewer's own thread ("kestro-viewer-{user}"); the
// window-event handler writes `size` and the close path writes `stop`, both atomics read on
// every pass. The drawing is made and used on the render thread only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "media_engine/error.hpp"
#include "media_engine/video/pacing.hpp"
#include "media_engine/video/view.hpp"

namespace kestro_desktop::viewer {

// What the loop draws with: the GPU renderer in the program, a recording fake in tests.
class Drawing {
  public:
    virtual ~Drawing() = default;
    virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
    // Takes and draws `frame`, or draws the last picture again when it is null.
    virtual media_engine::Result<void> render(
        std::unique_ptr<media_engine::video::I420Buffer> frame) = 0;
};

// Makes the drawing at the initial size; may watch `stop` while it waits for the main thread.
// A null drawing without an error means it gave up quietly (the viewer is closing).
using OpenDrawing = std::function<media_engine::Result<std::unique_ptr<Drawing>>(
    std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop)>;

// A window's inner size in physical pixels as one word: width × 2^32 + height.
constexpr std::uint64_t pack_size(std::uint32_t width, std::uint32_t height) {
    return (std::uint64_t{width} << 32) | height;
}

// The frame cycle's wait for a pacer: until the oldest waiting frame is due, at most 40 ms.
media_engine::video::Clock::duration frame_wait(const media_engine::video::Pacer& pacer);
// How far ahead of now a frame still counts as due.
inline constexpr auto kFrameSlack = std::chrono::milliseconds(8);

// Render failures are logged on the 1st, 2nd, 4th, 8th ... only.
constexpr bool logs_failure(std::uint32_t count) {
    return count != 0 && (count & (count - 1)) == 0;
}

struct LoopOptions {
    std::chrono::steady_clock::duration stats_every = std::chrono::seconds(30);
};

// The render thread's body; returns when `stop` is set or the drawing cannot be made.
void render_loop(const OpenDrawing& open, std::shared_ptr<media_engine::video::FrameSlot> slot,
                 std::uint32_t width, std::uint32_t height,
                 std::shared_ptr<const std::atomic<std::uint64_t>> size,
                 std::shared_ptr<const std::atomic<bool>> stop, LoopOptions options = {});

}  // namespace kestro_desktop::viewer
