// The registry of stream viewer windows ("viewer-" + user id), shared by the event forwarder,
// the input hook and the stream commands. Viewer windows themselves come with the stream
// commands; until then the registry is empty and its operations are no-ops.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

#include "protocol/snowflake.hpp"

namespace kestro_desktop {

// What the input hook's shortcuts ask of an open viewer window. Every operation may be called
// from any thread and never waits for the window; failures are ignored.
class ViewerWindow {
  public:
    virtual ~ViewerWindow() = default;
    virtual bool has_focus() const = 0;
    // Switches fullscreen to the opposite of its current state.
    virtual void toggle_fullscreen() = 0;
    // Leaves fullscreen when the window is in it; otherwise nothing changes.
    virtual void exit_fullscreen() = 0;
    // Unminimizes the window and gives it the focus.
    virtual void bring_forward() {}
};

class Viewers {
  public:
    using Close = std::function<void()>;

    // Records an open viewer window and how to close it; with `window`, the window also takes
    // part in the viewer shortcuts.
    void add(protocol::Snowflake user, Close close, std::shared_ptr<ViewerWindow> window = nullptr);
    // Closes that user's window when one is open; cannot fail.
    void close(protocol::Snowflake user);
    // Closes every open window; safe when none is open.
    void close_all();
    // Closes every open window but those of the `kept` users.
    void close_all_but(const std::vector<protocol::Snowflake>& kept);
    std::size_t open_count() const;
    // Brings that user's window forward when one is open; false when none is.
    bool bring_forward(protocol::Snowflake user) const;
    // The viewer window that has the keyboard focus, or none.
    std::shared_ptr<ViewerWindow> focused() const;

  private:
    struct Entry {
        Close close;
        std::shared_ptr<ViewerWindow> window;
    };
    mutable std::mutex mutex_;
    std::map<protocol::Snowflake, Entry> windows_;
};

}  // namespace kestro_desktop
