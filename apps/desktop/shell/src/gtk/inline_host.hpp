// The inline view's native part on GTK 3: an X child window of the main window placed over the
// page's rectangle, into which the GPU renderer draws, and the page's background.
//
// Without a compositor an X window cannot show through a transparent web view, so the picture
// is not stacked below the page but given its own window exactly at the rectangle the page
// reports; it is unmapped while no rectangle is reported.
//
// Threading: made on the main thread; its operations may be called from any thread and post
// their work to the main thread, which alone touches GTK and GDK's X connection.
#pragma once

#include <gtk/gtk.h>

#include <atomic>
#include <functional>

#include "inline_view.hpp"

namespace kestro_desktop::gtk {

class GtkInlineHost final : public InlineHost {
  public:
    // `page`: the widget whose top-left the page's rectangle is counted from (the web view).
    GtkInlineHost(GtkWindow* window, GtkWidget* page, std::function<void(bool)> set_transparent,
                  std::function<void(protocol::Snowflake)> report_failed);

    bool has_main_window() override { return window_ != nullptr; }
    void set_page_transparent(bool transparent) override;
    media_engine::Result<std::unique_ptr<InlineTarget>> open_target(
        std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop) override;
    void report_failed(protocol::Snowflake user) override { report_failed_(user); }

    // The X window of the last target made, for tests; main thread.
    unsigned long last_child() const { return last_child_; }

  private:
    GtkWindow* window_;
    GtkWidget* page_;
    std::function<void(bool)> set_transparent_;
    std::function<void(protocol::Snowflake)> report_failed_;
    unsigned long last_child_ = 0;
};

}  // namespace kestro_desktop::gtk
