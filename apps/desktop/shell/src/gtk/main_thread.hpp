// Work carried to the GTK main thread from any other: the `Desktop` operations and the IPC
// replies post through here.
#pragma once

#include <glib.h>

#include <utility>

namespace kestro_desktop::gtk {

// Runs the callable once on the main thread; it may own what only the main thread may free.
template <class F>
void post_main(F fn) {
    auto* heap = new F(std::move(fn));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<F*>(data))();
            return G_SOURCE_REMOVE;
        },
        heap, [](gpointer data) { delete static_cast<F*>(data); });
}

}  // namespace kestro_desktop::gtk
