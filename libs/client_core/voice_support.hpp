// What the voice control's files share: the namespace shorthands, the log target and the
// helpers for events and participant identities. Private to the voice control's sources.
#pragma once

#include <chrono>
#include <string>
#include <utility>

#include <boost/asio/awaitable.hpp>

#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/voice_control.hpp"
#include "media_engine/voice.hpp"
#include "protocol/snowflake.hpp"

namespace client_core {

namespace voice {

namespace asio = boost::asio;
namespace me = media_engine;
namespace ma = media_engine::audio;
namespace mev = media_engine::events;
using me::voice::AudioKind;
using me::voice::VoiceSession;
using Clock = std::chrono::steady_clock;

inline auto log() {
    return logger("client_core::voice");
}

// A participant identity is a user id in decimal digits.
inline std::string identity_of(Snowflake user) {
    return protocol::to_string(user);
}

inline void emit(Inner& inner, ClientEventData data) {
    inner.events.emit(ClientEvent{std::move(data)});
}

}  // namespace voice

}  // namespace client_core
