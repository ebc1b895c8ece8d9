// The tray icon and its menu (show, microphone off, sound off, quit) and the close-to-tray flag.
// `Tray` is the shared state; the menu's logic is `on_menu`, the platform part lives in the
// desktop implementation.
//
// Threading: the menu handler runs on the main thread and never waits; check marks set by the
// program are applied on the main thread with the handlers blocked, so they never reach the
// core as a user's choice.
#pragma once

#include <atomic>
#include <string_view>

#include "app.hpp"

namespace kestro_desktop {

class Tray {
  public:
    virtual ~Tray() = default;
    // Sets both check items as the program; never reported back as a menu choice.
    virtual void set_checks(bool mute, bool deafen) = 0;

    std::atomic<bool> close_to_tray{true};
};

// Menu ids and texts, in menu order.
inline constexpr std::string_view kTrayShow = "tray.show";
inline constexpr std::string_view kTrayMute = "tray.mute";
inline constexpr std::string_view kTrayDeafen = "tray.deafen";
inline constexpr std::string_view kTrayQuit = "tray.quit";

namespace tray {

// The check items' states that a voice status shows: deafened shows as sound off alone.
struct Checks {
    bool mute = false, deafen = false;
    friend bool operator==(Checks, Checks) = default;
};
Checks checks_for(bool self_mute, bool self_deaf);

// A chosen menu item by its exact id; `checked` is the item's check state after the choice.
// A microphone or sound choice the core cannot carry out puts both check items back to the
// core's own voice status.
void on_menu(App& app, std::string_view id, bool checked);

}  // namespace tray

}  // namespace kestro_desktop
