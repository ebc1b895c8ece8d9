/*
 * Reports the user's own voice state to the server: the mute and deafen flags, and the list of
 * watched streams with the away flag. Both functions return without waiting; lacking a session
 * they do nothing, otherwise they spawn a detached coroutine on the runtime, and a failed request
 * is only logged. The flags are sent as the caller passed them, whereas the watched list is read
 * from the voice holder when the request's turn comes.
 */
#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client_core/voice_support.hpp"
#include "protocol/rest/voice.hpp"

namespace client_core {

namespace voice {

// --- The own voice state on the server --------------------------------------------------------

void push_voice_flags(Inner& inner, Snowflake guild_id, bool self_mute, bool self_deaf) {
    auto rest = inner.sessions.rest();
    if (!rest) return;
    protocol::rest::UpdateVoiceStateRequest body;
    body.self_mute = self_mute;
    body.self_deaf = self_deaf;
    body.connection_id = inner.voice.read([](const VoiceHolder& v) { return v.connection_id; });
    // Everything is passed as a parameter and nothing captured: parameters live in the coroutine's
    // frame, while the lambda itself is gone once this function returns.
    auto send = [](rest::Rest rest, Snowflake guild,
                   protocol::rest::UpdateVoiceStateRequest body) -> asio::awaitable<void> {
        auto sent = co_await rest.update_voice_state(guild, body);
        if (!sent)
            log()->debug("voice: updating own voice state failed: {}", to_string(sent.error()));
    };
    asio::co_spawn(inner.runtime->executor(),
                   send(std::move(rest->second), guild_id, std::move(body)), asio::detached);
}

void push_watching(Inner& inner) {
    auto rest = inner.sessions.rest();
    if (!rest) return;
    std::shared_ptr<AsyncLock> lock = inner.voice.watching_lock;
    const auto guild = inner.voice.read([](const VoiceHolder& v) { return v.guild_id; });
    if (!guild) return;
    auto send = [](rest::Rest rest, std::shared_ptr<AsyncLock> lock, std::weak_ptr<Inner> weak,
                   Snowflake guild) -> asio::awaitable<void> {
        // Updates go out one at a time and each builds its body after the wait, so the last one
        // sent carries the current list, not the list from when it was queued.
        auto turn = co_await lock->lock();
        std::optional<protocol::rest::UpdateVoiceStateRequest> body;
        {
            // The strong reference ends with this block, so a slow request does not keep the
            // client's state alive.
            auto self = weak.lock();
            if (!self) co_return;
            body = self->voice.read([&](const VoiceHolder& v)
                                        -> std::optional<protocol::rest::UpdateVoiceStateRequest> {
                // The user changed guild or left while this update waited, so it no longer
                // applies.
                if (v.guild_id != guild) return std::nullopt;
                protocol::rest::UpdateVoiceStateRequest b;
                // Set even when nothing is watched, so that stopping the last stream sends an
                // empty list and not an absent one.
                b.watching.emplace();
                for (const auto& [user, view] : v.watched) b.watching->push_back(user);
                b.away = v.away;
                b.connection_id = v.connection_id;
                return b;
            });
        }
        if (!body) co_return;
        auto sent = co_await rest.update_voice_state(guild, *body);
        // A client that went meanwhile has nobody left to tell.
        if (!sent && !weak.expired())
            log()->debug("voice: updating watched streams failed: {}", to_string(sent.error()));
    };
    asio::co_spawn(inner.runtime->executor(),
                   send(std::move(rest->second), std::move(lock), inner.weak_from_this(), *guild),
                   asio::detached);
}

}  // namespace voice

}  // namespace client_core
