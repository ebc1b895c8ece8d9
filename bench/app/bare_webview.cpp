// A bare WebKitGTK window with a trivial page: what the web engine costs before any page of
// ours, with the shell's choice of compositing. Prints "loaded" and the time once the page has
// loaded, then stays open until killed.
#include <gtk/gtk.h>
#include <cstdio>
#include <webkit2/webkit2.h>

#include "gtk/gl_probe.hpp"

static void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer data) {
    (void)view;
    (void)data;
    if (event != WEBKIT_LOAD_FINISHED) return;
    // Wall-clock milliseconds, to set against the launch time the caller took.
    printf("loaded %lld\n", static_cast<long long>(g_get_real_time() / 1000));
    fflush(stdout);
}

int main(int argc, char** argv) {
    gtk_init(&argc, &argv);
    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_default_size(GTK_WINDOW(window), 1280, 800);
    GtkWidget* view = webkit_web_view_new();
    if (kestro_desktop::gtk::software_gl(gtk_widget_get_display(view))) {
        webkit_settings_set_hardware_acceleration_policy(
            webkit_web_view_get_settings(WEBKIT_WEB_VIEW(view)),
            WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        printf("software OpenGL: painting without accelerated compositing, as the shell does\n");
    }
    g_signal_connect(view, "load-changed", G_CALLBACK(on_load_changed), nullptr);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_container_add(GTK_CONTAINER(window), view);
    webkit_web_view_load_html(WEBKIT_WEB_VIEW(view),
                              "<!doctype html><title>bare</title><p>Hello.</p>", "about:blank");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
