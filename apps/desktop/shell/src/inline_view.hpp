// The inline stream view: one watched user's stream drawn inside the main window, in the
// rectangle that the page reports (the viewport, physical pixels of the main window), by a
// render thread of its own ("kestro-inline-view"). The native part (the surface in the main
// window, the page's background, the failure event) comes from a host: GTK in the program, a
// fake in tests.
//
// Threading: `show` and `hide` may be called from any thread except the main thread that the
// host's target needs (the command bodies and the event forwarder run on the runtime). `size`
// and `viewport` are atomics written by the main window's resizes and by set_inline_viewport,
// read by the render thread on every pass. `hide` joins the render thread on the calling
// thread; the active slot's lock is never held while joining.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "error.hpp"
#include "media_engine/error.hpp"
#include "media_engine/video/letterbox.hpp"
#include "media_engine/video/view.hpp"
#include "protocol/snowflake.hpp"

namespace kestro_desktop {

struct InlineRectU16 {
    std::uint16_t x = 0, y = 0, width = 0, height = 0;
};

// The viewport as one word: x × 2^48 + y × 2^32 + width × 2^16 + height, each at most 65535;
// 0 is no viewport.
constexpr std::uint64_t pack_viewport(std::uint64_t x, std::uint64_t y, std::uint64_t width,
                                      std::uint64_t height) {
    auto clamp = [](std::uint64_t v) { return v > 65535 ? std::uint64_t{65535} : v; };
    return clamp(x) << 48 | clamp(y) << 32 | clamp(width) << 16 | clamp(height);
}
constexpr InlineRectU16 unpack_viewport(std::uint64_t v) {
    return {static_cast<std::uint16_t>(v >> 48), static_cast<std::uint16_t>(v >> 32),
            static_cast<std::uint16_t>(v >> 16), static_cast<std::uint16_t>(v)};
}

// What the render thread draws into: a surface in the main window.
class InlineTarget {
  public:
    virtual ~InlineTarget() = default;
    // The main window's new inner size (physical pixels).
    virtual void resize(std::uint32_t width, std::uint32_t height) = 0;
    // Drawing stays inside this rectangle; none: nothing is shown.
    virtual void set_viewport(std::optional<media_engine::video::PixelRect> viewport) = 0;
    // Takes and draws `frame`, or draws the last picture again when it is null.
    virtual media_engine::Result<void> render(
        std::unique_ptr<media_engine::video::I420Buffer> frame) = 0;
};

// The shell's side of the inline view.
class InlineHost {
  public:
    virtual ~InlineHost() = default;
    virtual bool has_main_window() = 0;
    // The page see-through (true) or back to the opaque rgb(11, 18, 32); errors are ignored.
    virtual void set_page_transparent(bool transparent) = 0;
    // Made on the render thread at the main window's size; asks the main thread for the
    // surface and may give up (null, no error) when `stop` is set meanwhile.
    virtual media_engine::Result<std::unique_ptr<InlineTarget>> open_target(
        std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop) = 0;
    // Tells the page that the view for `user` cannot start ("inline://failed").
    virtual void report_failed(protocol::Snowflake user) = 0;
};

class Inline {
  public:
    Inline(std::uint32_t width, std::uint32_t height) { set_size(width, height); }
    ~Inline();
    Inline(const Inline&) = delete;
    Inline& operator=(const Inline&) = delete;

    // Set once by the shell's setup, before any show.
    void set_host(std::shared_ptr<InlineHost> host);

    // Width in the high 32 bits, height in the low 32 bits of one atomic.
    void set_size(std::uint32_t width, std::uint32_t height) {
        size_->store((std::uint64_t{width} << 32) | height, std::memory_order_relaxed);
    }
    std::pair<std::uint32_t, std::uint32_t> size() const {
        const auto v = size_->load(std::memory_order_relaxed);
        return {static_cast<std::uint32_t>(v >> 32), static_cast<std::uint32_t>(v)};
    }
    // The packed viewport (see pack_viewport); one atomic store, picked up on the next pass.
    void set_viewport(std::uint64_t packed) { viewport_->store(packed); }
    std::uint64_t viewport() const { return viewport_->load(); }

    // The user whose stream is shown, read under the active view's lock.
    std::optional<protocol::Snowflake> current_user() const;

    // Shows `user`'s stream (`frames`: none when it is not watched). Nothing changes when that
    // user is shown already. Errors: 10101 "the stream is not being watched", "no main window",
    // "inline view thread: {}".
    std::expected<void, CommandError> show(protocol::Snowflake user,
                                           std::shared_ptr<media_engine::video::FrameSlot> frames);
    // Stops the view, clears the viewport and makes the page opaque again; nothing when hidden.
    void hide();

  private:
    struct Active {
        protocol::Snowflake user;
        std::shared_ptr<std::atomic<bool>> stop;
        std::thread thread;
    };

    std::shared_ptr<std::atomic<std::uint64_t>> size_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<std::atomic<std::uint64_t>> viewport_ =
        std::make_shared<std::atomic<std::uint64_t>>(0);
    mutable std::mutex mutex_;
    std::shared_ptr<InlineHost> host_;
    std::optional<Active> active_;
};

}  // namespace kestro_desktop
