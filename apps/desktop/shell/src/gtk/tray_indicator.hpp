// The tray on libayatana-appindicator: the icon, its menu, the program's own check marks, and
// the watch on the session bus for the tray host that shows it. The menu's logic is
// `tray::on_menu`; this is its platform side.
//
// Threading: built and driven on the main thread, where the bus watch reports too;
// `set_checks` may be called from any thread and posts its work there.
#pragma once

#include <gtk/gtk.h>
#include <libayatana-appindicator/app-indicator.h>

#include <functional>
#include <string>
#include <string_view>

#include "app.hpp"
#include "context.hpp"
#include "gtk/glib_ptr.hpp"
#include "tray.hpp"

namespace kestro_desktop::gtk {

class IndicatorTray final : public Tray {
  public:
    // `host_lost` runs when the tray host goes away after it was there.
    IndicatorTray(App& app, const context::AppContext& ctx, std::function<void()> host_lost)
        : app_(app), ctx_(ctx), host_lost_(std::move(host_lost)) {}
    ~IndicatorTray() override;

    // Builds the menu and the indicator and starts watching for the tray host; false when the
    // indicator cannot be made.
    bool install();
    void set_checks(bool mute, bool deafen) override;

  private:
    // AppIndicator takes icons by file: the embedded icon is written into a folder of ours;
    // the file's path, or empty when there is no icon to show.
    std::string write_icon();
    gulong connect(GtkWidget* item, std::string_view id);
    void watch_host();

    App& app_;
    const context::AppContext& ctx_;
    std::function<void()> host_lost_;
    guint host_watch_ = 0;
    GtkMenu* menu_ = nullptr;
    GtkWidget *show_ = nullptr, *mute_ = nullptr, *deafen_ = nullptr, *quit_ = nullptr;
    gulong mute_handler_ = 0, deafen_handler_ = 0;
    GObjectPtr<AppIndicator> indicator_;
};

}  // namespace kestro_desktop::gtk
