// Owning handles for the GLib, GObject, WebKit and cairo objects the shell makes or is handed:
// each frees its object once with the function that belongs to it, and moves but never copies.
#pragma once

#include <cairo.h>
#include <glib-object.h>
#include <webkit2/webkit2.h>

#include <utility>

namespace kestro_desktop::gtk {

template <class T, auto Free>
class Owned {
  public:
    Owned() = default;
    // Takes over a reference the caller owns (a "transfer full" result).
    explicit Owned(T* owned) : p_(owned) {}
    Owned(Owned&& other) noexcept : p_(other.release()) {}
    Owned& operator=(Owned&& other) noexcept {
        reset(other.release());
        return *this;
    }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    ~Owned() { reset(); }

    T* get() const { return p_; }
    T* operator->() const { return p_; }
    explicit operator bool() const { return p_ != nullptr; }
    // Gives the reference up to the caller, who then owns it.
    [[nodiscard]] T* release() { return std::exchange(p_, nullptr); }
    void reset(T* owned = nullptr) {
        if (T* old = std::exchange(p_, owned)) Free(old);
    }
    // For an out-parameter that hands over a new object (GError**, gchar**); frees the old one.
    T** out() {
        reset();
        return &p_;
    }

  private:
    T* p_ = nullptr;
};

// A GObject reference.
template <class T>
class GObjectPtr : public Owned<T, g_object_unref> {
  public:
    using Owned<T, g_object_unref>::Owned;
    // A new reference to an object the caller does not own.
    static GObjectPtr ref(T* borrowed) {
        return GObjectPtr(borrowed ? static_cast<T*>(g_object_ref(borrowed)) : nullptr);
    }
};

using GErrorPtr = Owned<GError, g_error_free>;
using GCharsPtr = Owned<gchar, g_free>;
using GBytesPtr = Owned<GBytes, g_bytes_unref>;
using UserScriptPtr = Owned<WebKitUserScript, webkit_user_script_unref>;
using CairoSurfacePtr = Owned<cairo_surface_t, cairo_surface_destroy>;

}  // namespace kestro_desktop::gtk
