// The tray icon and its menu (show, microphone off, sound off, quit), the close-to-tray flag and
// whether a tray host shows the tray at all. `Tray` is the shared state; the menu's logic is
// `on_menu`, the platform side lives in the desktop implementation.
//
// Threading: the menu handler and the tray host's comings and goings run on the main thread and
// never wait; check marks set by the program are applied on the main thread with the handlers
// blocked, so they never reach the core as a user's choice.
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
    // Whether a tray host (a StatusNotifier watcher on the session bus) is there to show the
    // tray; without one a window hidden to the tray could never be brought back.
    std::atomic<bool> host_present{false};
};

// The session bus name of the tray host that the indicator registers with.
inline constexpr std::string_view kTrayHostName = "org.kde.StatusNotifierWatcher";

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

// What closing the main window does: hide it to the tray while close-to-tray is on and a tray
// host shows the tray, else the orderly quit.
enum class CloseAction { HideToTray, Quit };
CloseAction close_action(const Tray* tray);

// The tray host came (`present`) or went; true when it went, so that a main window hidden to
// the tray must be shown again.
bool host_changed(Tray& tray, bool present);

// A chosen menu item by its exact id; `checked` is the item's check state after the choice.
// A microphone or sound choice the core cannot carry out puts both check items back to the
// core's own voice status.
void on_menu(App& app, std::string_view id, bool checked);

}  // namespace tray

}  // namespace kestro_desktop
