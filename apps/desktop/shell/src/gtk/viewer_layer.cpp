/*
 * Keeps the stream viewers' windows and gives the render thread a surface to draw on. build()
 * makes a GTK window with an X child inside it and files both as a Win under a new handle; the
 * other calls look the Win up by that handle and either post work to the main thread or read its
 * atomics. GTK signals update those atomics and pass events to the handler set with on_event().
 * destroy() first takes the Win out of the map, then clears its handler, then destroys the widget
 * on the main thread. Work still queued holds a shared pointer and finds `window` null.
 */
#include "gtk/viewer_layer.hpp"

#include <gdk/gdkx.h>
#include <gtk/gtk.h>

#include <cstdio>
#include <future>

#include "gtk/glib_ptr.hpp"
#include "gtk/main_ask.hpp"
#include "gtk/main_thread.hpp"
#include "media_engine/video/render.hpp"

// Xlib's macros (None, Bool, Status) clash with names elsewhere: last.
#include <X11/Xlib.h>

namespace kestro_desktop::gtk {

namespace {

using viewer::WindowEvent;

// The GPU renderer as the render loop's drawing.
class RendererDrawing final : public viewer::Drawing {
  public:
    explicit RendererDrawing(media_engine::video::WindowRenderer renderer)
        : renderer_(std::move(renderer)) {}
    void resize(std::uint32_t width, std::uint32_t height) override {
        renderer_.resize(width, height);
    }
    media_engine::Result<void> render(
        std::unique_ptr<media_engine::video::I420Buffer> frame) override {
        return renderer_.render(std::move(frame));
    }

  private:
    media_engine::video::WindowRenderer renderer_;
};

}  // namespace

// One viewer window's state, shared by the map, posted work and the signal handlers. The plain
// fields belong to the main thread; the atomics mirror what other threads ask for, so a query
// never has to wait for the main loop.
struct GtkViewerLayer::Win {
    // Main thread only.
    GtkWindow* window = nullptr;
    Window child = 0;
    std::uint32_t width = 0, height = 0;  // physical, as last given to the child

    // Read from any thread.
    std::atomic<bool> focused{false};
    std::atomic<bool> fullscreen{false};
    std::atomic<std::uint64_t> size{0};

    std::mutex mutex;
    std::function<void(const WindowEvent&)> handler;

    // The handler is copied under the lock and called outside it, so it may itself call on_event()
    // or destroy() without deadlocking on `mutex`. A call already copied out still completes after
    // the handler has been replaced or cleared.
    void send(const WindowEvent& event) {
        std::function<void(const WindowEvent&)> h;
        {
            std::lock_guard lock(mutex);
            h = handler;
        }
        if (h) h(event);
    }

    // Keeps the child window filling the top-level; reports a new physical size.
    void follow_size() {
        int w = 0, h = 0;
        gtk_window_get_size(window, &w, &h);
        const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(window));
        // GTK reports logical pixels and X wants physical ones: a 640x360 window at scale 2 gives
        // a 1280x720 child. The lower bound of 1 is there because X refuses a window with a zero
        // side.
        const auto pw = static_cast<std::uint32_t>(std::max(1, w * scale));
        const auto ph = static_cast<std::uint32_t>(std::max(1, h * scale));
        // Configure events also come for plain moves; those stop here and send no Resized.
        if (pw == width && ph == height) return;
        width = pw;
        height = ph;
        if (child != 0) {
            // Done by the server before the render thread hears of the size, or its next
            // picture would still be made at the old one.
            Display* x = gdk_x11_display_get_xdisplay(gtk_widget_get_display(GTK_WIDGET(window)));
            XResizeWindow(x, child, pw, ph);
            XSync(x, False);
        }
        // Stored before the event goes out, so a handler that calls inner_size() already gets the
        // new size.
        size.store(viewer::pack_size(pw, ph));
        send({WindowEvent::Kind::Resized, pw, ph});
    }
};

// Has to be constructed on the main thread: on_main_thread() compares against this id, and build()
// and destroy() choose by it between working in place and posting.
GtkViewerLayer::GtkViewerLayer() : main_(std::this_thread::get_id()) {}

GtkViewerLayer::~GtkViewerLayer() = default;

// Returns a shared pointer, so the Win stays valid after `mutex_` is released even if destroy()
// removes it meanwhile. `mutex_` is thus never held while a Win's own mutex is taken, which rules
// out a lock-order deadlock. An unknown handle gives null.
std::shared_ptr<GtkViewerLayer::Win> GtkViewerLayer::find(Handle window) const {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(window);
    return it == windows_.end() ? nullptr : it->second;
}

std::vector<GtkViewerLayer::Handle> GtkViewerLayer::windows() const {
    std::lock_guard lock(mutex_);
    std::vector<Handle> handles;
    for (const auto& [handle, win] : windows_) handles.push_back(handle);
    return handles;
}

std::expected<GtkViewerLayer::Handle, std::string> GtkViewerLayer::build(
    const viewer::WindowSpec& spec) {
    // The spec is captured by value because the posted copy may run after build() has given up
    // waiting and its caller's spec is gone.
    auto make = [this, spec]() -> std::expected<Handle, std::string> {
        GdkDisplay* display = gdk_display_get_default();
        if (!display || !GDK_IS_X11_DISPLAY(display)) return std::unexpected("no X11 display");
        auto win = std::make_shared<Win>();
        auto* widget = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        win->window = GTK_WINDOW(widget);
        gtk_widget_set_name(widget, spec.label.c_str());
        gtk_window_set_role(win->window, spec.label.c_str());
        gtk_window_set_title(win->window, spec.title.c_str());
        gtk_window_set_default_size(win->window, static_cast<int>(spec.width),
                                    static_cast<int>(spec.height));
        GdkGeometry hints{};
        hints.min_width = static_cast<int>(spec.min_width);
        hints.min_height = static_cast<int>(spec.min_height);
        gtk_window_set_geometry_hints(win->window, nullptr, &hints, GDK_HINT_MIN_SIZE);
        gtk_window_set_position(win->window, GTK_WIN_POS_CENTER);
        const GObjectPtr<GtkCssProvider> css(gtk_css_provider_new());
        char css_text[64];
        // The mask keeps the number to six hex digits, the form CSS expects: 0xFF102030 becomes
        // #102030. The text is then 37 characters long and fits the buffer.
        std::snprintf(css_text, sizeof css_text, "window { background-color: #%06x; }",
                      spec.background & 0xFFFFFF);
        gtk_css_provider_load_from_data(css.get(), css_text, -1, nullptr);
        gtk_style_context_add_provider(gtk_widget_get_style_context(widget),
                                       GTK_STYLE_PROVIDER(css.get()),
                                       GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
        // Realizing creates the GdkWindow before the widget is shown; its X id is needed below as
        // the child's parent.
        gtk_widget_realize(widget);
        GdkWindow* gdk = gtk_widget_get_window(widget);
        if (!gdk || !GDK_IS_X11_WINDOW(gdk)) {
            gtk_widget_destroy(widget);
            return std::unexpected("the window has no X11 window");
        }

        // The picture's own X window: GTK never paints into it, so nothing of the toolkit's
        // drawing ever lands over a frame.
        Display* x = gdk_x11_display_get_xdisplay(display);
        int w = 0, h = 0;
        gtk_window_get_size(win->window, &w, &h);
        const int scale = gtk_widget_get_scale_factor(widget);
        win->width = static_cast<std::uint32_t>(std::max(1, w * scale));
        win->height = static_cast<std::uint32_t>(std::max(1, h * scale));
        // Filled in before the handle exists, so inner_size() has an answer from the start. A
        // first configure event with the same size then counts as no change.
        win->size.store(viewer::pack_size(win->width, win->height));
        win->child = XCreateSimpleWindow(x, gdk_x11_window_get_xid(gdk), 0, 0, win->width,
                                         win->height, 0, 0, spec.background & 0xFFFFFF);
        XMapWindow(x, win->child);
        XFlush(x);

        // The signal handlers get a raw pointer and hold no reference. destroy() keeps its shared
        // pointer until gtk_widget_destroy() has returned, so signals emitted during the teardown
        // still find a live Win.
        Win* raw = win.get();
        g_signal_connect(widget, "delete-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer data) -> gboolean {
                             static_cast<Win*>(data)->send({WindowEvent::Kind::CloseRequested});
                             return TRUE;  // the viewer decides; its close destroys the window
                         }),
                         raw);
        g_signal_connect(widget, "configure-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventConfigure*, gpointer data) -> gboolean {
                             static_cast<Win*>(data)->follow_size();
                             return FALSE;
                         }),
                         raw);
        g_signal_connect(
            widget, "window-state-event",
            G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* event, gpointer data) -> gboolean {
                static_cast<Win*>(data)->fullscreen.store(
                    (event->new_window_state & GDK_WINDOW_STATE_FULLSCREEN) != 0);
                return FALSE;
            }),
            raw);
        g_signal_connect(
            widget, "notify::is-active",
            G_CALLBACK(+[](GObject* object, GParamSpec*, gpointer data) {
                static_cast<Win*>(data)->focused.store(gtk_window_is_active(GTK_WINDOW(object)));
            }),
            raw);
        gtk_widget_show(widget);

        // Events raised while the window was being shown had no handler yet and were dropped by
        // send(). Handles only count up, so an old handle never comes to mean a newer window.
        std::lock_guard lock(mutex_);
        const Handle handle = next_++;
        windows_.emplace(handle, std::move(win));
        return handle;
    };
    if (on_main_thread()) return make();
    // The promise is shared with the posted work, so an answer that comes after the timeout still
    // has a valid place to go.
    auto done = std::make_shared<std::promise<std::expected<Handle, std::string>>>();
    auto answer = done->get_future();
    post_main([done, make] { done->set_value(make()); });
    if (answer.wait_for(std::chrono::seconds(10)) != std::future_status::ready)
        return std::unexpected("the main thread did not answer");
    return answer.get();
}

std::optional<std::pair<std::uint32_t, std::uint32_t>> GtkViewerLayer::inner_size(Handle window) {
    const auto win = find(window);
    if (!win) return std::nullopt;
    const std::uint64_t size = win->size.load();
    // The width sits in the upper 32 bits and the height in the lower: for 1280x720 the shift
    // yields 1280 and the narrowing cast leaves 720. One atomic keeps the pair consistent.
    return std::pair{static_cast<std::uint32_t>(size >> 32), static_cast<std::uint32_t>(size)};
}

void GtkViewerLayer::on_event(Handle window,
                              std::function<void(const viewer::WindowEvent&)> handler) {
    if (const auto win = find(window)) {
        std::lock_guard lock(win->mutex);
        win->handler = std::move(handler);
    }
}

void GtkViewerLayer::unminimize(Handle window) {
    if (auto win = find(window))
        post_main([win] {
            // destroy() may have run between the post and this point; `window` is null then and
            // nothing happens. The other posted operations make the same check.
            if (win->window) gtk_window_deiconify(win->window);
        });
}

void GtkViewerLayer::focus(Handle window) {
    if (auto win = find(window))
        post_main([win] {
            if (win->window) gtk_window_present(win->window);
        });
}

std::optional<bool> GtkViewerLayer::is_focused(Handle window) {
    const auto win = find(window);
    if (!win) return std::nullopt;
    return win->focused.load();
}

std::optional<bool> GtkViewerLayer::is_fullscreen(Handle window) {
    const auto win = find(window);
    if (!win) return std::nullopt;
    return win->fullscreen.load();
}

void GtkViewerLayer::set_fullscreen(Handle window, bool on) {
    if (auto win = find(window))
        post_main([win, on] {
            if (!win->window) return;
            if (on)
                gtk_window_fullscreen(win->window);
            else
                gtk_window_unfullscreen(win->window);
        });
}

void GtkViewerLayer::destroy(Handle window) {
    std::shared_ptr<Win> win;
    {
        std::lock_guard lock(mutex_);
        // Lookup and removal happen under one lock, so of two threads destroying the same handle
        // only one goes on and the other returns.
        auto it = windows_.find(window);
        if (it == windows_.end()) return;
        win = std::move(it->second);
        windows_.erase(it);
    }
    {
        // Cleared before the widget goes, so signals raised by the destruction reach no handler.
        std::lock_guard lock(win->mutex);
        win->handler = nullptr;
    }
    auto gone = [win] {
        if (!win->window) return;
        // The child X window goes with its parent.
        gtk_widget_destroy(GTK_WIDGET(win->window));
        win->window = nullptr;
        win->child = 0;
    };
    if (on_main_thread())
        gone();
    else
        post_main(std::move(gone));
}

// Reads fields that carry no lock, hence the main-thread rule. open_drawing() keeps to it by
// calling this inside ask_main.
std::optional<std::uint64_t> GtkViewerLayer::native_id(Handle window) const {
    const auto win = find(window);
    if (!win || !win->window || win->child == 0) return std::nullopt;
    return win->child;
}

std::optional<std::uint64_t> GtkViewerLayer::toplevel_id(Handle window) const {
    const auto win = find(window);
    if (!win || !win->window) return std::nullopt;
    GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win->window));
    if (!gdk) return std::nullopt;
    return gdk_x11_window_get_xid(gdk);
}

viewer::OpenDrawingFor GtkViewerLayer::open_drawing() {
    // A weak pointer, so an open render loop does not keep the layer alive. It also means the
    // layer must be owned by a shared_ptr; otherwise lock() yields null and opening a drawing
    // reports the window as gone.
    std::weak_ptr<GtkViewerLayer> weak = weak_from_this();
    return [weak](Handle window) -> viewer::OpenDrawing {
        return
            [weak, window](std::uint32_t width, std::uint32_t height, const std::atomic<bool>& stop)
                -> media_engine::Result<std::unique_ptr<viewer::Drawing>> {
                using media_engine::video::WindowSurface;
                // The result has two levels: an empty outer value means no answer came, while an
                // inner error means the surface could not be made. The first returns null without
                // an error, the second passes its error on.
                auto surface = ask_main<media_engine::Result<WindowSurface>>(
                    [weak, window]() -> media_engine::Result<WindowSurface> {
                        auto layer = weak.lock();
                        const auto id = layer ? layer->native_id(window) : std::nullopt;
                        if (!id)
                            return std::unexpected(
                                media_engine::Error::video("viewer surface: the window is gone"));
                        const char* name = gdk_display_get_name(gdk_display_get_default());
                        return WindowSurface::from_raw(name ? name : "", *id);
                    },
                    stop);
                // Closing meanwhile: give up quietly.
                if (!surface || stop.load()) return nullptr;
                if (!*surface) return std::unexpected(surface->error());
                // Only the surface needs the main thread; the renderer is built on the thread that
                // called this function.
                auto renderer = media_engine::video::WindowRenderer::from_surface(
                    std::move(**surface), width, height);
                if (!renderer) return std::unexpected(renderer.error());
                return std::make_unique<RendererDrawing>(std::move(*renderer));
            };
    };
}

}  // namespace kestro_desktop::gtk
