/*
 * Opens a stream's viewer: builds its window, starts a render thread for it and registers a close
 * function and a window handle with the viewers. The event handler passes new sizes to the render
 * thread through one packed atomic. A close request goes to the viewers first and then stops the
 * watching; the registered close function sets the stop flag and leaves the join and the window's
 * destruction to a helper thread.
 */
#include "viewer_window.hpp"

#include <atomic>
#include <system_error>
#include <thread>

#include <fmt/format.h>

#include "logging.hpp"
#include "thread_name.hpp"

namespace kestro_desktop::viewer {

namespace {

// The window operations the viewers get, each passed to the layer by handle. It shares ownership
// of the layer, so the layer outlives this object.
class LayerWindow : public ViewerWindow {
  public:
    LayerWindow(std::shared_ptr<WindowLayer> layer, WindowLayer::Handle window)
        : layer_(std::move(layer)), window_(window) {}

    // A failed query counts as not focused.
    bool has_focus() const override { return layer_->is_focused(window_).value_or(false); }
    // A failed query counts as not fullscreen, so the window goes fullscreen.
    void toggle_fullscreen() override {
        layer_->set_fullscreen(window_, !layer_->is_fullscreen(window_).value_or(false));
    }
    void exit_fullscreen() override {
        // Here a failed query leaves the window as it is, unlike the toggle.
        if (layer_->is_fullscreen(window_).value_or(false)) layer_->set_fullscreen(window_, false);
    }
    void bring_forward() override {
        layer_->unminimize(window_);
        layer_->focus(window_);
    }

  private:
    std::shared_ptr<WindowLayer> layer_;
    WindowLayer::Handle window_;
};

// The render thread and its stop flag. A thread nobody joined is told to stop and left to end on
// its own, so that dropping a viewer can never end the process.
struct RenderThread {
    // Shared separately from this struct: the render thread holds the flag but not the struct, so
    // a detached thread can still read it after the struct is gone.
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::thread thread;

    RenderThread() = default;
    RenderThread(const RenderThread&) = delete;
    RenderThread& operator=(const RenderThread&) = delete;
    // Destroying a `std::thread` that is still joinable terminates the process, hence the detach.
    // After a normal close the handle has been moved out and only the flag is set again.
    ~RenderThread() {
        stop->store(true);
        if (thread.joinable()) thread.detach();
    }
};

}  // namespace

std::expected<void, CommandError> open_viewer(const std::shared_ptr<Viewers>& viewers,
                                              const std::shared_ptr<WindowLayer>& layer,
                                              const OpenDrawingFor& open_drawing,
                                              ViewerRequest request) {
    const auto log = logging::logger("kestro_desktop::viewer");
    const protocol::Snowflake user = request.user;
    // Already open (even when the stream has stopped meanwhile): only bring it forward.
    if (viewers->bring_forward(user)) return {};
    // Checked before the window is built, so this refusal leaves nothing behind.
    if (!request.frames)
        return std::unexpected(CommandError::viewer("the stream is not being watched"));

    const std::string id = fmt::format("{}", user);
    WindowSpec spec;
    spec.label = "viewer-" + id;
    spec.title = fmt::format("{} yayını — Kestro", request.name);
    auto built = layer->build(spec);
    if (!built) return std::unexpected(CommandError::viewer("viewer window: " + built.error()));
    const WindowLayer::Handle window = *built;

    // With no size to be had, 1280×720 stands in. The same pair seeds the atomic and the render
    // loop, so the loop sees a change only when the two later differ.
    const auto inner = layer->inner_size(window).value_or(std::pair{1280U, 720U});
    auto size = std::make_shared<std::atomic<std::uint64_t>>(pack_size(inner.first, inner.second));
    auto render = std::make_shared<RenderThread>();

    // Weak, because the close function the viewers receive holds the layer; a strong reference in
    // the layer's handler could close a cycle that keeps both alive.
    std::weak_ptr<Viewers> weak_viewers = viewers;
    layer->on_event(window, [size, weak_viewers, user,
                             stop_watching = request.stop_watching](const WindowEvent& event) {
        switch (event.kind) {
            case WindowEvent::Kind::Resized:
                size->store(pack_size(event.width, event.height));
                break;
            case WindowEvent::Kind::CloseRequested:
                if (auto v = weak_viewers.lock()) v->close(user);
                if (stop_watching) stop_watching();
                break;
            case WindowEvent::Kind::Other:
                break;
        }
    });

    try {
        // `open_drawing(window)` runs here, on the calling thread; only the function it returns
        // runs on the render thread.
        render->thread = std::thread([open = open_drawing(window), frames = request.frames,
                                      width = inner.first, height = inner.second, size,
                                      stop = render->stop, loop = request.loop, id] {
            name_this_thread("kestro-viewer-" + id);
            render_loop(open, frames, width, height, size, stop, loop);
        });
    } catch (const std::system_error& e) {
        // The built window stays as it is: not registered, not destroyed.
        return std::unexpected(CommandError::viewer("viewer thread: " + e.code().message()));
    }

    // Holds the `RenderThread`, so dropping this function uncalled still sets the stop flag and
    // detaches the thread.
    auto close = [render, layer, window, user, log] {
        render->stop->store(true);
        // Shared with the helper rather than moved into it: if the helper cannot start, the handle
        // is still here to detach instead of being destroyed joinable.
        auto thread = std::make_shared<std::thread>(std::move(render->thread));
        try {
            // Joining on a thread of its own keeps the caller from blocking on the render thread,
            // which may itself be waiting for the main thread while its drawing is made.
            std::thread([thread, layer, window] {
                name_this_thread("kestro-viewer-close");
                // The join comes before the destroy, so the window outlasts the drawing made for
                // it.
                if (thread->joinable()) thread->join();
                layer->destroy(window);
            }).detach();
        } catch (const std::system_error&) {
            // The render thread still ends through its stop flag.
            if (thread->joinable()) thread->detach();
        }
        log->info("viewer: closed for {}", user);
    };
    // Registered only once the thread runs, so a failed start leaves no entry that a later call
    // would bring forward.
    viewers->add(user, std::move(close), std::make_shared<LayerWindow>(layer, window));
    log->info("viewer: opened for {}", user);
    return {};
}

}  // namespace kestro_desktop::viewer
