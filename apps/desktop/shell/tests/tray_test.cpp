// The tray's logic: the check marks a voice status shows, the menu's choices, the microphone
// and sound choices that the core cannot carry out, and what closing the main window does with
// and without a tray host.
#include <gtest/gtest.h>

#include <expected>

#include "core.hpp"
#include "endpoints_fixture.hpp"
#include "events.hpp"
#include "local_core.hpp"
#include "support.hpp"
#include "tray.hpp"

namespace kestro_desktop {
namespace {

namespace asio = boost::asio;
using testing::eventually;
using testing::Harness;
using testing::LocalCore;
using testing::RecordingTray;

TEST(TrayChecks, DeafenedShowsAsSoundOffAlone) {
    struct Case {
        bool mute, deaf;
        tray::Checks expected;
    };
    const Case cases[] = {
        {true, false, {true, false}},
        {true, true, {false, true}},
        {false, false, {false, false}},
        {false, true, {false, true}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(tray::checks_for(c.mute, c.deaf), c.expected) << c.mute << c.deaf;
}

TEST(TrayMenu, ChoicesByExactId) {
    Harness h;
    auto core = std::make_shared<LocalCore>();
    auto tray = std::make_shared<RecordingTray>();
    h.state.manage<Core>(core);
    h.state.manage<Tray>(tray);
    events::forward(h.app, *core);

    tray::on_menu(h.app, kTrayDeafen, true);  // the platform has checked the item
    ASSERT_TRUE(eventually([&] { return tray->seen().size() == 1; }));
    EXPECT_EQ(tray->seen().back(), (tray::Checks{false, true}));
    tray::on_menu(h.app, kTrayDeafen, false);
    ASSERT_TRUE(eventually([&] { return tray->seen().size() == 2; }));
    EXPECT_EQ(tray->seen().back(), (tray::Checks{false, false}));

    tray::on_menu(h.app, kTrayShow, false);
    tray::on_menu(h.app, "tray.Show", false);
    tray::on_menu(h.app, "tray.other", false);
    EXPECT_EQ(h.desktop.actions_seen(), std::vector<std::string>{"focus"});
    EXPECT_FALSE(h.exiting.load());
}

// A core that holds a voice status and refuses to change it.
class RefusingCore final : public Core {
  public:
    explicit RefusingCore(client_core::VoiceStatus voice) : voice_(voice) {}
    client_core::EventStream subscribe() override {
        return client_core::EventStream(hub_.subscribe());
    }
    asio::awaitable<void> shutdown() override { co_return; }
    client_core::VoiceStatus voice_status() override { return voice_; }
    asio::awaitable<std::expected<void, client_core::ClientError>> set_voice_flag(VoiceFlag,
                                                                                  bool) override {
        co_return std::unexpected(client_core::ClientError::voice("refused"));
    }

  private:
    client_core::EventHub hub_;
    client_core::VoiceStatus voice_;
};

TEST(TrayVoice, ARefusedChoiceRestoresTheChecksFromTheCore) {
    struct Case {
        const char* label;
        bool core_mute, core_deaf;
        std::string_view item;
        bool checked;  // as the platform has toggled it
        tray::Checks restored;
    };
    const Case cases[] = {
        {"mute while nothing is off", false, false, kTrayMute, true, {false, false}},
        {"deafen while muted", true, false, kTrayDeafen, true, {true, false}},
        {"undeafen while deafened", true, true, kTrayDeafen, false, {false, true}},
        {"unmute while muted", true, false, kTrayMute, false, {true, false}},
    };
    for (const auto& c : cases) {
        Harness h;
        client_core::VoiceStatus voice;
        voice.self_mute = c.core_mute;
        voice.self_deaf = c.core_deaf;
        auto tray = std::make_shared<RecordingTray>();
        h.state.manage<Core>(std::make_shared<RefusingCore>(voice));
        h.state.manage<Tray>(tray);
        tray::on_menu(h.app, c.item, c.checked);
        ASSERT_TRUE(eventually([&] { return !tray->seen().empty(); })) << c.label;
        EXPECT_EQ(tray->seen(), std::vector<tray::Checks>{c.restored}) << c.label;
    }
}

// The tray's items reach the client core's own mute and deafen: unmuting also ends deafen.
TEST(TrayVoice, TheClientCoreSetsTheFlags) {
    testing::CommandFixture f;
    auto core = f.state.get<Core>();
    struct Step {
        VoiceFlag flag;
        bool value;
        bool mute, deaf;  // the status afterwards
    };
    const Step steps[] = {
        {VoiceFlag::Mute, true, true, false},
        {VoiceFlag::Deaf, true, true, true},
        {VoiceFlag::Deaf, false, true, false},
        {VoiceFlag::Deaf, true, true, true},
        {VoiceFlag::Mute, false, false, false},
    };
    for (const auto& s : steps) {
        ASSERT_TRUE(f.asio_run(core->set_voice_flag(s.flag, s.value)));
        const auto status = core->voice_status();
        EXPECT_EQ(status.self_mute, s.mute);
        EXPECT_EQ(status.self_deaf, s.deaf);
    }
}

// Hidden to a tray that nothing shows, the window could never be brought back.
TEST(TrayClose, HidesToTheTrayOnlyWhileAHostShowsIt) {
    struct Case {
        bool has_tray, close_to_tray, host_present;
        bool hides;  // else the orderly quit
    };
    const Case cases[] = {
        {true, true, true, true},    {true, true, false, false}, {true, false, true, false},
        {true, false, false, false}, {false, true, true, false},
    };
    for (const auto& c : cases) {
        RecordingTray tray;
        tray.close_to_tray.store(c.close_to_tray);
        tray.host_present.store(c.host_present);
        const auto action = tray::close_action(c.has_tray ? &tray : nullptr);
        EXPECT_EQ(action == tray::CloseAction::HideToTray, c.hides)
            << c.has_tray << c.close_to_tray << c.host_present;
    }
}

TEST(TrayClose, ThereIsNoHostUntilOneAppears) {
    RecordingTray tray;
    EXPECT_TRUE(tray::close_action(&tray) == tray::CloseAction::Quit);
}

// The bus reports a name that is not there as gone, at once: only a host that was there and
// went brings the hidden window back.
TEST(TrayClose, TheWindowComesBackOnlyWhenAPresentHostGoes) {
    RecordingTray tray;
    struct Step {
        bool present;
        bool show_window;
    };
    const Step steps[] = {{false, false}, {true, false},  {true, false},
                          {false, true},  {false, false}, {true, false}};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        EXPECT_EQ(tray::host_changed(tray, steps[i].present), steps[i].show_window) << i;
        EXPECT_EQ(tray.host_present.load(), steps[i].present) << i;
    }
}

}  // namespace
}  // namespace kestro_desktop
