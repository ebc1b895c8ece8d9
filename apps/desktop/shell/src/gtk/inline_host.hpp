// The inline view's native part on GTK 3: a drawing area (the underlay) stacked under the web
// view in a GtkOverlay, and the page's background. While a stream is shown the page is
// see-through; the render thread paints each frame on the processor (libyuv) into an image of
// the rectangle the page reports, and the main thread paints the newest image there. So what
// the page draws over its stage stays on top of the picture, and no X window of our own or
// OpenGL is needed: GTK draws the underlay and the web view into the same top-level.
//
// Threading: made on the main thread; its operations may be called from any thread. The render
// thread hands finished images over under a lock and asks the main thread to redraw; only the
// main thread touches GTK.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

#include "inline_view.hpp"

namespace kestro_desktop::gtk {

// The main window's content: `page` over a new, empty drawing area, both filling the overlay
// that is returned; `*underlay` is set to the drawing area (for GtkInlineHost).
GtkWidget* stack_over_underlay(GtkWidget* page, GtkWidget** underlay);

// Makes the page see-through (a transparent background) or opaque in the page's background colour again; main
// thread. `without_compositing`: the web view normally paints without accelerated compositing
// (no GPU). Painting that way it fills a transparent background with opaque black, so while
// see-through it composites (on the processor) and goes back afterwards.
void set_page_see_through(WebKitWebView* view, bool see_through, bool without_compositing);

// An opaque GDK colour from 0xRRGGBB.
GdkRGBA opaque_rgba(std::uint32_t rgb);

class GtkInlineHost final : public InlineHost {
  public:
    // `underlay`: the drawing area under the page, as made by stack_over_underlay; the page's
    // rectangle is counted from its top-left corner, which is the page's.
    GtkInlineHost(GtkWindow* window, GtkWidget* underlay, std::function<void(bool)> set_transparent,
                  std::function<void(protocol::Snowflake)> report_failed);

    bool has_main_window() override { return window_ != nullptr; }
    void set_page_transparent(bool transparent) override;
    media_engine::Result<std::unique_ptr<InlineTarget>> open_target(
        std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop) override;
    void report_failed(protocol::Snowflake user) override { report_failed_(user); }

    // For tests, main thread: whether a render thread draws into the underlay, and how many
    // times the underlay has painted a picture handed over by it.
    bool attached() const;
    std::uint64_t pictures_painted() const;

    struct Underlay;

  private:
    GtkWindow* window_;
    std::shared_ptr<Underlay> underlay_;
    std::function<void(bool)> set_transparent_;
    std::function<void(protocol::Snowflake)> report_failed_;
};

}  // namespace kestro_desktop::gtk
