/*
 * Decides what the tray's events lead to. A mute or deafen choice goes to the core in a detached
 * coroutine, so the menu handler returns without waiting; when the core refuses, both check marks
 * are set back from its own voice status. Closing the window and a departing tray host are judged
 * from the two atomic flags in `Tray`.
 */
#include "tray.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <memory>

#include "core.hpp"
#include "logging.hpp"

namespace kestro_desktop::tray {

namespace asio = boost::asio;

namespace {

asio::awaitable<void> set_voice_flag(App& app, std::shared_ptr<Core> core, VoiceFlag flag,
                                     bool value) {
    auto set = co_await core->set_voice_flag(flag, value);
    // Once set, the core's next voice event sets both items.
    if (set) co_return;
    logging::logger("kestro_desktop::tray")
        ->warn("voice: {} from the tray failed: {}", flag == VoiceFlag::Mute ? "mute" : "deafen",
               set.error());
    // The platform has toggled the item already: it goes back to what the core holds.
    if (auto tray = app.state.get<Tray>()) {
        const auto voice = core->voice_status();
        const auto checks = checks_for(voice.self_mute, voice.self_deaf);
        tray->set_checks(checks.mute, checks.deafen);
    }
}

}  // namespace

Checks checks_for(bool self_mute, bool self_deaf) {
    // Muted and deafened together give {false, true}: the mute mark shows only while sound is on.
    return {self_mute && !self_deaf, self_deaf};
}

CloseAction close_action(const Tray* tray) {
    if (tray && tray->close_to_tray.load() && tray->host_present.load())
        return CloseAction::HideToTray;
    return CloseAction::Quit;
}

bool host_changed(Tray& tray, bool present) {
    // `exchange` yields the old value, so only the step from present to absent returns true; a
    // repeated "absent" returns false.
    return tray.host_present.exchange(present) && !present;
}

void on_menu(App& app, std::string_view id, bool checked) {
    if (id == kTrayShow) {
        app.desktop.focus_main_window();
    } else if (id == kTrayQuit) {
        quit(app);
    } else if (id == kTrayMute || id == kTrayDeafen) {
        auto core = app.state.get<Core>();
        if (!core) return;
        const auto flag = id == kTrayMute ? VoiceFlag::Mute : VoiceFlag::Deaf;
        asio::co_spawn(app.executor, set_voice_flag(app, std::move(core), flag, checked),
                       asio::detached);
    }
}

}  // namespace kestro_desktop::tray
