#include "core.hpp"

#include "client_core/session.hpp"
#include "logging.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> ClientCore::shutdown() {
    return client_core::session::shutdown(client_);
}

boost::asio::awaitable<void> ClientCore::set_voice_flag(VoiceFlag flag, bool value) {
    // The own voice flags come with the core's voice control; until then the tray's choice is
    // only logged, and the next voice event sets the items again.
    logging::get("kestro_desktop::tray")
        ->debug("voice: {} {} asked from the tray", flag == VoiceFlag::Mute ? "mute" : "deafen",
                value);
    co_return;
}

boost::asio::awaitable<void> LocalCore::shutdown() {
    co_return;
}

boost::asio::awaitable<void> LocalCore::set_voice_flag(VoiceFlag flag, bool value) {
    client_core::VoiceStatus status;
    {
        std::lock_guard lock(mutex_);
        if (flag == VoiceFlag::Mute) {
            voice_.self_mute = value;
            if (!value) voice_.self_deaf = false;
        } else {
            voice_.self_deaf = value;
            voice_.self_mute = value;
        }
        status = voice_;
    }
    hub_.emit(client_core::ClientEvent{status});
    co_return;
}

}  // namespace kestro_desktop
