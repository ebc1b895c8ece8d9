// One event as the tap hands it to the input thread, passed by value.
#pragma once

#include <cstdint>

#include "input/keys.hpp"

namespace kestro_desktop::input {

// The two viewer-window shortcuts, carried with their key's event.
enum class ViewerShortcut : std::uint8_t { None = 0, Escape = 27, F11 = 122 };

struct RawInput {
    HookKind kind = HookKind::Key;
    std::uint16_t code = 0;  // the X keycode, or the X button number
    bool pressed = false;
    ViewerShortcut shortcut = ViewerShortcut::None;
    friend bool operator==(const RawInput&, const RawInput&) = default;
};

}  // namespace kestro_desktop::input
