/*
 * Starts and stops watching other members' streams and hands out the slot their frames arrive in.
 * The voice holder's watched map ties a user to a view: watch_stream fills it, stop_watching takes
 * entries out and stream_frames looks them up. A change is written to the holder before the event
 * and push_watching, since the latter reads the list from there.
 */
#include <memory>
#include <utility>

#include "client_core/voice_support.hpp"
#include "media_engine/video/view.hpp"

namespace client_core {

namespace voice {

asio::awaitable<std::expected<void, ClientError>> watch_stream(std::shared_ptr<Inner> self,
                                                               Snowflake user_id) {
    // Held until the coroutine ends, including the wait for the video, so other operations that
    // take op_lock queue behind it.
    auto guard = co_await self->voice.op_lock.lock();
    struct Look {
        bool watched = false;
        std::shared_ptr<VoiceSession> session;
    };
    Look look = self->voice.read([&](const VoiceHolder& v) {
        return Look{v.watched.contains(user_id), v.session};
    });
    // Already watching counts as success, with no second event or push.
    if (look.watched) co_return std::expected<void, ClientError>{};
    if (!look.session) co_return std::unexpected(ClientError(ClientError::NotInVoice{}));

    // Waits up to about 5 s for the share's video: on the blocking pool.
    auto watch = [session = std::move(look.session), identity = identity_of(user_id)]() mutable
        -> me::error::Result<std::shared_ptr<me::video::StreamView>> {
        auto view = session->watch_stream(identity);
        // Lets go of the session as soon as the attempt is over, so that this closure does not
        // prolong its life.
        session.reset();
        if (!view) return std::unexpected(std::move(view.error()));
        return std::shared_ptr<me::video::StreamView>(std::move(*view));
    };
    auto view = co_await self->runtime->on_blocking(std::move(watch));
    if (!view) co_return std::unexpected(ClientError::voice(view.error().text()));

    std::shared_ptr<me::video::StreamView> older;
    self->voice.write([&](VoiceHolder& v) {
        // try_emplace keeps an entry that appeared during the wait; the new view then takes its
        // place, and the old one is moved out to be released after the write has ended.
        auto [it, inserted] = v.watched.try_emplace(user_id, *view);
        if (!inserted) older = std::exchange(it->second, *view);
    });
    older.reset();
    emit(*self, Watching{user_id, true});
    push_watching(*self);
    co_return std::expected<void, ClientError>{};
}

void stop_watching(Inner& inner, Snowflake user_id) {
    std::shared_ptr<me::video::StreamView> view;
    const bool removed = inner.voice.write([&](VoiceHolder& v) {
        auto it = v.watched.find(user_id);
        if (it == v.watched.end()) return false;
        // Moved out so that the view is torn down after the write and not inside it.
        view = std::move(it->second);
        v.watched.erase(it);
        return true;
    });
    if (!removed) return;
    view.reset();  // its frames stop and the share is unsubscribed
    emit(inner, Watching{user_id, false});
    push_watching(inner);
}

std::shared_ptr<me::video::FrameSlot> stream_frames(const Inner& inner, Snowflake user_id) {
    return inner.voice.read([&](const VoiceHolder& v) -> std::shared_ptr<me::video::FrameSlot> {
        auto it = v.watched.find(user_id);
        if (it == v.watched.end() || !it->second) return nullptr;
        return it->second->slot();
    });
}

}  // namespace voice

}  // namespace client_core
