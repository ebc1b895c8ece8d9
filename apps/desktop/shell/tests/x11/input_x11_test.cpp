// The push-to-talk hook and the idle reading against a real X server (Xvfb, started by
// run-x11-test.sh), driven by XTest from a connection of the test's own: what the hook's own
// connection sees of a fake key or button reaches the core's voice control.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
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
#include "idle.hpp"
#include "input/input.hpp"
#include "viewers.hpp"

// Last: X's macros (None, Status, Bool) would break the headers above.
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>

namespace kestro_desktop {
namespace {

using namespace std::chrono_literals;
using client_core::PttBinding;
using Recorder = client_core::testing::PushToTalkRecorder;

constexpr unsigned kV = 55, kB = 56, kCapsLock = 66, kF11 = 95;

class FocusedViewer final : public ViewerWindow {
  public:
    bool has_focus() const override { return true; }
    void toggle_fullscreen() override { toggles.fetch_add(1); }
    void exit_fullscreen() override {}
    std::atomic<int> toggles{0};
};

struct X11Hook : ::testing::Test {
    // The saved binding is applied at start.
    client_core::Client client = [] {
        client_core::Preferences saved;
        saved.ptt_binding = PttBinding{"KeyV", "V"};
        return *client_core::Client::create(client_core::testing::test_config(
            std::make_shared<client_core::testing::MemoryStorage>(saved)));
    }();
    std::shared_ptr<Recorder> voice = std::make_shared<Recorder>();
    std::shared_ptr<Viewers> viewers = std::make_shared<Viewers>();
    Display* fake = nullptr;  // the test's own connection, for XTest
    std::shared_ptr<Input> input;

    void SetUp() override {
        fake = XOpenDisplay(nullptr);
        ASSERT_NE(fake, nullptr) << "no X display: run this test through run-x11-test.sh";
        int event = 0, error = 0, major = 0, minor = 0;
        ASSERT_TRUE(XTestQueryExtension(fake, &event, &error, &major, &minor));
        client_core::testing::inner(client)->voice.set_control(voice);
        input = Input::start(client, viewers);
        const auto end = std::chrono::steady_clock::now() + 5s;
        while (!input->listening() && std::chrono::steady_clock::now() < end)
            std::this_thread::sleep_for(5ms);
        ASSERT_TRUE(input->listening());
        // The tap's selection is made before it reports listening; a round trip on our
        // connection orders our fake events after it.
        XSync(fake, False);
    }
    void TearDown() override {
        input.reset();
        if (fake) XCloseDisplay(fake);
    }

    void key(unsigned keycode, bool press) {
        XTestFakeKeyEvent(fake, keycode, press, CurrentTime);
        XFlush(fake);
    }
    void button(unsigned number, bool press) {
        XTestFakeButtonEvent(fake, number, press, CurrentTime);
        XFlush(fake);
    }
    // The reports once `count` have arrived (or what came within the limit).
    std::vector<bool> reports_after(std::size_t count) {
        voice->wait_for_count(count, 5000ms);
        return voice->states();
    }
    // Nothing further arrives in a short while.
    void expect_quiet(std::size_t count) {
        XSync(fake, False);
        std::this_thread::sleep_for(100ms);
        EXPECT_EQ(voice->states().size(), count);
    }
};

TEST_F(X11Hook, ABoundKeyPressedAndReleasedTalksThenStops) {
    key(kB, true);
    key(kB, false);
    key(kV, true);
    key(kV, false);
    EXPECT_EQ(reports_after(2), (std::vector<bool>{true, false}));
    expect_quiet(2);
}

TEST_F(X11Hook, ABoundFifthButtonPressedAndReleasedTalksThenStops) {
    input->set_binding(PttBinding{"Mouse5", "Fare 5"});
    button(8, true);  // the fourth button does nothing
    button(8, false);
    button(9, true);
    button(9, false);
    EXPECT_EQ(reports_after(2), (std::vector<bool>{true, false}));
    expect_quiet(2);
}

TEST_F(X11Hook, CapsLockTalksWhileTheLockIsOn) {
    input->set_binding(PttBinding{"CapsLock", "Caps Lock"});
    key(kCapsLock, true);
    key(kCapsLock, false);
    EXPECT_EQ(reports_after(1), (std::vector<bool>{true}));
    expect_quiet(1);
    key(kCapsLock, true);
    key(kCapsLock, false);
    EXPECT_EQ(reports_after(2), (std::vector<bool>{true, false}));
}

TEST_F(X11Hook, F11FromTheDisplayTogglesTheFocusedViewer) {
    auto viewer = std::make_shared<FocusedViewer>();
    viewers->add(
        protocol::Snowflake(7), [] {}, viewer);
    key(kF11, true);
    key(kF11, false);
    XSync(fake, False);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (viewer->toggles == 0 && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(viewer->toggles, 1);
}

// From the fake event leaving this connection to the voice control's call; printed, not
// asserted (goal: p99 under 2 ms).
TEST_F(X11Hook, LatencyFromTheXEventToTheCore) {
    constexpr int kRounds = 400;
    std::vector<double> ms;
    for (int i = 0; i < kRounds; ++i) {
        const auto sent = Recorder::Clock::now();
        key(kV, i % 2 == 0);
        ASSERT_TRUE(voice->wait_for_count(static_cast<std::size_t>(i) + 1, 5000ms)) << i;
        const auto at = voice->reports().back().at;
        ms.push_back(std::chrono::duration<double, std::milli>(at - sent).count());
    }
    std::sort(ms.begin(), ms.end());
    auto pct = [&](double p) { return ms[static_cast<std::size_t>(p * (ms.size() - 1))]; };
    std::printf("push-to-talk latency over %d events: p50 %.3f ms, p99 %.3f ms, max %.3f ms\n",
                kRounds, pct(0.5), pct(0.99), ms.back());
}

// Without a display the tap waits and retries; a wake makes it try again at once, well before
// its 3 s retry.
TEST(X11Tap, WithoutADisplayItWaitsAndAWakeRetriesAtOnce) {
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    ASSERT_FALSE(display.empty());
    auto client = *client_core::Client::create(
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>()));
    client_core::testing::LogCapture log("kestro_desktop::input::x11");
    setenv("DISPLAY", ":64999", 1);  // no such server
    auto input = Input::start(client, std::make_shared<Viewers>());
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (log.lines().empty() && std::chrono::steady_clock::now() < end)
        std::this_thread::sleep_for(5ms);
    EXPECT_EQ(log.lines(),
              (std::vector<std::string>{"warning push-to-talk: no X11 display yet; retrying"}));
    EXPECT_FALSE(input->listening());

    // The tap sleeps now; it reads the environment again only when it wakes.
    setenv("DISPLAY", display.c_str(), 1);
    const auto woken = std::chrono::steady_clock::now();
    input->wake_tap();
    while (!input->listening() && std::chrono::steady_clock::now() < woken + 5s)
        std::this_thread::sleep_for(5ms);
    EXPECT_TRUE(input->listening());
    EXPECT_LT(std::chrono::steady_clock::now() - woken, 2s);
}

TEST(X11Idle, AFakeKeyPressMakesTheIdleTimeShort) {
    std::string reason;
    auto source = idle::screensaver_source(reason);
    ASSERT_TRUE(source) << reason;
    // First some idle time, so that the press is what makes it short.
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
        auto before = source->seconds_since_input();
        ASSERT_TRUE(before);
        if (*before >= 2.2) break;
        ASSERT_LT(std::chrono::steady_clock::now(), end) << "the idle time does not grow";
        std::this_thread::sleep_for(100ms);
    }
    Display* fake = XOpenDisplay(nullptr);
    ASSERT_NE(fake, nullptr);
    XTestFakeKeyEvent(fake, kB, True, CurrentTime);
    XTestFakeKeyEvent(fake, kB, False, CurrentTime);
    XSync(fake, False);
    auto seconds = source->seconds_since_input();
    XCloseDisplay(fake);
    ASSERT_TRUE(seconds);
    EXPECT_GE(*seconds, 0);
    EXPECT_LT(*seconds, 2);
    EXPECT_EQ(idle::is_idle(*seconds), false);
}

}  // namespace
}  // namespace kestro_desktop
