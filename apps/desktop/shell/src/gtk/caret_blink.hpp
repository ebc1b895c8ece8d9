// The desktop's caret rule in the web view: GTK's own text fields stop blinking their caret once
// the user has done nothing for `gtk-cursor-blink-timeout` seconds, and blink again at the next
// key or click. WebKitGTK blinks for ever, and each blink wakes the web process and the display
// refresh (a few % of a core while the window merely shows a focused composer), so the shell
// applies the rule itself: after the timeout it stretches the blink period to an hour, and the
// next input puts the user's own period back. (Blinking switched off outright is no way out:
// WebKitGTK then re-arms a zero-delay timer for ever, which costs more than the blinking.)
//
// Threading: main thread; the state lives as long as the window.
#pragma once

#include <gtk/gtk.h>

namespace kestro_desktop::gtk {

// Watches the keys of `window` and the clicks into `view`, its web view; does nothing when the
// user's settings turn blinking off, or the timeout off.
void stop_caret_blink_when_idle(GtkWindow* window, GtkWidget* view);

}  // namespace kestro_desktop::gtk
