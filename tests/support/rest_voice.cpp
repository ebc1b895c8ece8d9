// Each route reads its request, changes the guild's voice states under the world's lock, and
// announces the changed states once the lock is released.
#include "support/rest_voice.hpp"

#include <sodium.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include <fmt/format.h>

#include "protocol/json/json.hpp"
#include "server_core/permissions.hpp"
#include "support/rest_api.hpp"
#include "support/rest_reply.hpp"

namespace kestro::test {

namespace {

using protocol::ApiError;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;
using protocol::model::ChannelKind;
using protocol::model::User;
using protocol::model::VoiceState;
using protocol::rest::VoiceSource;
using rest_reply::decode;
using rest_reply::error_reply;
using rest_reply::not_found;
using rest_reply::ok;

// Both the token's exp claim and the expires_at reported to the client are derived from this one
// value, so change it here and nowhere else to keep the two in step.
constexpr std::chrono::hours kTokenLifetime{6};

// The length libsodium reports includes room for a terminating NUL, which sodium_bin2base64
// writes. The string is therefore created one character too long and cut back at that NUL. The
// variant decides alphabet and padding: 32 bytes give 43 characters without padding and 44 with
// it.
std::string base64(std::string_view bytes, int variant) {
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()),
                      bytes.size(), variant);
    out.resize(std::strlen(out.c_str()));
    return out;
}

// Returns the 32 raw bytes of the MAC, not text, so callers encode them themselves. The init,
// update, final form is used because it accepts a key of whatever length, while the one-call form
// expects a key of fixed size.
std::string hmac_sha256(std::string_view key, std::string_view message) {
    std::array<unsigned char, crypto_auth_hmacsha256_BYTES> mac{};
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, reinterpret_cast<const unsigned char*>(key.data()),
                                key.size());
    crypto_auth_hmacsha256_update(&state, reinterpret_cast<const unsigned char*>(message.data()),
                                  message.size());
    crypto_auth_hmacsha256_final(&state, mac.data());
    return std::string(reinterpret_cast<const char*>(mac.data()), mac.size());
}

std::uint64_t unix_seconds() {
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(
                                          std::chrono::system_clock::now().time_since_epoch())
                                          .count());
}

// The claims of a token this server reads back: only what the webhook check needs.
struct WebhookClaims {
    std::string iss;
    std::string sha256;
    // A value of 0 lies before the present time, so claims that leave it untouched count as
    // expired in webhook_is_signed.
    std::uint64_t exp = 0;
};

// What the webhook reports; LiveKit sends much more, which is skipped.
struct WebhookRoom {
    std::string name;
};
struct WebhookParticipant {
    std::string identity;
};
struct WebhookTrack {
    std::string source;  // the protocol's enumeration name, such as "SCREEN_SHARE"
};
struct WebhookEvent {
    std::string event;
    WebhookRoom room;
    WebhookParticipant participant;
    WebhookTrack track;
};

}  // namespace
}  // namespace kestro::test

// The Record specialisations have to stand in a namespace that encloses protocol::json, and ahead
// of the first from_bytes call that uses them. That is why the unnamed namespace is closed above
// and opened again below. A new webhook field needs both a struct member and an entry here.
template <>
struct protocol::json::Record<kestro::test::WebhookClaims> {
    using T = kestro::test::WebhookClaims;
    static constexpr std::string_view name = "WebhookClaims";
    static constexpr auto fields = std::tuple{
        field("iss", &T::iss, In::Defaulted),
        field("sha256", &T::sha256, In::Defaulted),
        field("exp", &T::exp, In::Defaulted),
    };
};
template <>
struct protocol::json::Record<kestro::test::WebhookRoom> {
    using T = kestro::test::WebhookRoom;
    static constexpr std::string_view name = "WebhookRoom";
    static constexpr auto fields = std::tuple{field("name", &T::name, In::Defaulted)};
};
template <>
struct protocol::json::Record<kestro::test::WebhookParticipant> {
    using T = kestro::test::WebhookParticipant;
    static constexpr std::string_view name = "WebhookParticipant";
    static constexpr auto fields = std::tuple{field("identity", &T::identity, In::Defaulted)};
};
template <>
struct protocol::json::Record<kestro::test::WebhookTrack> {
    using T = kestro::test::WebhookTrack;
    static constexpr std::string_view name = "WebhookTrack";
    static constexpr auto fields = std::tuple{field("source", &T::source, In::Defaulted)};
};
template <>
struct protocol::json::Record<kestro::test::WebhookEvent> {
    using T = kestro::test::WebhookEvent;
    static constexpr std::string_view name = "WebhookEvent";
    static constexpr auto fields = std::tuple{
        field("event", &T::event, In::Defaulted),
        field("room", &T::room, In::Defaulted),
        field("participant", &T::participant, In::Defaulted),
        field("track", &T::track, In::Defaulted),
    };
};

namespace kestro::test {

namespace {

// Guild 12 and channel 34 give "v_12_34". parse_room takes this apart again when a webhook
// arrives, so the two functions must change together.
std::string room_of(Snowflake guild, Snowflake channel) {
    return fmt::format("v_{}_{}", guild.value(), channel.value());
}

// The whole text has to be one unsigned number: from_chars must stop exactly at the end. "34"
// passes, while an empty text, "+34", "34x" and a number too large for 64 bits all give none.
std::optional<Snowflake> decimal_id(std::string_view text) {
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return Snowflake(v);
}

std::optional<std::pair<Snowflake, Snowflake>> parse_room(std::string_view name) {
    if (!name.starts_with("v_")) return std::nullopt;
    name.remove_prefix(2);
    // The cut is made at the first underscore after the prefix, and decimal_id rejects leftovers.
    // "v_12_34" gives 12 and 34, but "v_12_34_5" fails because "34_5" is not a number.
    const auto cut = name.find('_');
    if (cut == std::string_view::npos) return std::nullopt;
    auto guild = decimal_id(name.substr(0, cut));
    auto channel = decimal_id(name.substr(cut + 1));
    if (!guild || !channel) return std::nullopt;
    return std::pair{*guild, *channel};
}

// A state with no channel tells the others that the user left.
VoiceState gone(VoiceState state) {
    // The state is a copy, so callers can build the farewell first and erase the stored entry
    // afterwards. The user and guild ids stay in it, since receivers need them to know who left
    // where.
    state.channel_id.reset();
    state.streaming = false;
    state.watching.clear();
    return state;
}

// The state is taken by value, so the event holds what was true under the lock even if the stored
// entry changes before the event is announced.
GuildChanged voice_change(Snowflake guild, VoiceState state) {
    return GuildChanged{guild, Event::of<Kind::VoiceStateUpdate>(std::move(state)), {}};
}

// Gives end() when the user has no voice state in this guild. The iterator points into a vector,
// so a push_back or erase on voice_states makes it unusable, and it must not be kept beyond the
// world's lock.
std::vector<VoiceState>::iterator state_of(GuildState& g, Snowflake user) {
    return std::ranges::find_if(g.voice_states,
                                [&](const VoiceState& v) { return v.user_id == user; });
}

// The rights are worked out afresh from the guild, its roles and the channel on each call, so role
// changes count at once. The member and the channel must belong to this same guild.
Permissions rights_in(const GuildState& g, const protocol::model::Member& m,
                      const protocol::model::Channel& c) {
    return server_core::PermissionResolver(g.guild, g.roles).channel_permissions(m, c);
}

// The pointer leads into g.members, so it is good only under the world's lock and while that list
// is unchanged. Null means the user is not a member.
const protocol::model::Member* member_in(const GuildState& g, Snowflake user) {
    auto it = std::ranges::find_if(g.members, [&](const auto& m) { return m.user_id == user; });
    return it == g.members.end() ? nullptr : &*it;
}

ApiError channel_full() {
    protocol::ErrorBody body;
    // status_of divides the code by 100 to get the HTTP status, so 40301 is answered as 403.
    body.code = 40301;
    body.message = "channel full";
    body.key = "maxUsers";
    return ApiError::from_body(std::move(body));
}

ApiError no_media_server() {
    protocol::ErrorBody body;
    // By the same division, 50300 becomes status 503.
    body.code = 50300;
    body.message = "no media server";
    return ApiError::from_body(std::move(body));
}

struct Joined {
    protocol::rest::VoiceJoinResponse reply;
    // In the order they must be announced: departures from other guilds first, the new state last.
    std::vector<GuildChanged> changes;
};

std::expected<Joined, ApiError> join(World& w, const MediaServer& media, const User& me,
                                     Snowflake channel_id,
                                     const protocol::rest::VoiceJoinRequest& body) {
    const Snowflake connection = w.next_id();  // the world's lock is not reentrant
    return w.write([&](WorldState& s) -> std::expected<Joined, ApiError> {
        // The request names only a channel, so the guild is found by searching for the one that
        // holds it. The first match settles the answer, and each path below returns from inside
        // the loop.
        for (auto& [guild_id, g] : s.guilds) {
            auto c = std::ranges::find_if(g.channels, [&](const auto& ch) {
                return ch.id == channel_id;
            });
            if (c == g.channels.end()) continue;
            const auto* member = member_in(g, me.id);
            if (!member) return std::unexpected(ApiError::NotFound{});
            const auto rights = rights_in(g, *member, *c);
            // A channel the user may not see is answered just like one that does not exist, so the
            // reply does not reveal it. This must come before the kind and CONNECT checks, whose
            // answers differ.
            if (!rights.contains(Permissions::VIEW_CHANNEL))
                return std::unexpected(ApiError::NotFound{});
            if (c->kind != ChannelKind::Voice)
                return std::unexpected(ApiError::validation("channelId", "not a voice channel"));
            if (!rights.contains(Permissions::CONNECT))
                return std::unexpected(ApiError::Forbidden{});
            const auto settings = c->voice.value_or(protocol::model::VoiceSettings{});
            // The user's own state is left out of the count, so someone already in a full channel
            // can join it again. With max_users 2, one other person lets the join through and two
            // others refuse it. A limit of 0 means no limit.
            const auto others = std::ranges::count_if(g.voice_states, [&](const VoiceState& v) {
                return v.channel_id == channel_id && v.user_id != me.id;
            });
            if (settings.max_users && *settings.max_users > 0 &&
                static_cast<std::uint64_t>(others) >= *settings.max_users)
                return std::unexpected(channel_full());

            // Nothing has been changed up to here, so a refused join leaves the user's existing
            // voice connection as it was.
            Joined out;
            // One voice connection per account: a join elsewhere ends the one before.
            for (auto& [other_id, other] : s.guilds) {
                auto it = state_of(other, me.id);
                if (it == other.voice_states.end()) continue;
                // A state in the target guild is kept for now and overwritten below, so a switch
                // between channels of one guild is announced as a single update without a
                // departure.
                if (other_id != guild_id) {
                    out.changes.push_back(voice_change(other_id, gone(*it)));
                    other.voice_states.erase(it);
                }
            }
            // The state is built new instead of editing the old one, so streaming, watching, away
            // and moved_by do not carry over from the earlier connection. The new connection id is
            // what lets patch_me tell late patches of the old connection apart.
            VoiceState state;
            state.guild_id = guild_id;
            state.user_id = me.id;
            state.channel_id = channel_id;
            state.self_mute = body.self_mute;
            state.self_deaf = body.self_deaf;
            state.connection_id = connection;
            if (auto it = state_of(g, me.id); it != g.voice_states.end())
                *it = state;
            else
                g.voice_states.push_back(state);
            out.changes.push_back(voice_change(guild_id, state));

            // The same permissions are written twice: as grants for the client to read, and as
            // source names that go into the token for the media server. Both lists must be
            // extended together, or the client would be told something the media server does not
            // enforce.
            auto& grants = out.reply.grants;
            grants.can_subscribe = true;
            std::vector<std::string> sources;
            if (rights.contains(Permissions::SPEAK)) {
                grants.can_publish_sources.push_back(VoiceSource::Microphone);
                sources.push_back("microphone");
            }
            if (rights.contains(Permissions::STREAM)) {
                grants.can_publish_sources.push_back(VoiceSource::ScreenShare);
                grants.can_publish_sources.push_back(VoiceSource::ScreenShareAudio);
                sources.push_back("screen_share");
                sources.push_back("screen_share_audio");
            }
            grants.max_bitrate_kbps = settings.max_bitrate_kbps;
            grants.audio_profile = settings.audio_profile;
            // Push to talk is forced either by the channel for everyone, or for this user alone
            // when USE_VOICE_ACTIVITY is missing.
            grants.force_push_to_talk =
                settings.force_push_to_talk || !rights.contains(Permissions::USE_VOICE_ACTIVITY);

            // The lookup uses at(), so the signed-in user must have an account in the world.
            const auto& account = s.accounts.at(me.id).user;
            out.reply.url = media.url;
            out.reply.room = room_of(guild_id, channel_id);
            out.reply.identity = fmt::format("{}", me.id.value());
            // Signing happens while the lock is held. That works because room_token uses only its
            // arguments and the clock and never calls back into the world.
            out.reply.token = protocol::rest::Secret(room_token(
                media, out.reply.room, out.reply.identity,
                account.display_name.value_or(account.username), sources,
                std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime)));
            // Here the time is in milliseconds, whereas the token's exp is in seconds. At
            // 1700000000 the six hours add 21600, giving 1700021600 and then 1700021600000.
            out.reply.expires_at =
                (unix_seconds() +
                 static_cast<std::uint64_t>(
                     std::chrono::duration_cast<std::chrono::seconds>(kTokenLifetime).count())) *
                1000;
            out.reply.ice_servers = media.ice_servers;
            out.reply.connection_id = state.connection_id;
            return out;
        }
        return std::unexpected(ApiError::NotFound{});
    });
}

std::expected<std::pair<VoiceState, GuildChanged>, ApiError> patch_me(
    World& w, const User& me, Snowflake guild_id,
    const protocol::rest::UpdateVoiceStateRequest& body) {
    // The pair carries the new state for the caller's reply and the same state as an event for the
    // others. Both are copied under the lock, so they cannot disagree.
    return w.write([&](WorldState& s) -> std::expected<std::pair<VoiceState, GuildChanged>, ApiError> {
        auto g = s.guilds.find(guild_id);
        if (g == s.guilds.end() || !member_in(g->second, me.id))
            return std::unexpected(ApiError::NotFound{});
        auto it = state_of(g->second, me.id);
        if (it == g->second.voice_states.end()) return std::unexpected(ApiError::NotFound{});
        // A patch from an older connection of the account must not change the newer one.
        if (body.connection_id && it->connection_id && *body.connection_id != *it->connection_id)
            return std::unexpected(ApiError::NotFound{});
        // A field absent from the request keeps its value. The watching list is replaced as a
        // whole, not merged, so an empty list clears it.
        if (body.self_mute) it->self_mute = *body.self_mute;
        if (body.self_deaf) it->self_deaf = *body.self_deaf;
        if (body.watching) it->watching = *body.watching;
        if (body.away) it->away = *body.away;
        return std::pair{*it, voice_change(guild_id, *it)};
    });
}

// Moves or (with no destination) disconnects `target`; the actor needs MOVE_MEMBERS where the
// target is and, for a move, MOVE_MEMBERS and CONNECT in the destination.
std::expected<GuildChanged, ApiError> moderate(World& w, const User& me, Snowflake guild_id,
                                               Snowflake target,
                                               std::optional<Snowflake> destination) {
    return w.write([&](WorldState& s) -> std::expected<GuildChanged, ApiError> {
        auto g = s.guilds.find(guild_id);
        if (g == s.guilds.end()) return std::unexpected(ApiError::NotFound{});
        auto& guild = g->second;
        const auto* actor = member_in(guild, me.id);
        if (!actor) return std::unexpected(ApiError::NotFound{});
        auto it = state_of(guild, target);
        // A target without a voice state and one whose state has no channel are treated alike,
        // which also makes the dereference of channel_id below valid.
        if (it == guild.voice_states.end() || !it->channel_id)
            return std::unexpected(ApiError::NotFound{});
        auto channel = [&](Snowflake id) {
            auto c = std::ranges::find_if(guild.channels, [&](const auto& ch) { return ch.id == id; });
            return c == guild.channels.end() ? nullptr : &*c;
        };
        // This applies to disconnects too, so it comes before the destination is looked at. If the
        // current channel is no longer in the guild there is nothing to judge rights by, and the
        // request is refused.
        const auto* current = channel(*it->channel_id);
        if (!current || !rights_in(guild, *actor, *current).contains(Permissions::MOVE_MEMBERS))
            return std::unexpected(ApiError::Forbidden{});
        if (!destination) {
            // The farewell is copied out before the erase, which invalidates the iterator.
            auto left = gone(*it);
            guild.voice_states.erase(it);
            return voice_change(guild_id, std::move(left));
        }
        const auto* to = channel(*destination);
        if (!to || to->kind != ChannelKind::Voice)
            return std::unexpected(ApiError::validation("channelId", "not a voice channel"));
        // Both rights are the actor's; the target's own rights and the channel's max_users are not
        // consulted in a move.
        const auto rights = rights_in(guild, *actor, *to);
        if (!rights.contains(Permissions::MOVE_MEMBERS) || !rights.contains(Permissions::CONNECT))
            return std::unexpected(ApiError::Forbidden{});
        // The connection id stays as it is, so the moved user's client can go on patching its
        // state without joining again.
        it->channel_id = *destination;
        it->moved_by = me.id;
        return voice_change(guild_id, *it);
    });
}

// What a webhook event names: the guild and voice channel of the media-server room and the user
// of the participant's identity.
struct RoomEvent {
    // The references lead into the world's state, so a RoomEvent may be used only inside the
    // callback that in_room runs and must not be stored.
    WorldState& world;
    Snowflake guild_id;
    GuildState& guild;
    Snowflake channel_id;
    Snowflake user;
};

// Runs `change` on the event's room under the world's lock; rooms and identities that name
// nothing here change nothing.
template <class Change>
std::optional<GuildChanged> in_room(World& w, std::string_view room, std::string_view identity,
                                    Change change) {
    // Names are parsed before the lock is taken. Room "v_12_34" with identity "7" means guild 12,
    // channel 34, user 7. Only the guild is looked up here; each callback has to check the channel
    // for itself.
    auto ids = parse_room(room);
    auto user = decimal_id(identity);
    if (!ids || !user) return std::nullopt;
    return w.write([&](WorldState& s) -> std::optional<GuildChanged> {
        auto g = s.guilds.find(ids->first);
        if (g == s.guilds.end()) return std::nullopt;
        return change(RoomEvent{s, ids->first, g->second, ids->second, *user});
    });
}

// The media server saw a participant go: its voice state ends, unless a later join of the same
// account has already put it elsewhere.
std::optional<GuildChanged> participant_left(const RoomEvent& e) {
    auto it = state_of(e.guild, e.user);
    // If the user has moved from channel 34 to 35, a late report about 34 finds the state in 35
    // and is ignored. After a disconnect through the REST route the state is already gone, so the
    // departure is not announced twice.
    if (it == e.guild.voice_states.end() || it->channel_id != e.channel_id) return std::nullopt;
    auto left = gone(*it);
    e.guild.voice_states.erase(it);
    return voice_change(e.guild_id, std::move(left));
}

// A participant that joined the room without a voice join here (the media server's own, such as
// its echo participant speaking as a demo user) gets a voice state there, when its identity is a
// member of the room's guild who may connect to the channel and is in no voice channel yet.
std::optional<GuildChanged> participant_joined(const RoomEvent& e) {
    // A client that used the join route got its voice state before it got its token, so its
    // arrival in the room normally ends here without a second announcement. The search covers all
    // guilds to keep to one voice state per account.
    for (auto& [_, other] : e.world.guilds)
        if (state_of(other, e.user) != other.voice_states.end()) return std::nullopt;
    const auto* member = member_in(e.guild, e.user);
    auto c = std::ranges::find_if(e.guild.channels,
                                  [&](const auto& ch) { return ch.id == e.channel_id; });
    if (!member || c == e.guild.channels.end() || c->kind != ChannelKind::Voice ||
        !rights_in(e.guild, *member, *c).contains(Permissions::VIEW_CHANNEL) ||
        !rights_in(e.guild, *member, *c).contains(Permissions::CONNECT))
        return std::nullopt;
    // No connection id is set, so patch_me has nothing to compare with and accepts a patch
    // whichever id it names.
    VoiceState state;
    state.guild_id = e.guild_id;
    state.user_id = e.user;
    state.channel_id = e.channel_id;
    e.guild.voice_states.push_back(state);
    return voice_change(e.guild_id, std::move(state));
}

// A screen share published or unpublished in the room: the sharer's `streaming` flag, when the
// voice state is in that room and the flag changes.
std::optional<GuildChanged> share_changed(const RoomEvent& e, bool streaming) {
    auto it = state_of(e.guild, e.user);
    // The comparison with the present flag makes a repeated report harmless: it changes and
    // announces nothing.
    if (it == e.guild.voice_states.end() || it->channel_id != e.channel_id ||
        it->streaming == streaming)
        return std::nullopt;
    it->streaming = streaming;
    return voice_change(e.guild_id, *it);
}

Reply answer_webhook(World& w, const RecordedRequest& req) {
    const auto media = w.media_server();
    const auto authorization = req.header("authorization");
    // The signature is checked over the raw body before any of it is parsed. The order of the
    // tests matters as well, since media and the header are dereferenced only once known to be
    // present.
    if (!media || !authorization || !webhook_is_signed(*media, *authorization, req.body))
        return error_reply(ApiError::Unauthorized{});
    auto event = protocol::json::from_bytes<WebhookEvent>(req.body);
    if (!event) return error_reply(ApiError::validation("body", event.error().text()));
    const auto& room = event->room.name;
    const auto& identity = event->participant.identity;
    const auto& kind = event->event;
    // Stays empty for event kinds not handled below and for events that change nothing. Those are
    // still answered with 200, as the webhook itself was received properly.
    std::optional<GuildChanged> change;
    if (kind == "participant_left")
        change = in_room(w, room, identity, participant_left);
    else if (kind == "participant_joined")
        change = in_room(w, room, identity, participant_joined);
    else if ((kind == "track_published" || kind == "track_unpublished") &&
             event->track.source == "SCREEN_SHARE")
        change = in_room(w, room, identity, [&](const RoomEvent& e) {
            return share_changed(e, kind == "track_published");
        });
    // in_room has released the world's lock by now, as announcing requires in this code.
    if (change) w.announce(*change);
    return Reply::empty(200);
}

}  // namespace

std::string room_token(const MediaServer& media, std::string_view room, std::string_view identity,
                       std::string_view name, const std::vector<std::string>& publish_sources,
                       std::chrono::seconds lifetime) {
    // sodium_init returns 1 when the library is already set up, so only a negative value is a
    // failure. The token is then an empty string, as in signed_token.
    if (sodium_init() < 0) return {};
    const auto now = unix_seconds();
    std::string sources = "[";
    for (std::size_t i = 0; i < publish_sources.size(); ++i)
        sources += (i ? "," : "") + protocol::json::to_json(publish_sources[i]);
    sources += "]";
    // Doubled braces are fmt's way of writing a literal one. Text values pass through to_json,
    // which quotes and escapes them, while the numbers and the finished sources array go in as
    // they are. With no sources canPublish is false, so a user lacking both SPEAK and STREAM can
    // listen but publish no tracks.
    const std::string claims = fmt::format(
        R"({{"iss":{},"sub":{},"name":{},"nbf":{},"exp":{},"video":{{"room":{},"roomJoin":true,)"
        R"("canSubscribe":true,"canPublish":{},"canPublishData":true,"canPublishSources":{}}}}})",
        protocol::json::to_json(media.api_key), protocol::json::to_json(std::string(identity)),
        protocol::json::to_json(std::string(name)), now, now + lifetime.count(),
        protocol::json::to_json(std::string(room)), publish_sources.empty() ? "false" : "true",
        sources);
    return signed_token(media, claims);
}

// Builds a compact JWT: encoded header, encoded claims and encoded signature, joined by dots. The
// MAC covers the first two parts exactly as they are sent, dot included. The claims must already
// be JSON text, as they are not checked here.
std::string signed_token(const MediaServer& media, std::string_view claims) {
    if (sodium_init() < 0) return {};
    const std::string signing =
        base64(R"({"alg":"HS256","typ":"JWT"})", sodium_base64_VARIANT_URLSAFE_NO_PADDING) + "." +
        base64(claims, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    return signing + "." +
           base64(hmac_sha256(media.api_secret, signing), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

bool webhook_is_signed(const MediaServer& media, std::string_view authorization,
                       std::string_view body) {
    if (sodium_init() < 0) return false;
    if (authorization.starts_with("Bearer ")) authorization.remove_prefix(7);
    // The text needs at least two dots. In "a.b.c" the signed part is "a.b" and the signature "c";
    // with one dot, first and last coincide and the token is refused.
    const auto first = authorization.find('.');
    const auto last = authorization.rfind('.');
    if (first == std::string_view::npos || first == last) return false;
    const auto signing = authorization.substr(0, last);
    const auto expected =
        base64(hmac_sha256(media.api_secret, signing), sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    const auto given = authorization.substr(last + 1);
    // The lengths are compared first because sodium_memcmp reads expected.size() bytes from both
    // sides. It takes the same time wherever the texts differ, unlike an ordinary comparison.
    if (given.size() != expected.size() ||
        sodium_memcmp(given.data(), expected.data(), expected.size()) != 0)
        return false;
    const auto payload_text = signing.substr(first + 1);
    // Decoded data is never longer than its base64 text, so this buffer is large enough, and size
    // then tells how much of it is used. With no characters to ignore and no end pointer, stray
    // characters such as a further dot make the decoding fail.
    std::string payload(payload_text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(payload.data()), payload.size(),
                          payload_text.data(), payload_text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return false;
    payload.resize(size);
    auto claims = protocol::json::from_bytes<WebhookClaims>(payload);
    // The issuer must be this server's own API key, and a token whose exp equals the current
    // second already counts as expired.
    if (!claims || claims->iss != media.api_key || claims->exp <= unix_seconds()) return false;
    // The signature covers only the token, so this digest is what ties it to the body. It is taken
    // over the bytes as received; parsing and rewriting the JSON first would give a different
    // hash.
    std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(body.data()),
                       body.size());
    // The sha256 claim is compared in the standard alphabet with padding, 44 characters for 32
    // bytes, unlike the URL-safe unpadded form of the token's parts.
    const auto digest_text = base64(
        std::string_view(reinterpret_cast<const char*>(digest.data()), digest.size()),
        sodium_base64_VARIANT_ORIGINAL);
    return claims->sha256 == digest_text;
}

std::optional<Reply> answer_voice(World& w, const RecordedRequest& req,
                                  const std::optional<User>& me,
                                  const std::vector<std::string_view>& seg) {
    const auto& m = req.method;
    // Handled ahead of the sign-in check, because the media server proves itself with its signed
    // token and not as a user.
    if (seg.size() == 2 && seg[0] == "livekit" && seg[1] == "webhook" && m == "POST")
        return answer_webhook(w, req);
    const bool join_route = seg.size() == 5 && seg[0] == "v1" && seg[1] == "channels" &&
                            seg[3] == "voice" && seg[4] == "join";
    const bool state_route = seg.size() >= 5 && seg[0] == "v1" && seg[1] == "guilds" &&
                             seg[3] == "voice-states";
    // Paths that belong to neither route give none before sign-in is considered, so an
    // unauthenticated request for another route is not answered with an error here.
    if (!join_route && !state_route) return std::nullopt;
    if (!me) return error_reply(ApiError::Unauthorized{});

    if (join_route) {
        if (m != "POST") return not_found();
        auto channel = decimal_id(seg[2]);
        if (!channel) return not_found();
        auto body = decode<protocol::rest::VoiceJoinRequest>(req);
        if (!body) return error_reply(body.error());
        // Looked up before join, so that without a media server no voice state is created that
        // nobody could connect to.
        const auto media = w.media_server();
        if (!media) return error_reply(no_media_server());
        auto joined = join(w, *media, *me, *channel, *body);
        if (!joined) return error_reply(joined.error());
        for (const auto& change : joined->changes) w.announce(change);
        return ok(joined->reply);
    }

    auto guild = decimal_id(seg[2]);
    if (!guild) return not_found();
    // Tested before the general case, since "@me" is not a number and decimal_id would turn it
    // down. For the same reason a DELETE on "@me" ends as not found.
    if (seg.size() == 5 && seg[4] == "@me" && m == "PATCH") {
        auto body = decode<protocol::rest::UpdateVoiceStateRequest>(req);
        if (!body) return error_reply(body.error());
        auto patched = patch_me(w, *me, *guild, *body);
        if (!patched) return error_reply(patched.error());
        w.announce(patched->second);
        return ok(patched->first);
    }
    auto target = seg.size() >= 5 ? decimal_id(seg[4]) : std::nullopt;
    if (!target) return not_found();
    // Left empty by DELETE, which moderate takes as a disconnect; the move route fills it from the
    // body.
    std::optional<Snowflake> destination;
    if (seg.size() == 6 && seg[5] == "move" && m == "POST") {
        auto body = decode<protocol::rest::MoveVoiceMemberRequest>(req);
        if (!body) return error_reply(body.error());
        destination = body->channel_id;
    } else if (!(seg.size() == 5 && m == "DELETE")) {
        return not_found();
    }
    auto change = moderate(w, *me, *guild, *target, destination);
    if (!change) return error_reply(change.error());
    w.announce(*change);
    return Reply::empty(204);
}

}  // namespace kestro::test
