#include "tray.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "core.hpp"

namespace kestro_desktop::tray {

namespace asio = boost::asio;

Checks checks_for(bool self_mute, bool self_deaf) {
    return {self_mute && !self_deaf, self_deaf};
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
        // The core's next voice event sets both items, repairing one it did not accept.
        asio::co_spawn(app.executor, core->set_voice_flag(flag, checked), asio::detached);
    }
}

}  // namespace kestro_desktop::tray
