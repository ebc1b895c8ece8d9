// The tests' stand-in for the client core: no sessions, only the event hub and the own voice
// flags, so that the shell's event path and tray work end to end without a server.
#pragma once

#include <expected>
#include <mutex>

#include <boost/asio/awaitable.hpp>

#include "client_core/events.hpp"
#include "client_core/types.hpp"
#include "core.hpp"

namespace kestro_desktop::testing {

class LocalCore final : public Core {
  public:
    client_core::EventStream subscribe() override {
        return client_core::EventStream(hub_.subscribe());
    }
    boost::asio::awaitable<void> shutdown() override { co_return; }
    client_core::VoiceStatus voice_status() override {
        std::lock_guard lock(mutex_);
        return voice_;
    }
    // Sets the flag as the voice control would and emits the new status.
    boost::asio::awaitable<std::expected<void, client_core::ClientError>> set_voice_flag(
        VoiceFlag flag, bool value) override {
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
        co_return std::expected<void, client_core::ClientError>{};
    }
    client_core::EventHub& hub() { return hub_; }

  private:
    client_core::EventHub hub_;
    std::mutex mutex_;
    client_core::VoiceStatus voice_;
};

}  // namespace kestro_desktop::testing
