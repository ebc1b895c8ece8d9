/*
 * Joins, leaves and rejoins voice channels, keeping the shared VoiceHolder in step with the media
 * session behind it. Joining, leaving and handling a drop run one at a time under op_lock, and
 * connect_voice does the REST and media work for both a first join and a rejoin. Two counters
 * settle races across the waits: join_generation marks one connection attempt, so late results and
 * events of an older room are ignored, and epoch marks the current intent, so a rejoin loop ends
 * once somebody joins or leaves. A drop tears the session down and then retries with backoff until
 * the rejoin window closes.
 */
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/asio/post.hpp>

#include "client_core/backoff.hpp"
#include "client_core/share_control.hpp"
#include "client_core/voice_support.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/livekit/room.hpp"
#include "media_engine/video/view.hpp"
#include "protocol/rest/voice.hpp"
#include "server_core/voice.hpp"

namespace client_core {

namespace voice {

namespace {

// Closes a session: the only holder leaves it (microphone detached, tasks stopped, room
// closed); otherwise only the room is closed and the other holders keep the object.
auto leave_work(std::shared_ptr<VoiceSession> session) {
    return [session = std::move(session)]() mutable {
        // The closure owns the session by move, so a count of one means that no other holder is
        // left.
        if (session.use_count() == 1) {
            session->leave();
        } else if (auto closed = session->room()->close(); !closed) {
            log()->warn("closing voice room: {}", closed.error().text());
        }
        // Dropping the reference inside the work lets a last release happen on the thread that
        // runs it, not where the closure is destroyed.
        session.reset();
        return true;
    };
}

// Closing blocks, so it runs on the blocking pool while this coroutine waits. Holding self by
// value keeps the runtime alive until then.
asio::awaitable<void> leave_session(std::shared_ptr<Inner> self,
                                    std::shared_ptr<VoiceSession> session) {
    auto work = leave_work(std::move(session));
    (void)co_await self->runtime->on_blocking(std::move(work));
}

std::optional<std::pair<Snowflake, Snowflake>> current_channel(const VoiceHolder& v) {
    if (!v.has_channel()) return std::nullopt;
    return std::pair(*v.guild_id, *v.channel_id);
}

}  // namespace

// --- Join -------------------------------------------------------------------------------------

asio::awaitable<std::expected<void, ClientError>> join_voice(std::shared_ptr<Inner> self,
                                                             Snowflake channel_id) {
    // Checked before the lock, so a signed-out call fails without waiting for an operation in
    // progress. connect_voice checks again, because the sign-in can end during that wait.
    if (!self->sessions.rest()) co_return std::unexpected(ClientError(ClientError::NotSignedIn{}));
    // The guard is held across each wait below, so a leave, a drop or a rejoin attempt cannot run
    // in the middle of a join.
    auto guard = co_await self->voice.op_lock.lock();

    // Asking for the connected channel again succeeds and changes nothing. The same channel in the
    // Reconnecting state does not count and gets a fresh join.
    const bool already = self->voice.read([&](const VoiceHolder& v) {
        return v.state == VoiceConnection::Connected && v.channel_id == channel_id;
    });
    if (already) co_return std::expected<void, ClientError>{};

    // The old session goes before the new channel is written, so the events that end its speakers
    // and streams precede the Connecting state.
    co_await teardown_voice(self);

    // A channel the store does not know gets guild 0 for now; connect_voice replaces it if the
    // server's room name gives one.
    const Snowflake guild_id =
        self->store.read([&](const store::Store& s) { return s.guild_of_channel(channel_id); })
            .value_or(Snowflake(0));
    self->voice.write([&](VoiceHolder& v) {
        // Ends a rejoin loop that still runs for the former channel: one started with epoch 4
        // finds 5 here and returns.
        ++v.epoch;
        v.set_channel(std::pair(guild_id, channel_id));
        v.connection_id.reset();
        // Unlike the channel itself, these two stay set when the join fails.
        v.last_join_guild = guild_id;
        v.last_channel_id = channel_id;
        v.state = VoiceConnection::Connecting;
        v.reconnecting_since.reset();
    });
    emit_voice(*self);

    auto joined = co_await connect_voice(self, guild_id, channel_id);
    if (!joined) {
        self->voice.write([](VoiceHolder& v) {
            v.set_channel(std::nullopt);
            v.state = VoiceConnection::Idle;
        });
        emit_voice(*self);
        release_engine_if_idle(*self);
    }
    co_return joined;
}

// The caller holds op_lock and has torn down the former session. An error leaves channel and state
// as they are, because callers differ: join_voice goes back to Idle, while rejoin_loop stays in
// Reconnecting and may try again.
asio::awaitable<std::expected<void, ClientError>> connect_voice(std::shared_ptr<Inner> self,
                                                                Snowflake guild_id,
                                                                Snowflake channel_id) {
    auto rest = self->sessions.rest();
    if (!rest) co_return std::unexpected(rest.error());
    // Kept to tell, after the waits below, whether the sign-in this attempt began under is still
    // the current one.
    const std::uint64_t session_generation = rest->first;

    // Obtained before the request, so a failing engine ends the attempt before the server is told
    // of a join.
    auto engine = ensure_engine(*self);
    if (!engine) co_return std::unexpected(engine.error());

    struct Wanted {
        bool mute, deaf;
        UserVolumeMap volumes;
    };
    const Wanted wanted = self->preferences.read([](const Preferences& p) {
        // Deafened implies muted: with self_mute false and self_deaf true the server is sent mute
        // true and deaf true.
        return Wanted{p.self_mute || p.self_deaf, p.self_deaf, p.user_volumes};
    });

    const protocol::rest::VoiceJoinRequest request{wanted.mute, wanted.deaf};
    auto reply = co_await rest->second.json<protocol::rest::VoiceJoinResponse>(
        platform::http::Method::Post,
        "/v1/channels/" + protocol::to_string(channel_id) + "/voice/join", request);
    if (!reply) co_return std::unexpected(std::move(reply.error()));

    // Only the guild is taken from the room name; if the name does not parse, the guild passed in
    // stays, even when it is 0.
    if (auto ids = server_core::parse_room_name(reply->room)) guild_id = ids->first;

    // The number is drawn before connecting, so events that arrive while the room is still being
    // joined already count as current in on_session_event.
    const std::uint64_t generation = self->voice.write([&](VoiceHolder& v) {
        v.forced_push_to_talk = reply->grants.force_push_to_talk;
        const std::uint64_t g = ++v.join_generation;
        v.joined_as(reply->connection_id);
        return g;
    });
    // Comes after the grant is stored and before the room is joined, so a forced push-to-talk is
    // in place before the microphone is published.
    apply_processing(*self);

    // The reader is attached before the join can produce events, and each event is stamped with
    // this attempt's generation.
    auto [tx, rx] = mev::event_channel();
    bridge(std::move(rx), self->voice.media_tx, [generation](me::MediaEvent e) {
        return MediaInput{MediaInput::Session{std::move(e), generation}};
    });

    me::voice::VoiceJoin join;
    join.url = reply->url;
    join.token = reply->token.expose();
    for (const auto& ice : reply->ice_servers)
        join.ice_servers.push_back({ice.urls, ice.username ? ice.username->expose() : std::string(),
                                    ice.credential ? ice.credential->expose() : std::string()});
    join.max_bitrate_kbps = reply->grants.max_bitrate_kbps;
    // Without this grant the join still goes ahead, only with no microphone published.
    join.publish_microphone =
        protocol::rest::may_publish(reply->grants, protocol::rest::VoiceSource::Microphone);

    auto connector = self->config.room_connector;
    // The work runs on another thread, so it owns what it uses: the connector and engine handle
    // are copies, the join data and event sender are moved in.
    auto connect =
        [connector, handle = *engine, join = std::move(join),
         tx = std::move(tx)]() mutable -> me::error::Result<std::shared_ptr<VoiceSession>> {
        if (!connector)
            return std::unexpected(me::error::Error::connection("no media-server client"));
        auto session = VoiceSession::join(*connector, std::move(handle), join, std::move(tx));
        if (!session) return std::unexpected(std::move(session.error()));
        return std::make_shared<VoiceSession>(std::move(*session));
    };
    auto session = co_await self->runtime->on_blocking(std::move(connect));

    // Either can change during the request or the connect. If this attempt drew 7 and abandon has
    // since made it 8, the new session must not be stored.
    const bool current =
        self->sessions.is_current(session_generation) &&
        self->voice.read([&](const VoiceHolder& v) { return v.join_generation == generation; });
    // The forced push-to-talk came with this join's grants and is undone with it. A session that
    // came up too late is in no holder yet, so it has to be left here.
    if (!current || !session) {
        self->voice.write([](VoiceHolder& v) { v.forced_push_to_talk = false; });
        apply_processing(*self);
        if (!session) co_return std::unexpected(ClientError::voice(session.error().text()));
        co_await leave_session(self, std::move(*session));
        co_return std::unexpected(ClientError(ClientError::SignedOut{}));
    }

    // Read afresh instead of from the copy made at the start, so a mute toggled during the waits
    // is honoured.
    const auto flags = self->preferences.voice_flags();
    (*session)->set_muted(flags.self_mute);
    for (const auto& [user, volumes] : wanted.volumes) {
        (*session)->set_participant_volume(identity_of(user), AudioKind::Voice, volumes.voice);
        (*session)->set_participant_volume(identity_of(user), AudioKind::Stream, volumes.stream);
    }

    set_playout_room(self->voice, (*session)->room());
    // Written in one locked step, so no reader sees it half done. The channel is set again because
    // the guild may have come from the room name since join_voice stored it.
    self->voice.write([&](VoiceHolder& v) {
        v.session = *session;
        v.state = VoiceConnection::Connected;
        v.set_channel(std::pair(guild_id, channel_id));
        v.last_join_guild = guild_id;
        v.last_channel_id = channel_id;
        v.reconnecting_since.reset();
    });
    log()->info("voice: joined {}", reply->room);
    emit_voice(*self);
    co_return std::expected<void, ClientError>{};
}

// --- Leave, teardown, drops -------------------------------------------------------------------

asio::awaitable<void> leave_voice(std::shared_ptr<Inner> self) {
    // A leave asked for during a join waits here and runs once that join has ended.
    auto guard = co_await self->voice.op_lock.lock();
    co_await leave_voice_locked(self);
}

// The caller must hold op_lock. The state turns Idle before the teardown, so readers do not see
// the old channel while the room is closing.
asio::awaitable<void> leave_voice_locked(std::shared_ptr<Inner> self) {
    const bool was_in_voice = self->voice.write([](VoiceHolder& v) {
        ++v.epoch;
        // A channel without a session counts too: that is the case between two rejoin attempts,
        // and the change still has to be announced.
        const bool in = v.has_channel() || v.session != nullptr;
        v.set_channel(std::nullopt);
        v.reconnecting_since.reset();
        v.state = VoiceConnection::Idle;
        return in;
    });
    co_await teardown_voice(self);
    if (was_in_voice) emit_voice(*self);
    release_engine_if_idle(*self);
}

// Takes what belongs to the session out of the holder in one locked step, then stops and announces
// it without that lock. Channel, state and epoch are left to the callers. With nothing to take,
// only join_generation changes.
asio::awaitable<void> teardown_voice(std::shared_ptr<Inner> self) {
    struct Taken {
        bool forced = false;
        std::shared_ptr<VoiceSession> session;
        std::shared_ptr<me::video::share::ScreenShare> share;
        std::unordered_set<Snowflake, SnowflakeHash> speaking, streaming;
        std::unordered_map<Snowflake, std::shared_ptr<me::video::StreamView>, SnowflakeHash>
            watched;
    };
    Taken taken = self->voice.write([](VoiceHolder& v) {
        // From here on_session_event drops what the old room still reports, so a disconnect caused
        // by closing it cannot start a rejoin.
        ++v.join_generation;
        Taken t;
        t.forced = std::exchange(v.forced_push_to_talk, false);
        t.session = std::exchange(v.session, nullptr);
        t.share = std::exchange(v.share, nullptr);
        t.speaking = std::exchange(v.speaking, {});
        t.streaming = std::exchange(v.streaming, {});
        t.watched = std::exchange(v.watched, {});
        return t;
    });
    if (taken.session) set_playout_room(self->voice, nullptr);

    // The ids are copied out because clearing the map loses them, and the events are to follow the
    // release of the views.
    std::vector<Snowflake> watched_ids;
    for (const auto& [user, view] : taken.watched) watched_ids.push_back(user);
    taken.watched.clear();  // each view stops its frames
    for (Snowflake user : watched_ids) emit(*self, Watching{user, false});
    // The share's tracks go while the room is still there.
    if (taken.share) {
        co_await share::stop_share(self, std::move(taken.share));
        emit(*self, ShareState{});
    }
    for (Snowflake user : taken.speaking) emit(*self, Speaking{user, false});
    for (Snowflake user : taken.streaming) emit(*self, StreamLive{user, false});

    if (taken.forced) apply_processing(*self);
    if (taken.session) {
        // Moved, not copied: a reference kept here would stop leave_work from seeing itself as the
        // only holder.
        co_await leave_session(self, std::move(taken.session));
        log()->info("voice: left");
    }
}

asio::awaitable<void> on_voice_dropped(std::shared_ptr<Inner> self, std::uint64_t generation,
                                       std::string reason) {
    auto guard = co_await self->voice.op_lock.lock();
    const auto window = self->config.voice_rejoin_window;
    const auto clock = self->voice.clock_handle();

    enum class Decision { Stale, Leave, Rejoin };
    std::uint64_t epoch = 0;
    const Decision decision = self->voice.write([&](VoiceHolder& v) {
        // A join or leave may have run while this waited for the lock. A join moves the generation
        // from 5 to 7, once in teardown_voice and once in connect_voice, so a drop stamped 5 is
        // stale.
        if (v.join_generation != generation) return Decision::Stale;
        if (leaves_on_disconnect(reason) || !v.has_channel() || window <= window.zero()) {
            v.set_channel(std::nullopt);
            v.reconnecting_since.reset();
            v.state = VoiceConnection::Idle;
            return Decision::Leave;
        }
        epoch = ++v.epoch;
        v.state = VoiceConnection::Reconnecting;
        // An earlier start is kept: if reconnecting began at 10 s and the drop comes at 25 s, a 60
        // s window still closes at 70 s.
        if (!v.reconnecting_since) v.reconnecting_since = clock->now();
        return Decision::Rejoin;
    });
    if (decision == Decision::Stale) co_return;
    const bool rejoin = decision == Decision::Rejoin;
    log()->info("voice: disconnected ({}), {}", reason, rejoin ? "rejoining" : "not rejoining");

    // This bumps join_generation but not epoch, so the epoch drawn above stays valid for the loop.
    co_await teardown_voice(self);
    emit_voice(*self);
    if (reason == "DuplicateIdentity") emit(*self, VoiceNotice{VoiceNotice::OtherDevice{}});
    // rejoin_loop takes op_lock for each attempt and would wait forever if this coroutine still
    // held it.
    guard.release();

    if (!rejoin) {
        release_engine_if_idle(*self);
        co_return;
    }
    std::weak_ptr<Inner> weak = self;
    // The loop gets a weak reference only, so a pending rejoin does not keep the core alive.
    self.reset();
    co_await rejoin_loop(std::move(weak), epoch);
}

asio::awaitable<void> rejoin_loop(std::weak_ptr<Inner> weak, std::uint64_t epoch) {
    std::shared_ptr<Inner> self = weak.lock();
    if (!self) co_return;
    const auto window = self->config.voice_rejoin_window;
    const auto clock = self->voice.clock_handle();
    Backoff backoff(std::chrono::seconds(1), std::chrono::seconds(10));

    // Runs without op_lock, so the epoch is compared and the state cleared in one locked step; a
    // join that has begun meanwhile is not reset to Idle. Capturing self by reference follows the
    // loop as it drops and retakes it.
    const auto give_up = [&] {
        const bool mine = self->voice.write([&](VoiceHolder& v) {
            if (v.epoch != epoch) return false;
            v.set_channel(std::nullopt);
            v.reconnecting_since.reset();
            v.state = VoiceConnection::Idle;
            return true;
        });
        if (!mine) return;
        log()->info("voice: rejoin window closed");
        emit_voice(*self);
        release_engine_if_idle(*self);
    };

    for (;; self = weak.lock()) {
        if (!self) co_return;
        struct Look {
            bool go = false;
            std::pair<Snowflake, Snowflake> channel{};
            Clock::time_point start{};
        };
        const Look look = self->voice.read([&](const VoiceHolder& v) {
            Look l;
            if (v.epoch != epoch || !v.has_channel()) return l;
            l.go = true;
            l.channel = *current_channel(v);
            l.start = v.reconnecting_since.value_or(clock->now());
            return l;
        });
        if (!look.go) co_return;
        if (window <= window.zero() || clock->now() - look.start >= window) {
            give_up();
            co_return;
        }
        if (!self->sessions.rest()) {
            give_up();
            co_return;
        }

        {
            auto guard = co_await self->voice.op_lock.lock();
            // Waiting for op_lock may have let a join or leave through, and both bump the epoch,
            // so the earlier look no longer suffices.
            if (self->voice.read([](const VoiceHolder& v) { return v.epoch; }) != epoch) co_return;
            auto joined = co_await connect_voice(self, look.channel.first, look.channel.second);
            if (joined) co_return;
            log()->warn("voice: rejoin failed: {}", to_string(joined.error()));
            if (rejoin_error_is_final(joined.error())) {
                guard.release();
                give_up();
                co_return;
            }
        }

        // The guard's block has ended, so a join or leave can run during the delay.
        const auto left = look.start + window - clock->now();
        // Never sleeps past the window: with 3 s left and a delay of 8 s it waits 3 s, and the
        // next pass gives up. A slow attempt can make the time left negative, which is raised to
        // zero.
        auto wait = std::min<std::chrono::nanoseconds>(
            backoff.next_delay(), std::max<std::chrono::nanoseconds>(left, {}));
        // Released for the length of the sleep and taken again in the loop header, which ends the
        // loop if the core has gone.
        self.reset();
        co_await clock->sleep(wait);
    }
}

// Teardown for a core that is going away: it takes no op_lock, awaits nothing and emits no events.
// Bumping both counters makes a connect in progress discard its session and a rejoin loop stop at
// its next check.
void abandon(Inner& inner) {
    struct Taken {
        std::shared_ptr<VoiceSession> session;
        std::shared_ptr<me::video::share::ScreenShare> share;
        std::optional<TaskHandle> levels;
        std::unordered_map<Snowflake, std::shared_ptr<me::video::StreamView>, SnowflakeHash>
            watched;
    };
    Taken taken = inner.voice.write([](VoiceHolder& v) {
        ++v.join_generation;
        ++v.epoch;
        v.set_channel(std::nullopt);
        v.state = VoiceConnection::Idle;
        Taken t;
        t.session = std::exchange(v.session, nullptr);
        t.share = std::exchange(v.share, nullptr);
        t.levels = std::exchange(v.levels_task, std::nullopt);
        t.watched = std::exchange(v.watched, {});
        return t;
    });
    if (taken.levels) taken.levels->abort();
    taken.watched.clear();
    taken.share.reset();  // the capture stops; the tracks go with the room
    if (taken.session) {
        set_playout_room(inner.voice, nullptr);
        // Leaving blocks: off a runtime thread it is done here; on one it goes to the blocking
        // pool holding the session alone, since the core is going.
        if (inner.runtime->on_own_thread())
            asio::post(inner.runtime->blocking(), leave_work(std::move(taken.session)));
        // Already empty if the session was posted; otherwise the reference is dropped in this
        // call.
        taken.session.reset();
    }
    // The engine is let go last, after the session has been released or handed over.
    take_engine(inner).reset();
}

}  // namespace voice

}  // namespace client_core
