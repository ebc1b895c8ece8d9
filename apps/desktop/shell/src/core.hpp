// What the shell uses of the client core: the event stream, the orderly shutdown, the own voice
// status and flags, and the client handle the command bodies act on. Held as one shared handle
// for the whole run and handed to command bodies and background tasks.
#pragma once

#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "client_core/client.hpp"
#include "client_core/error.hpp"
#include "client_core/events.hpp"
#include "client_core/types.hpp"

namespace kestro_desktop {

enum class VoiceFlag { Mute, Deaf };

class Core {
  public:
    virtual ~Core() = default;
    // Every client event emitted after the call, in order.
    virtual client_core::EventStream subscribe() = 0;
    // Ends the active session without signing out; never fails.
    virtual boost::asio::awaitable<void> shutdown() = 0;
    // The own voice status as the core holds it now.
    virtual client_core::VoiceStatus voice_status() = 0;
    // Sets the microphone-off or sound-off flag; the new status arrives as a "voice" event.
    // An error when the core cannot set it; its status is then unchanged.
    virtual boost::asio::awaitable<std::expected<void, client_core::ClientError>> set_voice_flag(
        VoiceFlag flag, bool value) = 0;
    // The client core's handle, for the command bodies that act on it; none for a core that
    // is not the client core.
    virtual std::optional<client_core::Client> client() const { return std::nullopt; }
};

// The client core's handle behind the shell's view of it.
class ClientCore final : public Core {
  public:
    explicit ClientCore(client_core::Client client) : client_(std::move(client)) {}
    client_core::EventStream subscribe() override { return client_.subscribe(); }
    boost::asio::awaitable<void> shutdown() override;
    client_core::VoiceStatus voice_status() override { return client_.voice_status(); }
    // The core's own mute or deafen (unmuting also ends deafen); never fails.
    boost::asio::awaitable<std::expected<void, client_core::ClientError>> set_voice_flag(
        VoiceFlag flag, bool value) override;
    std::optional<client_core::Client> client() const override { return client_; }

  private:
    client_core::Client client_;
};

}  // namespace kestro_desktop
