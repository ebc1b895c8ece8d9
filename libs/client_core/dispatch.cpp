/*
 * Takes gateway events into the cache and on to the subscribers, follows changes to the user's own
 * voice presence, and fetches messages missed by cached channels. Work is tied to a session
 * generation: once that session has ended, its events are neither stored nor reported. on_dispatch
 * stores an event, settles the outbox, hands own voice states to on_voice_state and emits last.
 * on_voice_state is synchronous, so it spawns the coroutines that leave or change the channel.
 * catch_up feeds fetched messages through the same steps of storing, settling and emitting.
 */
#include "client_core/dispatch.hpp"

#include <algorithm>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/detached.hpp>

#include <boost/asio/co_spawn.hpp>

#include "client_core/endpoints.hpp"
#include "client_core/inner.hpp"
#include "client_core/logger.hpp"
#include "client_core/outbox_worker.hpp"
#include "client_core/received.hpp"

namespace client_core::dispatch {

namespace asio = boost::asio;
namespace ev = protocol::gateway::event;
using ev::Kind;
using protocol::model::Message;
using protocol::model::VoiceState;

namespace {

constexpr std::size_t kCatchUpPage = 100;
// With 100 messages a page this allows 500 per channel before its window is given up.
constexpr int kCatchUpPages = 5;

std::optional<Snowflake> own_user_id(const store::SharedStore& store) {
    return store.read([](const store::Store& s) -> std::optional<Snowflake> {
        if (!s.me) return std::nullopt;
        return s.me->id;
    });
}

}  // namespace

void on_dispatch(Inner& inner, std::uint64_t generation, ev::Event event) {
    // An early way out only. The session may still end after this check, which is why the store
    // writes below test the generation again.
    if (!inner.sessions.is_current(generation)) return;
    const std::optional<Kind> kind = event.kind();
    if (!kind) return;  // an unlisted kind: nothing stored, nothing forwarded
    // Comes before both the store and the emit, so the cache and the subscribers work from the
    // same event.
    received::hold_to_bound(event);

    if (*kind == Kind::GuildCreate) {
        // snapshot refers into event, so the store has to be done with it before the emit moves
        // the guild out.
        const protocol::rest::GuildSnapshot& snapshot = *event.get_if<Kind::GuildCreate>();
        // The cache refuses a write of an ended session; its guild is then not reported either.
        if (!inner.store.write(generation, [&](store::Store& s) { s.upsert_guild(snapshot); }))
            return;
        inner.events.emit(ClientEvent{std::move(*event.get_if<Kind::GuildCreate>())});
        return;
    }

    // The cache is changed before anything is emitted, so a subscriber that reads it on hearing of
    // the event finds the new state.
    if (!inner.store.apply(generation, event)) return;

    // message, like state below, points into event; both must be used before the final emit moves
    // it.
    if (const Message* message = event.get_if<Kind::MessageCreate>())
        outbox_worker::settle(inner, *message);

    if (const VoiceState* state = event.get_if<Kind::VoiceStateUpdate>()) {
        // Without a signed-in user the id is empty and equals no user, so the state is only
        // forwarded.
        if (own_user_id(inner.store) == state->user_id) on_voice_state(inner, *state);
    }

    inner.events.emit(ClientEvent{GatewayEvent(std::move(event))});
}

// Handles a voice state of the own user in three steps: a join by another connection of the
// account, a move or disconnect carrying moved_by, and last a comparison of the mute flags. The
// first two can end the call early.
void on_voice_state(Inner& inner, const VoiceState& s) {
    const std::optional<Snowflake> me = own_user_id(inner.store);
    if (!me) return;

    // Copied in one voice read so the values belong together, and so that nothing is emitted or
    // spawned inside that read.
    struct Local {
        VoiceConnection state;
        std::optional<Snowflake> guild_id;
        std::optional<Snowflake> channel_id;
        std::optional<Snowflake> connection_id;
        std::optional<Snowflake> last_join_guild;
        std::uint64_t epoch = 0;
        bool own_connection = false;
    } local;
    inner.voice.read([&](const VoiceHolder& voice) {
        local.state = voice.state;
        local.guild_id = voice.guild_id;
        local.channel_id = voice.channel_id;
        local.connection_id = voice.connection_id;
        local.last_join_guild = voice.last_join_guild;
        local.epoch = voice.epoch;
        // The search covers the recent ids and not just the current one, so a late event about a
        // connection replaced here still counts as own.
        if (s.connection_id)
            local.own_connection =
                std::ranges::find(voice.recent_connection_ids, *s.connection_id) !=
                voice.recent_connection_ids.end();
    });
    const bool joined = local.guild_id && local.channel_id;
    const bool in_joined_guild = joined && s.guild_id == *local.guild_id;

    // Ids are compared to find the newer connection: with own connection 50, a join by 60 is
    // considered and one by 40 is ignored.
    if (s.connection_id && !local.own_connection) {
        // Another connection of the account; only a newer one that joined a channel counts.
        if (!joined || !local.connection_id || !s.channel_id || s.moved_by ||
            !(*local.connection_id < *s.connection_id))
            return;
        // A newer connection in the very channel joined here replaces nothing while this one is
        // connected. It does when this one is reconnecting, or when it joined another channel or
        // guild.
        const bool takeover = !in_joined_guild || local.state == VoiceConnection::Reconnecting ||
                              *s.channel_id != *local.channel_id;
        if (!takeover) return;
        inner.events.emit(ClientEvent{VoiceNotice{VoiceNotice::OtherDevice{}}});
        // Leaving has to be awaited, so it runs as its own task. The shared pointer keeps the core
        // alive for it, and the epoch lets it notice that voice has changed since.
        asio::co_spawn(inner.runtime->executor(),
                       leave_replaced_voice(inner.shared_from_this(), local.epoch), asio::detached);
        return;
    }

    if (s.moved_by) {
        std::optional<VoiceNotice> notice;
        std::optional<std::pair<VoiceFollowUp, Snowflake>> follow_up;
        if (in_joined_guild) {
            if (!s.channel_id) {
                notice = VoiceNotice{VoiceNotice::Disconnected{*local.guild_id, *s.moved_by}};
                // The second value is a user here and a channel in the move case;
                // follow_voice_change reads it only for a move.
                follow_up.emplace(VoiceFollowUp::Disconnected, *s.moved_by);
            } else if (*s.channel_id != *local.channel_id) {
                notice =
                    VoiceNotice{VoiceNotice::Moved{*local.guild_id, *s.channel_id, *s.moved_by}};
                follow_up.emplace(VoiceFollowUp::Moved, *s.channel_id);
            }
        } else if (!s.channel_id) {
            // Voice already left here (or joined elsewhere): only say why the presence went.
            if (local.own_connection || (!joined && local.last_join_guild == s.guild_id))
                notice = VoiceNotice{VoiceNotice::Disconnected{s.guild_id, *s.moved_by}};
        }
        // The user's own move from another client needs no explanation, only following.
        if (notice && *s.moved_by != *me) inner.events.emit(ClientEvent{std::move(*notice)});
        // Also done for the user's own move from elsewhere, for which no notice was emitted.
        if (follow_up) {
            asio::co_spawn(
                inner.runtime->executor(),
                follow_voice_change(inner.shared_from_this(), follow_up->first, follow_up->second),
                asio::detached);
            // The flags are not compared when a leave or join is about to run. An event with
            // moved_by but no follow-up goes on to that comparison.
            return;
        }
    }

    // The server's copy of the own flags is brought back to the preferences.
    if (local.state != VoiceConnection::Connected || !joined || s.channel_id != local.channel_id)
        return;
    const auto flags = inner.preferences.voice_flags();
    // The preferences win: if they say muted and the server says not, muted is sent. Equal flags
    // send nothing, so a state that confirms the push does not cause another.
    if (flags.self_mute == s.self_mute && flags.self_deaf == s.self_deaf) return;
    auto pushed = inner.voice.control()->push_flags(s.guild_id, flags.self_mute, flags.self_deaf);
    if (!pushed)
        logger("client_core::voice")
            ->warn("voice: sending the own flags again failed: {}", to_string(pushed.error()));
}

// self is taken by value, so the coroutine frame holds the core until the leave or join has
// finished.
asio::awaitable<void> follow_voice_change(std::shared_ptr<Inner> self, VoiceFollowUp kind,
                                          Snowflake target) {
    auto log = logger("client_core::voice");
    if (kind == VoiceFollowUp::Disconnected) {
        log->info("voice: disconnected by a moderator");
        co_await self->voice.control()->leave();
        co_return;
    }
    log->info("voice: moved to channel {} by a moderator", target);
    auto joined = co_await self->voice.control()->join(target);
    if (!joined) log->warn("voice: following a move failed: {}", to_string(joined.error()));
}

asio::awaitable<void> leave_replaced_voice(std::shared_ptr<Inner> self, std::uint64_t epoch) {
    // The epoch is compared only once the lock is held; compared earlier, it could change during
    // the wait. The guard lives to the end of the coroutine, so leave_locked runs under the lock.
    auto guard = co_await self->voice.op_lock.lock();
    // Joined, left or moved meanwhile: nothing to leave.
    if (self->voice.read([](const VoiceHolder& v) { return v.epoch; }) != epoch) co_return;
    logger("client_core::voice")
        ->info("voice: the account joined voice on another device; leaving");
    co_await self->voice.control()->leave_locked();
}

// Walks the cached channels one after another, asking for messages after the newest one known. A
// channel that cannot be brought up to date is invalidated and the walk goes on; the end of the
// session stops it entirely.
asio::awaitable<void> catch_up(std::shared_ptr<Inner> self, std::uint64_t generation) {
    const std::optional<rest::Rest> rest = self->sessions.rest_of(generation);
    if (!rest) co_return;
    // A copy of the list, so no store read stays open across the requests.
    const auto channels =
        self->store.read([](const store::Store& s) { return s.cached_channels(); });
    // The page holds its own copy of the window: it learns that it must read the channel again.
    const auto invalidate = [&](Snowflake channel_id) {
        if (self->store.write(generation,
                              [&](store::Store& s) { s.invalidate_channel(channel_id); }))
            self->events.emit(ClientEvent{MessagesStale{channel_id}});
    };

    for (const auto& [channel_id, newest] : channels) {
        // With no newest message there is no point to continue from, so the channel must be read
        // again.
        if (!newest) {
            invalidate(channel_id);
            continue;
        }
        Snowflake after = *newest;
        for (int pages = 1;; ++pages) {
            const auto& row = endpoints::kCatchUp;
            auto path = endpoints::target(row, {protocol::to_string(channel_id)},
                                          {protocol::to_string(after), std::to_string(kCatchUpPage)});
            auto page = co_await rest->json<std::vector<Message>>(row.method, std::move(path));
            // A session that ended meanwhile has nothing left to fetch or report: its fetch
            // failed because it ended, and the core may already be going away.
            if (!self->sessions.is_current(generation)) co_return;
            if (!page) {
                logger("client_core::dispatch")
                    ->info("catching up channel {} failed: {}", channel_id,
                           to_string(page.error()));
                // Only this channel is given up. Messages from its earlier pages have already been
                // stored and reported.
                invalidate(channel_id);
                break;
            }
            for (const Message& message : *page) {
                // The largest id seen is the next starting point, whatever order the page has:
                // after ids 43, 41 and 42 it is 43.
                after = std::max(after, message.id);
                // Three outcomes: empty when the session has ended, true when inserted, false when
                // not. In the last case the outbox is still settled, but nothing is emitted.
                const std::optional<bool> inserted =
                    self->store.insert_live_message(generation, message);
                if (!inserted) co_return;  // the session ended meanwhile
                outbox_worker::settle(*self, message);
                if (*inserted)
                    self->events.emit(
                        ClientEvent{GatewayEvent(ev::Event::of<Kind::MessageCreate>(message))});
            }
            // A short page is the last one: 37 messages, or none, end the channel without another
            // request.
            if (page->size() < kCatchUpPage) break;
            // pages starts at 1, so this is met after the fifth full page. Exactly 500 missed
            // messages also end here, as no sixth request is made to find out whether more follow.
            if (pages == kCatchUpPages) {
                // Too much was missed: the message list rebuilds the window from the server.
                invalidate(channel_id);
                break;
            }
        }
    }
}

}  // namespace client_core::dispatch
