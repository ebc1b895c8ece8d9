/*
 * Translates the page's key names into the codes that the tap reports. A name is tried as a mouse
 * button, then as a letter, then against the table of whole names, and last as a numbered family,
 * whose digits are parsed and used as an index. Evdev codes from the tables pass through one
 * helper that shifts them to X keycodes.
 */
#include "input/keys.hpp"

#include <linux/input-event-codes.h>

#include <array>
#include <charconv>
#include <utility>

namespace kestro_desktop::input::keys {

namespace {

// The X server numbers keys by their evdev code plus 8.
constexpr HookCode key(int evdev) {
    // Escape is evdev 1 and becomes 9; F11 is 87 and becomes 95, matching kEscape and kF11.
    return HookCode{HookKind::Key, static_cast<std::uint16_t>(evdev + 8)};
}

// Indexed by the letter's distance from A. A table is needed because evdev codes follow the
// keyboard's rows, not the alphabet.
constexpr std::array<int, 26> kLetters = {
    KEY_A, KEY_B, KEY_C, KEY_D, KEY_E, KEY_F, KEY_G, KEY_H, KEY_I, KEY_J, KEY_K, KEY_L, KEY_M,
    KEY_N, KEY_O, KEY_P, KEY_Q, KEY_R, KEY_S, KEY_T, KEY_U, KEY_V, KEY_W, KEY_X, KEY_Y, KEY_Z};
// Indexed by the digit itself; evdev puts 0 after 9, so an offset from KEY_0 would not work.
constexpr std::array<int, 10> kDigits = {KEY_0, KEY_1, KEY_2, KEY_3, KEY_4,
                                         KEY_5, KEY_6, KEY_7, KEY_8, KEY_9};
constexpr std::array<int, 10> kNumpad = {KEY_KP0, KEY_KP1, KEY_KP2, KEY_KP3, KEY_KP4,
                                         KEY_KP5, KEY_KP6, KEY_KP7, KEY_KP8, KEY_KP9};
// Index 0 is F1. The codes have gaps, such as the one between F10 (68) and F11 (87).
constexpr std::array<int, 20> kFunction = {
    KEY_F1,  KEY_F2,  KEY_F3,  KEY_F4,  KEY_F5,  KEY_F6,  KEY_F7,  KEY_F8,  KEY_F9,  KEY_F10,
    KEY_F11, KEY_F12, KEY_F13, KEY_F14, KEY_F15, KEY_F16, KEY_F17, KEY_F18, KEY_F19, KEY_F20};

// Names compared whole. "Fn" is left out: no keyboard reports it to the X server.
constexpr std::pair<std::string_view, int> kNamed[] = {
    {"Enter", KEY_ENTER},
    {"Tab", KEY_TAB},
    {"Space", KEY_SPACE},
    {"Backspace", KEY_BACKSPACE},
    {"Escape", KEY_ESC},
    {"Delete", KEY_DELETE},
    {"Insert", KEY_INSERT},
    {"Home", KEY_HOME},
    {"End", KEY_END},
    {"PageUp", KEY_PAGEUP},
    {"PageDown", KEY_PAGEDOWN},
    {"ArrowLeft", KEY_LEFT},
    {"ArrowRight", KEY_RIGHT},
    {"ArrowDown", KEY_DOWN},
    {"ArrowUp", KEY_UP},
    {"Minus", KEY_MINUS},
    {"Equal", KEY_EQUAL},
    {"BracketLeft", KEY_LEFTBRACE},
    {"BracketRight", KEY_RIGHTBRACE},
    {"Backslash", KEY_BACKSLASH},
    {"Semicolon", KEY_SEMICOLON},
    {"Quote", KEY_APOSTROPHE},
    {"Backquote", KEY_GRAVE},
    {"Comma", KEY_COMMA},
    {"Period", KEY_DOT},
    {"Slash", KEY_SLASH},
    {"IntlBackslash", KEY_102ND},
    {"ShiftLeft", KEY_LEFTSHIFT},
    {"ShiftRight", KEY_RIGHTSHIFT},
    {"ControlLeft", KEY_LEFTCTRL},
    {"ControlRight", KEY_RIGHTCTRL},
    {"AltLeft", KEY_LEFTALT},
    {"AltRight", KEY_RIGHTALT},
    {"MetaLeft", KEY_LEFTMETA},
    {"MetaRight", KEY_RIGHTMETA},
    {"CapsLock", KEY_CAPSLOCK},
    {"ContextMenu", KEY_COMPOSE},
    {"NumLock", KEY_NUMLOCK},
    {"NumpadDecimal", KEY_KPDOT},
    {"NumpadMultiply", KEY_KPASTERISK},
    {"NumpadAdd", KEY_KPPLUS},
    {"NumpadDivide", KEY_KPSLASH},
    {"NumpadEnter", KEY_KPENTER},
    {"NumpadSubtract", KEY_KPMINUS},
    {"NumpadEqual", KEY_KPEQUAL},
};

// `rest` as an unsigned decimal number (one leading plus and leading zeros allowed); none when
// it is not one.
std::optional<unsigned> number(std::string_view rest) {
    // from_chars accepts no plus sign, so one is removed first; a second one makes the parse fail.
    if (!rest.empty() && rest.front() == '+') rest.remove_prefix(1);
    if (rest.empty()) return std::nullopt;
    unsigned value = 0;
    const auto [end, ec] = std::from_chars(rest.data(), rest.data() + rest.size(), value);
    // The end check refuses trailing text such as "5a", and the error code covers a number too
    // large for unsigned.
    if (ec != std::errc{} || end != rest.data() + rest.size()) return std::nullopt;
    return value;
}

// The entry of a numbered family ("F" 1..20 starts at 1, the others at 0).
template <std::size_t N>
std::optional<HookCode> numbered(std::string_view name, std::string_view prefix,
                                 const std::array<int, N>& codes, unsigned first) {
    if (!name.starts_with(prefix)) return std::nullopt;
    const auto n = number(name.substr(prefix.size()));
    // The lower bound is tested first because the unsigned subtraction would wrap. With first 1
    // and 20 codes, "F20" gives index 19 and passes, "F21" gives 20 and is refused, and "F0" stops
    // at the lower bound.
    if (!n || *n < first || *n - first >= N) return std::nullopt;
    return key(codes[*n - first]);
}

}  // namespace

std::optional<HookCode> key_match(std::string_view name) {
    if (name == "Mouse4") return HookCode{HookKind::Mouse, kMouse4Button};
    if (name == "Mouse5") return HookCode{HookKind::Mouse, kMouse5Button};
    // The exact length keeps out longer names such as "KeyAB", and the range check keeps the index
    // within the 26 letters.
    if (name.size() == 4 && name.starts_with("Key") && name[3] >= 'A' && name[3] <= 'Z')
        return key(kLetters[static_cast<std::size_t>(name[3] - 'A')]);
    for (const auto& [whole, code] : kNamed)
        if (name == whole) return key(code);
    // "Digit3" picks KEY_3, evdev 4, and so yields keycode 12.
    if (auto k = numbered(name, "Digit", kDigits, 0)) return k;
    if (auto k = numbered(name, "Numpad", kNumpad, 0)) return k;
    // Last attempt, so its empty result is the answer for an unknown name; "Fn" ends here, as "n"
    // is no number.
    return numbered(name, "F", kFunction, 1);
}

}  // namespace kestro_desktop::input::keys
