// Remote video on the GPU: I420 frames drawn with OpenGL ES 3 through EGL into an X11 window,
// scaled to fit with black bars, optionally only inside a viewport of the surface. Where OpenGL
// would run on the processor anyway, the frames are drawn there with libyuv instead.
//
// Threading: a `WindowSurface` is made wherever the window's id is known (the shell's main
// thread) and then moved to one render thread, which creates the `WindowRenderer` and is the only
// thread that ever uses it. Each surface has an X connection and EGL display of its own, so no
// render thread shares Xlib state with the toolkit or with another renderer.
//
// Every failure is the media engine's video error.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "media_engine/error.hpp"
#include "media_engine/video/letterbox.hpp"
#include "media_engine/video/presentation.hpp"
#include "media_engine/video/view.hpp"

namespace media_engine::video {

class WindowSurface {
  public:
    // The X11 window `window` on the display named `display` (as in DISPLAY). Opens a connection
    // and an EGL display of the surface's own. Error: "viewer surface: {}".
    static Result<WindowSurface> from_raw(std::string_view display, std::uint64_t window);

    WindowSurface(WindowSurface&&) noexcept;
    WindowSurface& operator=(WindowSurface&&) noexcept;
    ~WindowSurface();

    struct Instance;

  private:
    friend class WindowRenderer;
    explicit WindowSurface(std::unique_ptr<Instance> instance);
    std::unique_ptr<Instance> instance_;
};

class WindowRenderer {
  public:
    // Sets up drawing into the surface at `width` × `height` physical pixels (0 counts as 1); on
    // the GPU its context is made current on the calling thread. Errors: "viewer adapter: {}",
    // "surface has no formats", "surface is not supported by the adapter", "viewer device: {}".
    static Result<WindowRenderer> from_surface(WindowSurface surface, std::uint32_t width,
                                               std::uint32_t height,
                                               Drawing drawing = Drawing::automatic);

    WindowRenderer(WindowRenderer&&) noexcept;
    WindowRenderer& operator=(WindowRenderer&&) noexcept;
    ~WindowRenderer();

    // Takes `frame` when given, then draws and presents: the last picture again when none is
    // given, only black before the first. On the GPU the frame is released once uploaded; on the
    // processor the last one is kept (the one before is released) for drawing again. A lost
    // surface is made again and the frame skipped. Error: "viewer surface validation error";
    // the renderer stays usable.
    Result<void> render(std::unique_ptr<I420Buffer> frame);

    // New size in physical pixels; ignored when either is 0.
    void resize(std::uint32_t width, std::uint32_t height);

    std::uint32_t width() const noexcept;
    std::uint32_t height() const noexcept;
    // How many times the picture's textures were made (first frame and each change of size).
    std::uint64_t planes_created() const noexcept;
    // Whether frames are drawn on the processor rather than with OpenGL.
    bool on_processor() const noexcept;
    // How pictures reach the window.
    Presentation presentation() const noexcept;

    // Drawing stays inside this rectangle when set (set by the owner, read while drawing).
    std::optional<PixelRect> viewport;

    struct Impl;

  private:
    explicit WindowRenderer(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace media_engine::video
