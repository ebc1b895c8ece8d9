// The push-to-talk hook without a display: the key-name table, the hook's decisions for raw
// events from a recording voice control's point of view, and its binding changes racing the
// events.
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/log_capture.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/push_to_talk_recorder.hpp"
#include "client_core/testing/test_config.hpp"
#include "input/input.hpp"
#include "input/keys.hpp"
#include "viewers.hpp"

namespace kestro_desktop {
namespace {

using client_core::PttBinding;
using input::HookCode;
using input::HookKind;
using input::RawInput;
using input::ViewerShortcut;
using input::keys::key_match;

constexpr HookCode key(std::uint16_t x_keycode) {
    return {HookKind::Key, x_keycode};
}

TEST(KeyMatch, EveryNameGroupGivesTheXKeycodeOfItsKey) {
    struct Case {
        const char* name;
        HookCode code;
    };
    // X keycodes as `xmodmap -pke` lists them on an evdev keyboard.
    // clang-format off
    const Case cases[] = {
        {"KeyA", key(38)}, {"KeyM", key(58)}, {"KeyQ", key(24)}, {"KeyV", key(55)},
        {"KeyZ", key(52)}, {"Digit0", key(19)}, {"Digit1", key(10)}, {"Digit9", key(18)},
        {"F1", key(67)}, {"F10", key(76)}, {"F11", key(95)}, {"F12", key(96)},
        {"F13", key(191)}, {"F20", key(198)}, {"Numpad0", key(90)}, {"Numpad1", key(87)},
        {"Numpad5", key(84)}, {"Numpad9", key(81)},
        // Editing and navigation.
        {"Enter", key(36)}, {"Tab", key(23)}, {"Space", key(65)}, {"Backspace", key(22)},
        {"Escape", key(9)}, {"Delete", key(119)}, {"Insert", key(118)}, {"Home", key(110)},
        {"End", key(115)}, {"PageUp", key(112)}, {"PageDown", key(117)},
        {"ArrowLeft", key(113)}, {"ArrowRight", key(114)}, {"ArrowDown", key(116)},
        {"ArrowUp", key(111)},
        // Punctuation.
        {"Minus", key(20)}, {"Equal", key(21)}, {"BracketLeft", key(34)},
        {"BracketRight", key(35)}, {"Backslash", key(51)}, {"Semicolon", key(47)},
        {"Quote", key(48)}, {"Backquote", key(49)}, {"Comma", key(59)}, {"Period", key(60)},
        {"Slash", key(61)}, {"IntlBackslash", key(94)},
        // Modifiers.
        {"ShiftLeft", key(50)}, {"ShiftRight", key(62)}, {"ControlLeft", key(37)},
        {"ControlRight", key(105)}, {"AltLeft", key(64)}, {"AltRight", key(108)},
        {"MetaLeft", key(133)}, {"MetaRight", key(134)}, {"CapsLock", key(66)},
        {"ContextMenu", key(135)},
        // Keypad.
        {"NumLock", key(77)}, {"NumpadDecimal", key(91)}, {"NumpadMultiply", key(63)},
        {"NumpadAdd", key(86)}, {"NumpadDivide", key(106)}, {"NumpadEnter", key(104)},
        {"NumpadSubtract", key(82)}, {"NumpadEqual", key(125)},
        // The extra mouse buttons are X buttons 8 and 9.
        {"Mouse4", {HookKind::Mouse, 8}}, {"Mouse5", {HookKind::Mouse, 9}},
        // Numbers read as unsigned decimals: leading zeros and one leading plus pass.
        {"F05", key(71)}, {"F+5", key(71)}, {"F0005", key(71)}, {"F+20", key(198)},
        {"Digit+3", key(12)}, {"Digit03", key(12)}, {"Numpad07", key(79)},
        {"Numpad+7", key(79)},
    };
    // clang-format on
    for (const auto& c : cases) EXPECT_EQ(key_match(c.name), c.code) << c.name;
}

TEST(KeyMatch, NamesTheHookCannotWatchGiveNone) {
    for (const char* name :
         {"F0",        "F21",     "F99999999999", "F++5",       "F-5",      "F 5",
          "F5 ",       "F",       "F+",           "Fn",         "Mouse3",   "Mouse1",
          "Mouse6",    "mouse4",  "PrintScreen",  "ScrollLock", "Pause",    "NumpadComma",
          "IntlRo",    "IntlYen", "keyv",         "Keyv",       "KeyAA",    "Key",
          "Key1",      "",        "Digit10",      "Digit-1",    "Numpad10", "Numpad+",
          "Numpad++1", " KeyV",   "escape",       "Shift"}) {
        EXPECT_EQ(key_match(name), std::nullopt) << '"' << name << '"';
    }
}

// A slip in the table shows as two names on one key.
TEST(KeyMatch, NoTwoNamesShareAKey) {
    std::vector<std::string> names;
    for (char c = 'A'; c <= 'Z'; ++c) names.push_back(std::string("Key") + c);
    for (int n = 0; n <= 9; ++n) {
        names.push_back("Digit" + std::to_string(n));
        names.push_back("Numpad" + std::to_string(n));
    }
    for (int n = 1; n <= 20; ++n) names.push_back("F" + std::to_string(n));
    for (const char* n : {"Enter",       "Tab",          "Space",         "Backspace",
                          "Escape",      "Delete",       "Insert",        "Home",
                          "End",         "PageUp",       "PageDown",      "ArrowLeft",
                          "ArrowRight",  "ArrowDown",    "ArrowUp",       "Minus",
                          "Equal",       "BracketLeft",  "BracketRight",  "Backslash",
                          "Semicolon",   "Quote",        "Backquote",     "Comma",
                          "Period",      "Slash",        "IntlBackslash", "ShiftLeft",
                          "ShiftRight",  "ControlLeft",  "ControlRight",  "AltLeft",
                          "AltRight",    "MetaLeft",     "MetaRight",     "CapsLock",
                          "ContextMenu", "NumLock",      "NumpadDecimal", "NumpadMultiply",
                          "NumpadAdd",   "NumpadDivide", "NumpadEnter",   "NumpadSubtract",
                          "NumpadEqual"})
        names.push_back(n);
    std::set<std::uint16_t> codes;
    for (const auto& name : names) {
        auto code = key_match(name);
        ASSERT_TRUE(code) << name;
        EXPECT_EQ(code->kind, HookKind::Key) << name;
        EXPECT_GE(code->code, 9) << name;  // the X server's lowest keycode
        EXPECT_LE(code->code, 255) << name;
        EXPECT_TRUE(codes.insert(code->code).second) << name << " shares key " << code->code;
    }
}

// A viewer window that records what the shortcuts asked of it.
class FakeViewer final : public ViewerWindow {
  public:
    explicit FakeViewer(bool focus) : focus_(focus) {}
    bool has_focus() const override { return focus_; }
    void toggle_fullscreen() override { toggles.fetch_add(1); }
    void exit_fullscreen() override { exits.fetch_add(1); }
    std::atomic<int> toggles{0}, exits{0};

  private:
    bool focus_;
};

RawInput key_event(std::uint16_t code, bool pressed,
                   ViewerShortcut shortcut = ViewerShortcut::None) {
    return {HookKind::Key, code, pressed, shortcut};
}
RawInput button(std::uint16_t x_button, bool pressed) {
    return {HookKind::Mouse, x_button, pressed, ViewerShortcut::None};
}

constexpr std::uint16_t kV = 55, kB = 56, kShiftLeft = 50, kShiftRight = 62, kCaps = 66, kF11 = 95,
                        kEscape = 9;

struct Hook : ::testing::Test {
    client_core::Client client = *client_core::Client::create(
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>()));
    std::shared_ptr<client_core::testing::PushToTalkRecorder> voice =
        std::make_shared<client_core::testing::PushToTalkRecorder>();
    std::shared_ptr<Viewers> viewers = std::make_shared<Viewers>();
    Input input{client, viewers};
    Hook() { client_core::testing::inner(client)->voice.set_control(voice); }

    void bind(const char* code) { input.set_binding(PttBinding{code, code}); }
    std::vector<bool> reports() const { return voice->states(); }
};

TEST_F(Hook, AHeldKeyReportsOncePressedAndOnceReleasedHoweverLongItRepeats) {
    bind("KeyV");
    for (int i = 0; i < 30; ++i) input.on_raw(key_event(kV, true));
    input.on_raw(key_event(kV, false));
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
    EXPECT_FALSE(client_core::testing::inner(client)->voice.push_to_talk());
}

TEST_F(Hook, OnlyTheBoundControlCounts) {
    bind("ShiftLeft");
    input.on_raw(key_event(kShiftRight, true));
    input.on_raw(key_event(kShiftRight, false));
    input.on_raw(button(9, true));
    EXPECT_TRUE(reports().empty());
    input.on_raw(key_event(kShiftLeft, true));
    input.on_raw(key_event(kShiftLeft, false));
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));

    bind("Mouse5");
    input.on_raw(button(8, true));
    input.on_raw(key_event(9, true));  // the fifth button's number, but a key
    input.on_raw(button(9, true));
    input.on_raw(button(9, false));
    input.on_raw(button(8, false));
    EXPECT_EQ(reports(), (std::vector<bool>{true, false, true, false}));
}

// The tap reports Caps Lock's lock state, so talking lasts from one press to the next.
TEST_F(Hook, CapsLockFollowsTheLockState) {
    bind("CapsLock");
    input.on_raw(key_event(kCaps, true));
    input.on_raw(key_event(kCaps, false));
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));
}

TEST_F(Hook, ChangingTheBindingWhileHeldReleasesOnceAndTheOldKeyNoLongerCounts) {
    bind("KeyV");
    input.on_raw(key_event(kV, true));
    bind("KeyB");
    input.on_raw(key_event(kV, false));
    input.on_raw(key_event(kV, true));
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));

    input.on_raw(key_event(kB, true));
    input.set_binding(std::nullopt);
    input.on_raw(key_event(kB, false));
    input.set_binding(std::nullopt);  // nothing held: nothing to release
    EXPECT_EQ(reports(), (std::vector<bool>{true, false, true, false}));
}

TEST_F(Hook, ABindingWithoutAGlobalKeyIsLoggedAndLeavesPushToTalkOff) {
    for (const char* code : {"Mouse3", "PrintScreen", "keyv"}) {
        client_core::testing::LogCapture log("kestro_desktop::input");
        bind(code);
        EXPECT_EQ(log.lines(), (std::vector<std::string>{
                                   std::string("warning push-to-talk: no global hook support for "
                                               "key \"") +
                                   code + "\""}));
        input.on_raw(key_event(kV, true));
        input.on_raw(button(8, true));
        input.on_raw(button(9, true));
        EXPECT_TRUE(reports().empty()) << code;
    }
    client_core::testing::LogCapture log("kestro_desktop::input");
    input.set_binding(PttBinding{"Key\"\n", ""});
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"warning push-to-talk: no global hook support for key "
                                        "\"Key\\\"\\n\""}));
}

TEST_F(Hook, F11TogglesAndEscapeLeavesTheFocusedViewersFullscreen) {
    auto behind = std::make_shared<FakeViewer>(false);
    auto focused = std::make_shared<FakeViewer>(true);
    // F11 with no focused viewer window does nothing.
    viewers->add(
        protocol::Snowflake(1), [] {}, behind);
    input.on_raw(key_event(kF11, true, ViewerShortcut::F11));
    input.on_raw(key_event(kEscape, true, ViewerShortcut::Escape));
    EXPECT_EQ(behind->toggles + behind->exits, 0);

    viewers->add(
        protocol::Snowflake(2), [] {}, focused);
    bind("F11");  // also the push-to-talk key: both happen
    input.on_raw(key_event(kF11, true, ViewerShortcut::F11));
    input.on_raw(key_event(kF11, false, ViewerShortcut::F11));  // a release is no shortcut
    EXPECT_EQ(focused->toggles, 1);
    EXPECT_EQ(reports(), (std::vector<bool>{true, false}));

    input.on_raw(key_event(kEscape, true, ViewerShortcut::Escape));
    input.on_raw(key_event(kEscape, false, ViewerShortcut::Escape));
    EXPECT_EQ(focused->exits, 1);
    EXPECT_EQ(focused->toggles, 1);
    EXPECT_EQ(behind->toggles + behind->exits, 0);
}

// Binding changes on one thread, events on another: each change of the pressed state is
// reported exactly once and in order, so reports alternate and never repeat.
TEST_F(Hook, BindingChangesRacingEventsNeverReportTheSameStateTwiceInARow) {
    // Bound from the start, and fed until the binding has changed often enough and presses of
    // the bound key were seen: on a loaded machine the two threads take turns instead of running
    // side by side, so a whole turn of events can fall before the first change, or while nothing
    // is bound.
    bind("KeyV");
    std::atomic<bool> done{false};
    std::atomic<int> changes{0};
    std::thread events([&] {
        for (int i = 0; i < 100000 || changes.load() < 1000 || voice->count() < 100; ++i) {
            const std::uint16_t code = (i / 2) % 3 == 0 ? kB : kV;
            input.on_raw(key_event(code, i % 2 == 0));
        }
        done.store(true);
    });
    for (int i = 0; !done.load(); ++i) {
        switch (i % 3) {
            case 0:
                bind("KeyV");
                break;
            case 1:
                bind("KeyB");
                break;
            default:
                input.set_binding(std::nullopt);
        }
        changes.fetch_add(1);
    }
    events.join();
    bind("KeyV");  // releases whatever is still held
    const auto seen = reports();
    ASSERT_FALSE(seen.empty());
    EXPECT_TRUE(seen.front());
    EXPECT_FALSE(seen.back());
    for (std::size_t i = 1; i < seen.size(); ++i)
        ASSERT_NE(seen[i], seen[i - 1]) << "report " << i << " of " << seen.size();
}

}  // namespace
}  // namespace kestro_desktop
