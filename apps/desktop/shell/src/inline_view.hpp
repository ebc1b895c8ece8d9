// The inline stream view's shared state: the main window's inner size (read by the view when
// it sizes itself), the page's last reported rectangle and the user whose stream it shows.
// The native view below the web view comes with the stream commands; until then nothing is
// ever shown and `hide` only clears the state.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>

#include "protocol/snowflake.hpp"

namespace kestro_desktop {

struct InlineRectU16 {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
};

class Inline {
  public:
    Inline(std::uint32_t width, std::uint32_t height) { set_size(width, height); }

    // Width in the high 32 bits, height in the low 32 bits of one atomic.
    void set_size(std::uint32_t width, std::uint32_t height) {
        size_.store((std::uint64_t{width} << 32) | height, std::memory_order_relaxed);
    }
    std::pair<std::uint32_t, std::uint32_t> size() const {
        const auto v = size_.load(std::memory_order_relaxed);
        return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
    }

    std::optional<protocol::Snowflake> current_user() const {
        std::lock_guard lock(mutex_);
        return user_;
    }
    void set_viewport(std::optional<InlineRectU16> rect) {
        std::lock_guard lock(mutex_);
        rect_ = rect;
    }
    // Records the user whose stream the view shows (the drawing comes with the view itself).
    void show(protocol::Snowflake user) {
        std::lock_guard lock(mutex_);
        user_ = user;
    }
    // Stops showing a stream; safe when hidden.
    void hide() {
        std::lock_guard lock(mutex_);
        user_.reset();
    }

  private:
    std::atomic<std::uint64_t> size_{0};
    mutable std::mutex mutex_;
    std::optional<protocol::Snowflake> user_;
    std::optional<InlineRectU16> rect_;
};

}  // namespace kestro_desktop
