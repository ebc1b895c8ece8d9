#include "core.hpp"

namespace kestro_desktop {

boost::asio::awaitable<void> LocalCore::shutdown() { co_return; }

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
