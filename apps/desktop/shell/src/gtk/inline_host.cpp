#include "gtk/inline_host.hpp"

#include <mutex>
#include <optional>
#include <utility>

#include "context.hpp"
#include "gtk/main_ask.hpp"
#include "gtk/main_thread.hpp"
#include "media_engine/video/letterbox.hpp"
#include "media_engine/video/picture.hpp"

namespace kestro_desktop::gtk {

namespace {

using media_engine::video::PixelRect;

struct SurfaceFree {
    void operator()(cairo_surface_t* s) const { cairo_surface_destroy(s); }
};
using Surface = std::unique_ptr<cairo_surface_t, SurfaceFree>;

// One finished picture: an image of the drawn rectangle and where it goes on the underlay
// (physical pixels); no image while nothing of the rectangle is left on the surface.
struct Image {
    Surface surface;
    std::uint32_t x = 0, y = 0;
};

}  // namespace

// Three images between the two threads: the render thread paints `writing`, hands it over as
// `ready`, and the main thread paints the newest `ready` as `showing`. Neither waits for the
// other; a picture the main thread had no time for is replaced by the next.
class Handover {
  public:
    // Render thread.
    Image& writing() { return writing_; }
    // Render thread: `writing` becomes the newest picture. True when the main thread has not
    // been asked to redraw since it last took one.
    bool publish() {
        std::lock_guard lock(mutex_);
        std::swap(writing_, ready_);
        fresh_ = true;
        return !std::exchange(asked_, true);
    }
    // Main thread: the newest picture, if one came since the last call, becomes `showing`.
    const Image& take() {
        std::lock_guard lock(mutex_);
        if (std::exchange(fresh_, false)) std::swap(ready_, showing_);
        asked_ = false;
        return showing_;
    }

  private:
    std::mutex mutex_;
    Image writing_, ready_, showing_;
    bool fresh_ = false;
    bool asked_ = false;
};

// The drawing area and the render thread drawing into it; main thread only.
struct GtkInlineHost::Underlay {
    GtkWidget* area = nullptr;  // null once destroyed
    std::shared_ptr<Handover> attached;
    std::uint64_t painted = 0;
};

namespace {

using Underlay = GtkInlineHost::Underlay;

// Black under the page while a stream is shown (the surface is cleared, as a GPU surface is),
// the newest picture inside its rectangle; nothing at all otherwise.
gboolean paint_underlay(GtkWidget* widget, cairo_t* cr, gpointer data) {
    Underlay& u = **static_cast<std::shared_ptr<Underlay>*>(data);
    if (!u.attached) return FALSE;
    const Image& image = u.attached->take();
    cairo_save(cr);
    cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
    cairo_set_source_rgb(cr, 0, 0, 0);
    cairo_paint(cr);
    if (image.surface) {
        // Physical pixels: one image pixel to one device pixel, whatever the scale factor.
        const double scale = gtk_widget_get_scale_factor(widget);
        cairo_scale(cr, 1 / scale, 1 / scale);
        cairo_set_source_surface(cr, image.surface.get(), image.x, image.y);
        cairo_paint(cr);
        ++u.painted;
    }
    cairo_restore(cr);
    return FALSE;
}

// Draws into the underlay from the render thread: each frame is painted into an image of the
// rectangle's size and handed to the main thread.
class UnderlayTarget final : public InlineTarget {
  public:
    UnderlayTarget(std::shared_ptr<Underlay> underlay, std::shared_ptr<Handover> handover,
                   std::uint32_t width, std::uint32_t height)
        : underlay_(std::move(underlay)),
          handover_(std::move(handover)),
          width_(width),
          height_(height) {}

    UnderlayTarget(const UnderlayTarget&) = delete;
    UnderlayTarget& operator=(const UnderlayTarget&) = delete;

    // The underlay stops drawing the stream and is cleared.
    ~UnderlayTarget() override {
        post_main([underlay = underlay_, handover = handover_] {
            if (underlay->attached != handover) return;
            underlay->attached.reset();
            if (underlay->area) gtk_widget_queue_draw(underlay->area);
        });
    }

    void resize(std::uint32_t width, std::uint32_t height) override {
        width_ = width;
        height_ = height;
    }

    void set_viewport(std::optional<PixelRect> viewport) override { viewport_ = viewport; }

    media_engine::Result<void> render(
        std::unique_ptr<media_engine::video::I420Buffer> frame) override {
        if (frame != nullptr) picture_.keep(std::move(frame));
        if (!viewport_) return {};
        Image& image = handover_->writing();
        const auto clip = media_engine::video::clip_viewport(*viewport_, width_, height_);
        if (!clip) {
            image.surface.reset();  // nothing of it is on the surface: only the black
        } else {
            const auto w = static_cast<int>(clip->width);
            const auto h = static_cast<int>(clip->height);
            if (!image.surface || cairo_image_surface_get_width(image.surface.get()) != w ||
                cairo_image_surface_get_height(image.surface.get()) != h) {
                image.surface.reset(cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h));
                if (cairo_surface_status(image.surface.get()) != CAIRO_STATUS_SUCCESS) {
                    image.surface.reset();
                    return std::unexpected(media_engine::Error::video("viewer surface: no memory"));
                }
            }
            cairo_surface_t* s = image.surface.get();
            cairo_surface_flush(s);
            picture_.paint({cairo_image_surface_get_data(s),
                            static_cast<std::uint32_t>(cairo_image_surface_get_stride(s)),
                            clip->width, clip->height},
                           std::nullopt);
            cairo_surface_mark_dirty(s);
            image.x = clip->x;
            image.y = clip->y;
        }
        if (handover_->publish()) {
            post_main([underlay = underlay_, handover = handover_] {
                if (underlay->attached == handover && underlay->area)
                    gtk_widget_queue_draw(underlay->area);
            });
        }
        return {};
    }

  private:
    std::shared_ptr<Underlay> underlay_;
    std::shared_ptr<Handover> handover_;
    media_engine::video::Picture picture_;
    std::uint32_t width_, height_;
    std::optional<PixelRect> viewport_;
};

}  // namespace

GtkWidget* stack_over_underlay(GtkWidget* page, GtkWidget** underlay) {
    GtkWidget* overlay = gtk_overlay_new();
    *underlay = gtk_drawing_area_new();
    gtk_container_add(GTK_CONTAINER(overlay), *underlay);
    gtk_overlay_add_overlay(GTK_OVERLAY(overlay), page);
    return overlay;
}

GdkRGBA opaque_rgba(std::uint32_t rgb) {
    return GdkRGBA{((rgb >> 16) & 255) / 255.0, ((rgb >> 8) & 255) / 255.0, (rgb & 255) / 255.0,
                   1.0};
}

void set_page_see_through(WebKitWebView* view, bool see_through, bool without_compositing) {
    if (without_compositing) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(view), see_through
                                                    ? WEBKIT_HARDWARE_ACCELERATION_POLICY_ALWAYS
                                                    : WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
    }
    const GdkRGBA colour = see_through ? GdkRGBA{0, 0, 0, 0} : opaque_rgba(context::kPageBackgroundRgb);
    webkit_web_view_set_background_color(view, &colour);
}

GtkInlineHost::GtkInlineHost(GtkWindow* window, GtkWidget* underlay,
                             std::function<void(bool)> set_transparent,
                             std::function<void(protocol::Snowflake)> report_failed)
    : window_(window),
      underlay_(std::make_shared<Underlay>()),
      set_transparent_(std::move(set_transparent)),
      report_failed_(std::move(report_failed)) {
    underlay_->area = underlay;
    // Each handler holds the underlay's state, so it lives as long as the widget calls them.
    auto hold = [this] { return new std::shared_ptr<Underlay>(underlay_); };
    auto release = [](gpointer data, GClosure*) {
        delete static_cast<std::shared_ptr<Underlay>*>(data);
    };
    g_signal_connect_data(underlay, "draw", G_CALLBACK(paint_underlay), hold(), release,
                          GConnectFlags{});
    g_signal_connect_data(underlay, "destroy", G_CALLBACK(+[](GtkWidget*, gpointer data) {
                              (*static_cast<std::shared_ptr<Underlay>*>(data))->area = nullptr;
                          }),
                          hold(), release, GConnectFlags{});
}

void GtkInlineHost::set_page_transparent(bool transparent) {
    post_main([this, transparent] { set_transparent_(transparent); });
}

bool GtkInlineHost::attached() const {
    return underlay_->attached != nullptr;
}

std::uint64_t GtkInlineHost::pictures_painted() const {
    return underlay_->painted;
}

media_engine::Result<std::unique_ptr<InlineTarget>> GtkInlineHost::open_target(
    std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop) {
    using media_engine::Error;
    using Attached = media_engine::Result<std::shared_ptr<Handover>>;
    auto attached = ask_main<Attached>(
        [underlay = underlay_]() -> Attached {
            if (!underlay->area || !gtk_widget_get_realized(underlay->area))
                return std::unexpected(
                    Error::video("viewer surface: the main window is not shown"));
            underlay->attached = std::make_shared<Handover>();
            return underlay->attached;
        },
        stop,
        // Attached after the render thread gave up: nobody will draw, so it is taken back.
        [underlay = underlay_](Attached& late) {
            if (!late || underlay->attached != *late) return;
            underlay->attached.reset();
            if (underlay->area) gtk_widget_queue_draw(underlay->area);
        });
    if (!attached) return nullptr;
    if (!*attached) return std::unexpected(attached->error());
    auto target = std::make_unique<UnderlayTarget>(underlay_, std::move(**attached), width, height);
    // Told to stop meanwhile: the target goes at once and takes the attachment with it.
    if (stop.load()) return nullptr;
    return target;
}

}  // namespace kestro_desktop::gtk
