#include "gtk/caret_blink.hpp"

#include <algorithm>
#include <initializer_list>

namespace kestro_desktop::gtk {

namespace {

// Long enough that a resting caret costs nothing; short of any timer's limits.
constexpr int kRestingBlinkMs = 60 * 60 * 1000;

// The web view shows the caret for half a period from each key or click, then hides it for half
// a period, and so on; the stretched period takes effect at the next change, and the caret
// keeps the half it is in. So the rest falls in the middle of a shown half at least `timeout_s`
// after the input. A web process that restarts the caret late (a loaded machine: 0.3 s and
// more were seen) can leave it resting hidden; the next key or click shows it again.
guint resting_delay_ms(guint timeout_s, guint period_ms) {
    const guint64 half = period_ms / 2;
    const guint64 periods = (guint64{timeout_s} * 1000 + period_ms - 1) / period_ms;
    return static_cast<guint>(std::min<guint64>(periods * period_ms + half / 2, G_MAXUINT));
}

struct CaretBlink {
    GtkSettings* settings = nullptr;
    guint timeout_s = 0;
    guint timer = 0;
    bool resting = false;

    ~CaretBlink() {
        if (timer != 0) g_source_remove(timer);
        if (resting) gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
    }

    void rest() {
        timer = 0;
        resting = true;
        g_object_set(settings, "gtk-cursor-blink-time", kRestingBlinkMs, nullptr);
    }

    void woken() {
        if (resting) {
            // Back to the desktop's period, or to whatever the user's settings say now.
            resting = false;
            gtk_settings_reset_property(settings, "gtk-cursor-blink-time");
        }
        if (timer != 0) g_source_remove(timer);
        gint period_ms = 0;
        g_object_get(settings, "gtk-cursor-blink-time", &period_ms, nullptr);
        timer = g_timeout_add(
            resting_delay_ms(timeout_s, static_cast<guint>(std::max(period_ms, 2))),
            +[](gpointer self) -> gboolean {
                static_cast<CaretBlink*>(self)->rest();
                return G_SOURCE_REMOVE;
            },
            this);
    }
};

gboolean on_input(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<CaretBlink*>(self)->woken();
    return FALSE;  // the event goes on to the web view
}

}  // namespace

void stop_caret_blink_when_idle(GtkWindow* window, GtkWidget* view) {
    GtkSettings* settings = gtk_settings_get_for_screen(gtk_window_get_screen(window));
    gboolean blink = FALSE;
    gint timeout_s = 0;
    g_object_get(settings, "gtk-cursor-blink", &blink, "gtk-cursor-blink-timeout", &timeout_s,
                 nullptr);
    if (!blink || timeout_s <= 0) return;

    auto* state = new CaretBlink{settings, static_cast<guint>(timeout_s)};
    g_object_set_data_full(G_OBJECT(window), "kestro-caret-blink", state,
                           +[](gpointer p) { delete static_cast<CaretBlink*>(p); });
    // The window sees every key before the focused widget; a click goes to the web view first.
    for (const char* signal : {"key-press-event", "focus-in-event"})
        g_signal_connect(window, signal, G_CALLBACK(on_input), state);
    g_signal_connect(view, "button-press-event", G_CALLBACK(on_input), state);
    state->woken();
}

}  // namespace kestro_desktop::gtk
