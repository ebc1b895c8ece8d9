/*
 * Turns stored audio settings into engine processing, sorts disconnect reasons and rejoin errors
 * into final or retryable, and forwards the voice control interface to the free functions of this
 * namespace. The rules work from their arguments alone, so they need no lock and no running core.
 * The forwarding methods keep no state besides the core reference. Those that return an awaitable
 * pass on a strong reference, so the core must already be owned by a shared pointer.
 */
#include "client_core/voice_control.hpp"

#include <algorithm>
#include <cstdint>
#include <string_view>

#include "client_core/voice_support.hpp"

namespace client_core {

namespace voice {

// --- Pure rules -------------------------------------------------------------------------------

ma::ProcessingSettings processing_for(const AudioSettings& s, bool forced_push_to_talk) {
    ma::ProcessingSettings out;
    // The user's own push-to-talk is tested before the forced one so that its release time
    // survives. A manual gate with the force set ends as push-to-talk with 200 ms, and its
    // threshold is not used.
    if (const auto* ptt = std::get_if<GateSetting::PushToTalk>(&s.gate.mode)) {
        out.gate.mode = ma::GateMode::PushToTalk{ptt->release_ms};
    } else if (forced_push_to_talk) {
        out.gate.mode = ma::GateMode::PushToTalk{200};
    } else if (const auto* manual = std::get_if<GateSetting::Manual>(&s.gate.mode)) {
        out.gate.mode = ma::GateMode::Manual{manual->threshold_db};
    } else {
        out.gate.mode = ma::GateMode::Auto{};
    }
    out.echo_cancellation = s.echo_cancellation;
    out.auto_gain = s.auto_gain;
    out.high_pass = s.high_pass;
    out.noise_suppression = static_cast<std::uint8_t>(s.noise_suppression);
    return out;
}

bool leaves_on_disconnect(std::string_view reason) {
    static constexpr std::string_view kLeaving[] = {
        "ClientInitiated", "DuplicateIdentity", "ParticipantRemoved", "RoomDeleted",
        "RoomClosed",      "UserUnavailable",   "UserRejected"};
    // The match is exact and case-sensitive; an unlisted reason, an empty one included, gives
    // false and so leads to a rejoin.
    return std::ranges::find(kLeaving, reason) != std::end(kLeaving);
}

bool rejoin_error_is_final(const ClientError& error) {
    if (error.is<ClientError::SignedOut>()) return true;
    const protocol::ApiError* api = error.api();
    // An error that carries no API reply says nothing final about the channel, so the rejoin goes
    // on.
    if (!api) return false;
    const std::uint32_t c = api->code();
    switch (c) {
        case 40000:
        case 40100:
        case 40300:
        case 40301:
        case 40400:
            return true;
        // 42900 has to be listed, because the default below would make it final.
        case 42900:
        case 50000:
            return false;
        default:
            // Codes from 50000 up and 40800 to 40899 are retried, other unlisted ones are final:
            // 50300 and 40801 give false, 40900 gives true.
            return !(c >= 50000 || (c >= 40800 && c <= 40899));
    }
}

// --- Status -----------------------------------------------------------------------------------

void emit_voice(Inner& inner) {
    emit(inner, inner.voice_status());
}

// --- The voice control ------------------------------------------------------------------------

asio::awaitable<std::expected<void, ClientError>> CoreVoice::join(Snowflake channel_id) {
    return join_voice(inner_.shared_from_this(), channel_id);
}

asio::awaitable<void> CoreVoice::leave() {
    return leave_voice(inner_.shared_from_this());
}

asio::awaitable<void> CoreVoice::leave_locked() {
    return leave_voice_locked(inner_.shared_from_this());
}

std::expected<void, ClientError> CoreVoice::push_flags(Snowflake guild_id, bool self_mute,
                                                       bool self_deaf) {
    push_voice_flags(inner_, guild_id, self_mute, self_deaf);
    return {};
}

std::expected<void, ClientError> CoreVoice::push_watching() {
    // The qualifier is needed: the bare name would find this member, which takes no argument.
    voice::push_watching(inner_);
    return {};
}

void CoreVoice::release() {
    release_all(inner_);
}

}  // namespace voice

}  // namespace client_core
