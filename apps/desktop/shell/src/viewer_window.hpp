// Opening and closing a stream viewer window: one plain native window per watched user with its
// own render thread, registered in `Viewers`. The windows come from a small layer (GTK in the
// program, a fake in tests) so that the open, close, focus and fullscreen rules run without a
// display.
//
// Threading: `open_viewer` runs where the command bodies run; the layer's calls may be made from
// any thread (the program's layer posts them to the main thread). Closing joins the render thread
// on a short-lived thread of its own ("kestro-viewer-close"), never on the caller's.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "context.hpp"
#include "error.hpp"
#include "media_engine/video/view.hpp"
#include "protocol/snowflake.hpp"
#include "viewer_loop.hpp"
#include "viewers.hpp"

namespace kestro_desktop::viewer {

struct WindowSpec {
    std::string label;
    std::string title;
    std::uint32_t width = 1280;  // logical points
    std::uint32_t height = 720;
    std::uint32_t min_width = 320;
    std::uint32_t min_height = 180;
    std::uint32_t background = context::kPageBackgroundRgb;  // opaque
};

// What a window reports to its viewer.
struct WindowEvent {
    enum class Kind { Resized, CloseRequested, Other } kind = Kind::Other;
    std::uint32_t width = 0;  // physical pixels, for Resized
    std::uint32_t height = 0;
};

// The shell's plain native windows, by handle.
class WindowLayer {
  public:
    using Handle = std::uint64_t;
    virtual ~WindowLayer() = default;
    // Built centred on the screen. Error: the layer's text.
    virtual std::expected<Handle, std::string> build(const WindowSpec& spec) = 0;
    virtual std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(Handle window) = 0;
    // Close requests are always prevented: the viewer decides.
    virtual void on_event(Handle window, std::function<void(const WindowEvent&)> handler) = 0;
    virtual void unminimize(Handle window) = 0;
    virtual void focus(Handle window) = 0;
    virtual std::optional<bool> is_focused(Handle window) = 0;
    virtual std::optional<bool> is_fullscreen(Handle window) = 0;
    virtual void set_fullscreen(Handle window, bool on) = 0;
    // Raises no close request.
    virtual void destroy(Handle window) = 0;
};

// The drawing of one window, made on its render thread.
using OpenDrawingFor = std::function<OpenDrawing(WindowLayer::Handle window)>;

// The shell's viewer windows: the layer and the drawing for its windows, held as state.
struct Windows {
    std::shared_ptr<WindowLayer> layer;
    OpenDrawingFor open_drawing;
};

struct ViewerRequest {
    protocol::Snowflake user;
    std::string name;                                        // shown in the title
    std::shared_ptr<media_engine::video::FrameSlot> frames;  // none: the stream is not watched
    std::function<void()> stop_watching;                     // after the user closes the window
    LoopOptions loop;
};

// Opens the user's viewer, or brings an open one forward. Errors: 10101 "the stream is not being
// watched", "viewer window: {}", "viewer thread: {}".
std::expected<void, CommandError> open_viewer(const std::shared_ptr<Viewers>& viewers,
                                              const std::shared_ptr<WindowLayer>& layer,
                                              const OpenDrawingFor& open_drawing,
                                              ViewerRequest request);

}  // namespace kestro_desktop::viewer
