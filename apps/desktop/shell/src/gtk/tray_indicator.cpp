/*
 * Puts the program's icon and menu into the desktop's tray. install() builds the menu, ties its
 * clickable items to tray::on_menu through connect(), then makes the indicator and starts the bus
 * watch, whose two callbacks pass the host's coming and going to tray::host_changed. set_checks()
 * carries state the other way, from the program to the two check marks, with their handlers
 * blocked so that the change does not come back as a click. It relies on the items and handler ids
 * that install() made, so install() has to run first.
 */
#include "gtk/tray_indicator.hpp"

#include <gio/gio.h>

#include "gtk/main_thread.hpp"
#include "logging.hpp"

namespace kestro_desktop::gtk {

bool IndicatorTray::install() {
    menu_ = GTK_MENU(gtk_menu_new());
    show_ = gtk_menu_item_new_with_label("Kestro'yu aç");
    mute_ = gtk_check_menu_item_new_with_label("Mikrofonu kapat");
    deafen_ = gtk_check_menu_item_new_with_label("Sesi kapat");
    quit_ = gtk_menu_item_new_with_label("Kestro'dan çık");
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), show_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), mute_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), deafen_);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), quit_);
    gtk_widget_show_all(GTK_WIDGET(menu_));

    connect(show_, kTrayShow);
    mute_handler_ = connect(mute_, kTrayMute);
    deafen_handler_ = connect(deafen_, kTrayDeafen);
    connect(quit_, kTrayQuit);

    // An absolute file name serves as the icon's name; no theme path is needed.
    const std::string icon_file = write_icon();
    // write_icon() gives an empty string on failure and that is passed on as the icon's name, so a
    // missing picture alone does not make install() fail.
    indicator_.reset(
        app_indicator_new("main", icon_file.c_str(), APP_INDICATOR_CATEGORY_APPLICATION_STATUS));
    if (!indicator_) return false;
    app_indicator_set_title(indicator_.get(), "Kestro");
    app_indicator_set_menu(indicator_.get(), menu_);
    // The menu opens on a click; the middle click shows the window.
    app_indicator_set_secondary_activate_target(indicator_.get(), show_);
    app_indicator_set_status(indicator_.get(), APP_INDICATOR_STATUS_ACTIVE);
    watch_host();
    return true;
}

IndicatorTray::~IndicatorTray() {
    // The watch holds a raw `this`, so it has to end before the object does. An id of 0 means no
    // watch was started.
    if (host_watch_) g_bus_unwatch_name(host_watch_);
}

// GLib reports the name's first state as well as later changes, so one of the two callbacks runs
// even if the host never comes or goes. That is why host_lost_ depends on what host_changed
// returns and not on the callback alone.
void IndicatorTray::watch_host() {
    const std::string name(kTrayHostName);
    // Without a session bus the name counts as gone: nothing could show the tray then.
    host_watch_ = g_bus_watch_name(
        G_BUS_TYPE_SESSION, name.c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            logging::logger("kestro_desktop::tray")
                ->info("tray host present: the window may hide to the tray");
            tray::host_changed(*static_cast<IndicatorTray*>(self), true);
        },
        [](GDBusConnection*, const gchar*, gpointer self) {
            auto* tray = static_cast<IndicatorTray*>(self);
            logging::logger("kestro_desktop::tray")
                ->info("no tray host: the window does not hide to the tray");
            if (tray::host_changed(*tray, false) && tray->host_lost_) tray->host_lost_();
        },
        this, nullptr);
}

void IndicatorTray::set_checks(bool mute, bool deafen) {
    post_main([this, mute, deafen] {
        // The program's own marks must never look like a user's choice.
        g_signal_handler_block(mute_, mute_handler_);
        g_signal_handler_block(deafen_, deafen_handler_);
        // Setting a mark that differs from the current one emits "activate", the signal a click
        // gives, and would otherwise end in tray::on_menu.
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(mute_), mute);
        gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(deafen_), deafen);
        g_signal_handler_unblock(mute_, mute_handler_);
        g_signal_handler_unblock(deafen_, deafen_handler_);
    });
}

std::string IndicatorTray::write_icon() {
    const auto* icon = ctx_.icon("128x128");
    if (!icon) return {};
    const std::string dir = std::string(g_get_user_runtime_dir()) + "/Kestro/icons";
    if (g_mkdir_with_parents(dir.c_str(), 0700) != 0) return {};
    const std::string file = dir + "/kestro-tray.png";
    if (!g_file_set_contents(file.c_str(), reinterpret_cast<const char*>(icon->png.data()),
                             static_cast<gssize>(icon->png.size()), nullptr))
        return {};
    return file;
}

gulong IndicatorTray::connect(GtkWidget* item, std::string_view id) {
    struct Handler {
        IndicatorTray* tray;
        std::string_view id;
    };
    // The closure owns the Handler and its destroy callback frees it. Only a view of the id is
    // kept, so the text behind it must outlive the item.
    auto* h = new Handler{this, id};
    return g_signal_connect_data(
        item, "activate", G_CALLBACK(+[](GtkMenuItem* item, gpointer data) {
            auto* h = static_cast<Handler*>(data);
            // A check item has already toggled when this runs, so clicking an unmarked item gives
            // true. Plain items give false.
            const bool checked = GTK_IS_CHECK_MENU_ITEM(item) &&
                                 gtk_check_menu_item_get_active(GTK_CHECK_MENU_ITEM(item));
            tray::on_menu(h->tray->app_, h->id, checked);
        }),
        h, [](gpointer data, GClosure*) { delete static_cast<Handler*>(data); }, GConnectFlags(0));
}

}  // namespace kestro_desktop::gtk
