#include "gtk/inline_host.hpp"

#include <gdk/gdkx.h>

#include <utility>

#include "gtk/main_ask.hpp"
#include "gtk/main_thread.hpp"
#include "media_engine/video/render.hpp"

// Xlib's macros (None, Bool, Status) clash with names elsewhere: last.
#include <X11/Xlib.h>

namespace kestro_desktop::gtk {

namespace {

using media_engine::video::PixelRect;

Display* gdk_x() {
    return gdk_x11_display_get_xdisplay(gdk_display_get_default());
}

// The child window, removed on the main thread whichever thread lets it go.
class Underlay {
  public:
    explicit Underlay(Window window) : window_(window) {}
    Underlay(const Underlay&) = delete;
    Underlay& operator=(const Underlay&) = delete;
    ~Underlay() {
        post_main([w = window_] {
            XDestroyWindow(gdk_x(), w);
            XFlush(gdk_x());
        });
    }
    Window id() const { return window_; }

  private:
    Window window_;
};

struct Attached {
    std::unique_ptr<Underlay> underlay;
    media_engine::Result<media_engine::video::WindowSurface> surface;
};

class ChildTarget final : public InlineTarget {
  public:
    ChildTarget(std::unique_ptr<Underlay> underlay, media_engine::video::WindowRenderer renderer,
                GtkWidget* page, const std::atomic<bool>& stop)
        : underlay_(std::move(underlay)),
          renderer_(std::move(renderer)),
          page_(page),
          stop_(stop) {}

    void resize(std::uint32_t, std::uint32_t) override {}  // the window follows the rectangle

    // Waits until the window is in place, so that the next picture is made at its new size.
    void set_viewport(std::optional<PixelRect> rect) override {
        ask_main<bool>(
            [w = underlay_->id(), page = page_, rect] {
                Display* x = gdk_x();
                if (!rect) {
                    XUnmapWindow(x, w);
                } else {
                    // The page's rectangle is counted from the web view's corner, the child's from
                    // the top-level's.
                    int ox = 0, oy = 0;
                    GtkWidget* top = gtk_widget_get_toplevel(page);
                    gtk_widget_translate_coordinates(page, top, 0, 0, &ox, &oy);
                    const int scale = gtk_widget_get_scale_factor(page);
                    XMoveResizeWindow(x, w, ox * scale + static_cast<int>(rect->x),
                                      oy * scale + static_cast<int>(rect->y), rect->width,
                                      rect->height);
                    XMapRaised(x, w);
                }
                XSync(x, False);
                return true;
            },
            stop_);
        if (rect) renderer_.resize(rect->width, rect->height);
    }

    media_engine::Result<void> render(const media_engine::video::I420Buffer* frame) override {
        return renderer_.render(frame);
    }

  private:
    // The renderer goes before the window it draws into.
    std::unique_ptr<Underlay> underlay_;
    media_engine::video::WindowRenderer renderer_;
    GtkWidget* page_;
    const std::atomic<bool>& stop_;
};

}  // namespace

GtkInlineHost::GtkInlineHost(GtkWindow* window, GtkWidget* page,
                             std::function<void(bool)> set_transparent,
                             std::function<void(protocol::Snowflake)> report_failed)
    : window_(window),
      page_(page),
      set_transparent_(std::move(set_transparent)),
      report_failed_(std::move(report_failed)) {}

void GtkInlineHost::set_page_transparent(bool transparent) {
    post_main([this, transparent] { set_transparent_(transparent); });
}

media_engine::Result<std::unique_ptr<InlineTarget>> GtkInlineHost::open_target(
    std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop) {
    using media_engine::Error;
    auto attached = ask_main<Attached>(
        [this]() -> Attached {
            GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(window_));
            if (!gdk || !GDK_IS_X11_WINDOW(gdk))
                return {nullptr, std::unexpected(Error::video("viewer surface: no X11 window"))};
            Display* x = gdk_x();
            // Unmapped until the page reports where it goes.
            const Window child =
                XCreateSimpleWindow(x, gdk_x11_window_get_xid(gdk), 0, 0, 1, 1, 0, 0, 0);
            XFlush(x);
            last_child_ = child;
            auto underlay = std::make_unique<Underlay>(child);
            const char* name = gdk_display_get_name(gdk_display_get_default());
            return {std::move(underlay),
                    media_engine::video::WindowSurface::from_raw(name ? name : "", child)};
        },
        stop);
    if (!attached || stop.load()) return nullptr;
    if (!attached->surface) return std::unexpected(attached->surface.error());
    auto renderer = media_engine::video::WindowRenderer::from_surface(std::move(*attached->surface),
                                                                      width, height);
    if (!renderer) return std::unexpected(renderer.error());  // the underlay goes with it
    return std::make_unique<ChildTarget>(std::move(attached->underlay), std::move(*renderer), page_,
                                         stop);
}

}  // namespace kestro_desktop::gtk
