// The push-to-talk input hook: turns the events of the one bound key or mouse button into
// talking and not talking for the client core, system-wide, and gives the focused viewer
// window its two shortcuts (F11 toggles fullscreen, Escape leaves it).
//
// Threading: the tap thread (input/x11.hpp) hands raw events to the thread "kestro-input",
// which calls `on_raw` for each. `set_binding` runs on its caller's thread. Both take the one
// mutex that guards the binding and the pressed state, and report a change to the core before
// releasing it, so reports reach the core in the order of the changes and never twice alike.
// The destructor stops the tap, then joins the input thread.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "client_core/audio.hpp"
#include "client_core/client.hpp"
#include "input/channel.hpp"
#include "input/keys.hpp"
#include "input/raw.hpp"
#include "viewers.hpp"

namespace kestro_desktop {

namespace input::x11 {
class Tap;
}

class Input {
  public:
    // The hook with no binding, not pressed and no tap: what `start` builds on, and what the
    // tests drive directly.
    Input(client_core::Client client, std::shared_ptr<Viewers> viewers);
    ~Input();
    Input(const Input&) = delete;
    Input& operator=(const Input&) = delete;

    // Applies the saved binding, starts the tap and the thread "kestro-input". Called once by
    // the setup step.
    static std::shared_ptr<Input> start(client_core::Client client,
                                        std::shared_ptr<Viewers> viewers);

    // Installs a new binding or removes it, and always ends a press in progress. A code the
    // hook cannot watch is logged and leaves push-to-talk off.
    void set_binding(const std::optional<client_core::PttBinding>& binding);
    // The input thread's handling of one event.
    void on_raw(const input::RawInput& raw);

    // Asks the tap to look for the display at once instead of at its next retry.
    void wake_tap();
    // True while the tap reads the display's input.
    bool listening() const;

  private:
    client_core::Client client_;
    std::shared_ptr<Viewers> viewers_;

    std::mutex mutex_;
    std::optional<input::HookCode> binding_;  // under mutex_
    bool pressed_ = false;                    // under mutex_: as last reported to the core

    std::shared_ptr<input::Channel<input::RawInput>> events_;
    std::unique_ptr<input::x11::Tap> tap_;
    std::thread thread_;  // "kestro-input"
};

}  // namespace kestro_desktop
