#include "core.hpp"

#include "logging.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> ClientCore::set_voice_flag(VoiceFlag flag, bool value) {
    // The own voice flags come with the core's voice control; until then the tray's choice is
    // only logged, and the next voice event sets the items again.
    logging::get("kestro_desktop::tray")
        ->debug("voice: {} {} asked from the tray", flag == VoiceFlag::Mute ? "mute" : "deafen",
                value);
    co_return;
}

}  // namespace kestro_desktop
