// The stream viewer windows on GTK 3: a plain top-level window per viewer with one X child
// window filling it, into which the GPU renderer draws from the viewer's render thread.
//
// Threading: the layer is made on the GTK main thread. Its `WindowLayer` operations may be
// called from any thread: they run on the main thread (posted there, `build` waiting for its
// answer); the queries read state the main thread keeps up to date. The child window is made,
// sized and destroyed on the main thread with GDK's own X connection; the renderer draws into
// it over a connection of its own.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "viewer_window.hpp"

namespace kestro_desktop::gtk {

class GtkViewerLayer final : public viewer::WindowLayer,
                             public std::enable_shared_from_this<GtkViewerLayer> {
  public:
    GtkViewerLayer();
    ~GtkViewerLayer() override;

    std::expected<Handle, std::string> build(const viewer::WindowSpec& spec) override;
    std::optional<std::pair<std::uint32_t, std::uint32_t>> inner_size(Handle window) override;
    void on_event(Handle window, std::function<void(const viewer::WindowEvent&)> handler) override;
    void unminimize(Handle window) override;
    void focus(Handle window) override;
    std::optional<bool> is_focused(Handle window) override;
    std::optional<bool> is_fullscreen(Handle window) override;
    void set_fullscreen(Handle window, bool on) override;
    void destroy(Handle window) override;

    // The renderer's drawing for these windows: the surface is made on the main thread.
    viewer::OpenDrawingFor open_drawing();

    // The X window the renderer draws into, and its top-level's; main thread only.
    std::optional<std::uint64_t> native_id(Handle window) const;
    std::optional<std::uint64_t> toplevel_id(Handle window) const;
    // The windows built and not yet destroyed.
    std::vector<Handle> windows() const;

    struct Win;

  private:
    std::shared_ptr<Win> find(Handle window) const;
    bool on_main_thread() const { return std::this_thread::get_id() == main_; }

    mutable std::mutex mutex_;
    std::map<Handle, std::shared_ptr<Win>> windows_;
    Handle next_ = 1;
    std::thread::id main_;
};

}  // namespace kestro_desktop::gtk
