// The page's key names (the `code` of a browser keyboard event, or "Mouse4" / "Mouse5") and the
// controls the X11 hook reports for them: X keycodes (evdev codes plus 8) and X button numbers.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace kestro_desktop::input {

enum class HookKind : std::uint8_t { Key, Mouse };

// The bound control in the form the tap reports it.
struct HookCode {
    HookKind kind = HookKind::Key;
    std::uint16_t code = 0;  // an X keycode, or the X button number (8 or 9)
    friend bool operator==(const HookCode&, const HookCode&) = default;
};

inline constexpr std::uint16_t kMouse4Button = 8;
inline constexpr std::uint16_t kMouse5Button = 9;

}  // namespace kestro_desktop::input

namespace kestro_desktop::input::keys {

// X keycodes the hook itself needs to recognise.
inline constexpr std::uint16_t kEscape = 9;
inline constexpr std::uint16_t kF11 = 95;
inline constexpr std::uint16_t kCapsLock = 66;

// The control for a key name; none for a name the hook cannot watch. Matching is exact and
// case-sensitive; the numbered names ("F5", "Digit3", "Numpad7") read their number as an
// unsigned decimal, so leading zeros and one leading plus pass.
std::optional<HookCode> key_match(std::string_view name);

}  // namespace kestro_desktop::input::keys
