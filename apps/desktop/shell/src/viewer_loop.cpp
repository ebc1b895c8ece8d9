/*
 * Runs a stream viewer's drawing cycle. Each pass takes in a changed window size, waits on the
 * frame slot no longer than `frame_wait` allows, feeds what arrived to the pacer and draws the
 * frame it picks, if any. The pacer and the drawing live inside `render_loop`; other threads reach
 * it through the slot and the two atomics.
 */
#include "viewer_loop.hpp"

#include <algorithm>
#include <optional>
#include <utility>

#include <fmt/format.h>

#include "logging.hpp"
#include "media_engine/video/pacing.hpp"

namespace kestro_desktop::viewer {

namespace {

using media_engine::video::Clock;
using media_engine::video::Pacer;

// The stop flag and the size are read between waits, so a longer cap would delay closing and
// resizing when no frames come.
constexpr auto kLongestWait = std::chrono::milliseconds(40);

}  // namespace

// Due in 15 ms waits 15 ms, due in 100 ms waits 40 ms, and overdue gives zero rather than a
// negative wait.
Clock::duration frame_wait(const Pacer& pacer) {
    const auto due = pacer.next_due();
    if (!due) return kLongestWait;
    const auto now = Clock::now();
    if (*due <= now) return Clock::duration::zero();
    return std::min<Clock::duration>(*due - now, kLongestWait);
}

void render_loop(const OpenDrawing& open, std::shared_ptr<media_engine::video::FrameSlot> slot,
                 std::uint32_t width, std::uint32_t height,
                 std::shared_ptr<const std::atomic<std::uint64_t>> size,
                 std::shared_ptr<const std::atomic<bool>> stop, LoopOptions options) {
    const auto log = logging::logger("kestro_desktop::viewer");
    auto opened = open(width, height, *stop);
    if (!opened) {
        log->error("viewer: renderer failed: {}", opened.error().text());
        return;
    }
    std::unique_ptr<Drawing> drawing = std::move(*opened);
    if (!drawing) return;

    Pacer pacer;
    std::uint32_t failures = 0;
    auto stats_since = Clock::now();
    // Starts from the size the drawing was opened with, so a resize during `open` shows up as a
    // change on the first pass.
    std::uint64_t last_size = pack_size(width, height);
    while (!stop->load()) {
        bool resized = false;
        if (const std::uint64_t now_size = size->load(); now_size != last_size) {
            last_size = now_size;
            drawing->resize(static_cast<std::uint32_t>(now_size >> 32),
                            static_cast<std::uint32_t>(now_size));
            resized = true;
        }
        for (auto& frame : slot->wait_drain(frame_wait(pacer))) pacer.push(std::move(frame));
        std::optional<media_engine::video::TimedFrame> picked =
            pacer.pick(Clock::now(), kFrameSlack);

        if (Clock::now() - stats_since >= options.stats_every) {
            stats_since = Clock::now();
            log->info("viewer: shown {}, dropped {}, jitter margin {}", pacer.shown(),
                      pacer.dropped(), fmt::format("{}ms", pacer.margin_us() / 1000.0));
        }
        // A resize without a due frame redraws the last picture at the new size; a pass with
        // neither draws nothing.
        if (picked || resized) {
            auto drawn = drawing->render(picked ? std::move(picked->buffer) : nullptr);
            // A success does not reset the count, so the logged steps run over the loop's whole
            // life.
            if (!drawn && logs_failure(++failures)) {
                log->warn("viewer: render failed ({}x): {}", failures, drawn.error().text());
            }
        }
    }
}

}  // namespace kestro_desktop::viewer
