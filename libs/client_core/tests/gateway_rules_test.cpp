// The gateway's socket-free rules: the close table, addresses, the identify version, the
// heartbeat and ping clamps and the guild collection after a ready.
#include "client_core/gateway/rules.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gateway_events.hpp"

namespace pg = protocol::gateway;
using namespace std::chrono_literals;
using client_core::ClientError;
using client_core::Duration;
using client_core::gateway::CloseFrame;
using client_core::gateway::Outcome;
using client_core::gateway::ReconnectRequests;
using client_core::gateway::Target;
using client_core::testing::snapshot_of;
using client_core::testing::typing;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;

namespace {

TEST(GatewayUrl, MapsTheSchemeAndAddsThePath) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"https://chat.example:8443/base", "wss://chat.example:8443/base/v1/gateway?v=1"},
        {"http://127.0.0.1:3000", "ws://127.0.0.1:3000/v1/gateway?v=1"},
        {"HTTPS://upper.example", "HTTPS://upper.example/v1/gateway?v=1"},
        {"ftp://other", "ftp://other/v1/gateway?v=1"},
    };
    for (const auto& [server, expected] : cases)
        EXPECT_EQ(client_core::gateway::gateway_url(server), expected) << server;
}

TEST(GatewayTarget, SplitsTheAddressForTheResolverTheHostHeaderAndTheRequest) {
    const std::pair<std::string_view, Target> cases[] = {
        {"wss://chat.example/v1/gateway?v=1",
         {true, "chat.example", "443", "chat.example", "/v1/gateway?v=1"}},
        {"ws://127.0.0.1:3000/v1/gateway?v=1",
         {false, "127.0.0.1", "3000", "127.0.0.1:3000", "/v1/gateway?v=1"}},
        // A default port written out is not repeated in the Host header.
        {"ws://chat.example:80/a/b", {false, "chat.example", "80", "chat.example", "/a/b"}},
        // IPv6: bare for the resolver and TLS, bracketed for the Host header.
        {"ws://[::1]:8080/g", {false, "::1", "8080", "[::1]:8080", "/g"}},
        {"wss://[2001:db8::1]", {true, "2001:db8::1", "443", "[2001:db8::1]", "/"}},
    };
    for (const auto& [url, expected] : cases) {
        const auto target = client_core::gateway::parse_target(url);
        ASSERT_TRUE(target) << url << ": " << target.error();
        EXPECT_EQ(*target, expected) << url;
    }
    const auto other_scheme = client_core::gateway::parse_target("https://chat.example/v1/gateway");
    ASSERT_FALSE(other_scheme);
    EXPECT_EQ(other_scheme.error(), "unsupported scheme https");
    EXPECT_FALSE(client_core::gateway::parse_target("ws://exa mple/v1/gateway"));
}

TEST(HeaderSafe, RefusesControlCharactersButTab) {
    const std::pair<std::string_view, bool> cases[] = {
        {"Kestro/0.1.21 (linux; x86_64)", true},
        {"a\tb", true},
        {"Kestro \xc3\xa9t\xc3\xa9", true},  // bytes of UTF-8 text are not control characters
        {"", true},
        {"a\r\nX-Injected: 1", false},
        {std::string_view("a\0b", 3), false},
        {"a\x7f", false},
    };
    for (const auto& [value, safe] : cases)
        EXPECT_EQ(client_core::gateway::header_safe(value), safe) << value;
}

TEST(ClientVersion, IsWhatFollowsTheFirstSlashOfTheFirstWord) {
    const std::pair<std::string_view, std::optional<std::string>> cases[] = {
        {"Kestro/0.1.21 (linux; x86_64)", "0.1.21"},
        {"  app/1.2.3", "1.2.3"},
        {"app/1/2 x/9", "1/2"},
        {"\xe2\x80\x83"
         "app/4 x",
         "4"},  // an em space is white space too
        {"app (linux)", std::nullopt},
        {"app/ (linux)", std::nullopt},
        {"", std::nullopt},
        {"   ", std::nullopt},
    };
    for (const auto& [agent, expected] : cases)
        EXPECT_EQ(client_core::gateway::client_version(agent), expected) << agent;
}

TEST(OutcomeFromClose, FollowsTheCloseTable) {
    using R = Outcome::Retry;
    using F = Outcome::Fatal;
    const protocol::ApiError unauthorized{protocol::ApiError::Unauthorized{}};
    // Only 4004 reads its reason: an error body anywhere else changes nothing.
    const std::string body = R"({"code":40300,"message":"no"})";
    struct Case {
        std::optional<CloseFrame> frame;
        Outcome expected;
    };
    const Case cases[] = {
        {std::nullopt, {R{0s, false}}},
        {CloseFrame{0, ""}, {R{0s, false}}},  // a close without a status
        {CloseFrame{0, R"({"code":40100})"}, {R{0s, false}}},
        {CloseFrame{1000, "bye"}, {R{0s, false}}},
        {CloseFrame{1001, ""}, {R{0s, false}}},
        {CloseFrame{1006, ""}, {R{0s, false}}},
        {CloseFrame{1011, ""}, {R{0s, false}}},
        {CloseFrame{2000, ""}, {R{0s, false}}},
        {CloseFrame{3999, ""}, {R{0s, false}}},
        {CloseFrame{4000, ""}, {R{1s, false}}},
        {CloseFrame{4000, body}, {R{1s, false}}},
        {CloseFrame{4001, ""}, {F{ClientError::gateway_closed(4001)}}},
        {CloseFrame{4001, body}, {F{ClientError::gateway_closed(4001)}}},
        {CloseFrame{4002, ""}, {F{ClientError::gateway_closed(4002)}}},
        {CloseFrame{4003, ""}, {R{0s, true}}},
        {CloseFrame{4003, body}, {R{0s, true}}},
        {CloseFrame{4004, ""}, {F{unauthorized}}},
        {CloseFrame{4004, "not json"}, {F{unauthorized}}},
        {CloseFrame{4004, R"({"code":40100,"message":"unauthorized"})"}, {F{unauthorized}}},
        {CloseFrame{4004, R"({"code":40300,"message":"no"})"},
         {F{protocol::ApiError(protocol::ApiError::Forbidden{})}}},
        {CloseFrame{4005, ""}, {F{ClientError::gateway_closed(4005)}}},
        {CloseFrame{4006, ""}, {F{ClientError::gateway_closed(4006)}}},
        {CloseFrame{4007, ""}, {F{ClientError::gateway_closed(4007)}}},
        {CloseFrame{4008, ""}, {R{5s, false}}},
        {CloseFrame{4009, ""}, {R{0s, false}}},
        {CloseFrame{4009, body}, {R{0s, false}}},
        {CloseFrame{4010, ""}, {F{ClientError::gateway_closed(4010)}}},
        {CloseFrame{4012, ""}, {F{ClientError::gateway_closed(4012)}}},
        {CloseFrame{4500, ""}, {F{ClientError::gateway_closed(4500)}}},
        {CloseFrame{4999, ""}, {F{ClientError::gateway_closed(4999)}}},
        {CloseFrame{5000, ""}, {R{0s, false}}},
        {CloseFrame{65535, ""}, {R{0s, false}}},
    };
    for (const auto& c : cases) {
        const auto got = Outcome::from_close(c.frame);
        EXPECT_EQ(got, c.expected)
            << (c.frame ? c.frame->code : -1) << ": " << client_core::gateway::debug_string(got);
    }
}

TEST(HeartbeatInterval, IsAtLeastAMillisecondAndNeverOverflowsADeadline) {
    const auto interval = [](std::uint64_t ms) {
        return client_core::gateway::heartbeat_interval(pg::Hello{ms});
    };
    EXPECT_EQ(interval(0), 1ms);
    EXPECT_EQ(interval(1), 1ms);
    EXPECT_EQ(interval(41'250), 41'250ms);
    for (const std::uint64_t huge :
         {std::uint64_t{1} << 53, std::numeric_limits<std::uint64_t>::max()}) {
        const Duration d = interval(huge);
        EXPECT_GE(d, 24h) << huge;
        const auto now = std::chrono::steady_clock::now().time_since_epoch();
        EXPECT_GT(now + d, now) << huge;
    }
}

TEST(PingMs, TruncatesToMillisecondsAndSaturates) {
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    const std::pair<Duration, std::uint32_t> cases[] = {
        {0ns, 0},
        {-5ms, 0},
        {1999us, 1},
        {250ms, 250},
        {std::chrono::milliseconds(std::int64_t{kMax}), kMax},
        {std::chrono::milliseconds(std::int64_t{kMax} + 1), kMax},
        {Duration::max(), kMax},
    };
    for (const auto& [round_trip, ms] : cases)
        EXPECT_EQ(client_core::gateway::ping_ms(round_trip), ms) << round_trip.count();
}

TEST(Loading, KeepsTheReadysOrderThenUnlistedGuildsAndTheLatestSnapshot) {
    pg::Ready ready;
    ready.session_id = "s";
    ready.user.id = Snowflake(1);
    ready.user.username = "ana";
    ready.status = protocol::model::StatusSetting::DoNotDisturb;
    for (const auto id : {10, 20, 30}) ready.guilds.push_back(snapshot_of(id).guild);
    auto loading =
        client_core::gateway::Loading::from_ready(ready, std::chrono::steady_clock::now());
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(30)));
    loading.add(typing(1));
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(40)));  // not in the ready
    auto second = snapshot_of(10);
    second.guild.name = "renamed";
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(10)));
    loading.add(Event::of<Kind::GuildCreate>(second));
    EXPECT_FALSE(loading.complete());  // 20 is still missing
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(20)));
    ASSERT_TRUE(loading.complete());

    const auto taken = loading.take_ready();
    std::vector<std::uint64_t> ids;
    for (const auto& g : taken.guilds) ids.push_back(g.guild.id.value());
    EXPECT_EQ(ids, (std::vector<std::uint64_t>{10, 20, 30, 40}));
    EXPECT_EQ(taken.guilds[0].guild.name, "renamed");
    EXPECT_EQ(taken.user, ready.user);
    EXPECT_EQ(taken.status, protocol::model::StatusSetting::DoNotDisturb);
    ASSERT_EQ(loading.events.size(), 1u);
    EXPECT_EQ(loading.events[0], typing(1));
}

// A flood while a guild is held back: what is held never passes the bound; past it the events
// a read of the guilds brings back are dropped (and marked for that read), and those nothing
// else brings back (the own status here, a friend's presence) are kept in order.
TEST(Loading, HoldsEventsWithinTheBoundAndKeepsWhatNoReadRestores) {
    using client_core::gateway::Loading;
    using protocol::model::StatusSetting;
    pg::Ready ready;
    ready.session_id = "s";
    for (const auto id : {10, 20}) ready.guilds.push_back(snapshot_of(id).guild);
    protocol::model::Relationship friend_of;
    friend_of.user.id = Snowflake(500);
    ready.relationships.push_back(friend_of);
    constexpr client_core::QueueBound kBound{16, 4096};
    auto loading = Loading::from_ready(ready, std::chrono::steady_clock::now(), kBound);
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(20)));

    const auto presence = [](std::uint64_t user, std::uint64_t version) {
        pg::event::PresenceUpdate p;
        p.user_id = Snowflake(user);
        p.version = version;
        return Event::of<Kind::PresenceUpdate>(p);
    };
    std::vector<Event> kept;
    for (std::uint64_t i = 1; i <= 20'000; ++i) {
        Event event = i % 4 == 0 ? presence(600 + i, i) : typing(i);
        auto guild = snapshot_of(20).guild;
        guild.name = "v" + std::to_string(i);
        if (i % 4 == 1) event = Event::of<Kind::GuildUpdate>(guild);
        if (i % 5000 == 0) event = presence(500, i);  // the friend's: kept
        if (i % 7000 == 0) event = Event::of<Kind::StatusSettingUpdate>(StatusSetting::Idle);
        const bool restorable = i % 5000 != 0 && i % 7000 != 0;
        if (!restorable) kept.push_back(event);
        ASSERT_TRUE(loading.add(std::move(event), 200)) << i;
        ASSERT_LE(loading.events.size(), kBound.count) << i;
        ASSERT_LE(loading.held_bytes, kBound.bytes) << i;
    }
    EXPECT_TRUE(loading.reread_guilds);
    EXPECT_EQ(loading.events, kept);

    // What must be kept cannot pass the bound: the loading gives up.
    bool refused = false;
    for (std::size_t i = 0; i < kBound.count && !refused; ++i)
        refused = !loading.add(Event::of<Kind::StatusSettingUpdate>(StatusSetting::Online), 1);
    EXPECT_TRUE(refused);

    // Within the bound nothing is dropped and no read is asked for.
    auto calm = Loading::from_ready(ready, std::chrono::steady_clock::now(), kBound);
    for (std::uint64_t i = 1; i <= kBound.count; ++i) ASSERT_TRUE(calm.add(typing(i), 256));
    EXPECT_FALSE(calm.reread_guilds);
    EXPECT_EQ(calm.events.size(), kBound.count);
}

// What a read of the guilds brings back of a dropped event: the guild it names, every guild
// when it names none, nothing to bring (typing), or no read at all (it is held).
TEST(Restoring, NamesTheGuildEveryGuildOrNone) {
    using client_core::gateway::Restoring;
    using Scope = Restoring::Scope;
    const Snowflake me(1), friend_id(500), stranger(900), guild(20);
    const auto presence = [](Snowflake user) {
        pg::event::PresenceUpdate p;
        p.user_id = user;
        return Event::of<Kind::PresenceUpdate>(p);
    };
    protocol::model::Role role;
    role.guild_id = guild;
    protocol::model::Message message;
    message.channel_id = Snowflake(3);
    const auto voice_state = [&](Snowflake user) {
        protocol::model::VoiceState state;
        state.guild_id = guild;
        state.user_id = user;
        return Event::of<Kind::VoiceStateUpdate>(state);
    };
    const std::pair<Event, Restoring> cases[] = {
        {Event::of<Kind::GuildMemberRemove>({guild, me}), {Scope::Never}},
        {Event::of<Kind::GuildMemberRemove>({guild, stranger}), {Scope::Guild, guild}},
        {voice_state(me), {Scope::Never}},
        {voice_state(stranger), {Scope::Guild, guild}},
        {Event::of<Kind::GuildRoleUpdate>(role), {Scope::Guild, guild}},
        {Event::of<Kind::ChannelDelete>({Snowflake(3), guild}), {Scope::Guild, guild}},
        {presence(friend_id), {Scope::Never}},
        {presence(stranger), {Scope::Every}},
        {typing(3), {Scope::Nothing}},
        {Event::of<Kind::MessageCreate>(message), {Scope::Never}},
        {Event::unknown("somethingNew"), {Scope::Every}},
    };
    for (const auto& [event, expected] : cases)
        EXPECT_EQ(client_core::gateway::restoring_of(event, {friend_id}, me), expected)
            << pg::event::debug_string(event);
}

// Only the failures that say the user is not in the guild mean that it is gone.
TEST(GuildGone, IsANotFoundOrARefusalOnly) {
    using protocol::ApiError;
    const std::pair<ClientError, bool> cases[] = {
        {ApiError(ApiError::NotFound{}), true},
        {ApiError(ApiError::Forbidden{}), true},
        {ApiError::from_status(404), true},
        {ApiError::from_status(503), false},
        {ApiError(ApiError::Internal{}), false},
        {ClientError(ClientError::Timeout{}), false},
        {ClientError(ClientError::Network{"reset"}), false},
    };
    for (const auto& [error, gone] : cases)
        EXPECT_EQ(client_core::gateway::guild_gone(error), gone) << to_string(error);
}

// A failed read waits the backoff, or the wait a rate limit asks for, within the ceiling.
TEST(GuildReadPause, TakesTheLongerOfTheBackoffAndTheRateLimitWithinTheCeiling) {
    using protocol::ApiError;
    struct Row {
        ClientError error;
        Duration backoff;
        Duration pause;
    };
    const Row rows[] = {
        {ApiError::from_status(503), 2s, 2s},
        {ApiError(ApiError::RateLimited{5'000}), 2s, 5s},
        {ApiError(ApiError::RateLimited{500}), 2s, 2s},
        {ApiError(ApiError::RateLimited{3'600'000}), 2s, 30s},
        {ApiError(ApiError::RateLimited{std::numeric_limits<std::uint64_t>::max()}), 2s, 30s},
        {ClientError(ClientError::Timeout{}), 7s, 7s},
    };
    for (const auto& row : rows)
        EXPECT_EQ(client_core::gateway::guild_read_pause(row.error, row.backoff, 30s), row.pause)
            << to_string(row.error);
}

// Past the bound, a friend added while the guilds loaded keeps their presences, as the friends
// of the ready do; the guilds a dropped event touched are read again unless a newer snapshot
// came since, and a presence of a stranger marks every guild that is in.
TEST(Loading, ReadsAgainOnlyWhatTheDroppedEventsTouched) {
    using client_core::gateway::Loading;
    pg::Ready ready;
    ready.session_id = "s";
    ready.user.id = Snowflake(1);
    for (const auto id : {10, 20, 30}) ready.guilds.push_back(snapshot_of(id).guild);
    auto loading = Loading::from_ready(ready, std::chrono::steady_clock::now(), {8, 1 << 20});
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(20)));
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(30)));

    protocol::model::Relationship added;
    added.user.id = Snowflake(700);
    added.kind = protocol::model::RelationshipKind::Friend;
    ASSERT_TRUE(loading.add(Event::of<Kind::RelationshipAdd>(added)));
    pg::event::PresenceUpdate presence;
    presence.user_id = Snowflake(700);
    const Event friends_presence = Event::of<Kind::PresenceUpdate>(presence);
    for (std::uint64_t i = 1; i <= 20; ++i) {
        auto guild = snapshot_of(20).guild;
        guild.name = "v" + std::to_string(i);
        ASSERT_TRUE(loading.add(Event::of<Kind::GuildUpdate>(guild), 10));
    }
    ASSERT_TRUE(loading.add(friends_presence, 10));
    EXPECT_TRUE(loading.reread_guilds);
    EXPECT_EQ(loading.events,
              (std::vector<Event>{Event::of<Kind::RelationshipAdd>(added), friends_presence}));
    EXPECT_EQ(loading.stale, (std::set<Snowflake>{Snowflake(20)}));
    EXPECT_EQ(loading.to_read(), (std::vector<Snowflake>{Snowflake(10), Snowflake(20)}));

    // A newer snapshot of 20 takes it out; a stranger's presence names no guild.
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(20)));
    EXPECT_TRUE(loading.stale.empty());
    pg::event::PresenceUpdate strangers;
    strangers.user_id = Snowflake(900);
    loading.add(Event::of<Kind::PresenceUpdate>(strangers));
    EXPECT_EQ(loading.stale, (std::set<Snowflake>{Snowflake(20), Snowflake(30)}));
    EXPECT_EQ(loading.to_read(),
              (std::vector<Snowflake>{Snowflake(10), Snowflake(20), Snowflake(30)}));
}

// The own removal from a guild is held to be handed over after the ready, unless a snapshot of
// that guild comes after it: the user is a member again.
TEST(Loading, HoldsTheOwnRemovalUntilASnapshotSaysTheUserIsBack) {
    using client_core::gateway::Loading;
    pg::Ready ready;
    ready.session_id = "s";
    ready.user.id = Snowflake(1);
    for (const auto id : {10, 20}) ready.guilds.push_back(snapshot_of(id).guild);
    auto loading = Loading::from_ready(ready, std::chrono::steady_clock::now(), {4, 1 << 20});
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(10)));
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(20)));
    const Event left_10 = Event::of<Kind::GuildMemberRemove>({Snowflake(10), Snowflake(1)});
    const Event left_20 = Event::of<Kind::GuildMemberRemove>({Snowflake(20), Snowflake(1)});
    ASSERT_TRUE(loading.add(left_10, 10));
    ASSERT_TRUE(loading.add(left_20, 10));
    for (std::uint64_t i = 1; i <= 10; ++i) ASSERT_TRUE(loading.add(typing(i), 10));
    EXPECT_TRUE(loading.reread_guilds);
    EXPECT_EQ(loading.events, (std::vector<Event>{left_10, left_20}));
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(10)));
    EXPECT_EQ(loading.events, std::vector<Event>{left_20});
    EXPECT_EQ(loading.held_bytes, 10u);
}

// Once the guild reads began, a read may be older than any event that comes: every event is held,
// a guild's snapshot among them, and past the bound the loading gives up.
TEST(Loading, HoldsEveryEventOnceTheReadsBegan) {
    using client_core::gateway::Loading;
    pg::Ready ready;
    ready.session_id = "s";
    ready.user.id = Snowflake(1);
    ready.guilds.push_back(snapshot_of(10).guild);
    auto loading = Loading::from_ready(ready, std::chrono::steady_clock::now(), {3, 1 << 20});
    loading.add(Event::of<Kind::GuildCreate>(snapshot_of(10)));
    loading.reading = true;
    auto renamed = snapshot_of(10).guild;
    renamed.name = "renamed";
    const std::vector<Event> held{Event::of<Kind::GuildUpdate>(renamed),
                                  Event::of<Kind::GuildCreate>(snapshot_of(11)), typing(1)};
    for (const auto& event : held) ASSERT_TRUE(loading.add(event));
    EXPECT_EQ(loading.events, held);
    EXPECT_EQ(loading.snapshots.size(), 1u);
    EXPECT_FALSE(loading.reread_guilds);
    EXPECT_FALSE(loading.add(typing(2)));
}

// A server's reconnect requests: the first few of a burst at once, then the failures' backoff,
// counting every request of the burst; a quiet window forgives.
TEST(ReconnectRequests, HonoursAFewAtOnceThenWaitsAsAFailingServerWould) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point t0{};
    struct Row {
        Clock::duration at;  // since t0
        double u;
        Duration wait;
    };
    // Backoff 500 ms .. 30 s, as the client's defaults.
    const Row rows[] = {
        {0ms, 0.0, 0ms},
        {450ms, 0.0, 0ms},
        {900ms, 0.0, 0ms},
        {1350ms, 0.0, 2s},          // the fourth: attempt 3, 4 s, its lower half
        {3800ms, 0.999, 8s - 4ms},  // attempt 4: 8 s, just under its top
        {12s, 0.0, 8s},             // attempt 5: 16 s
        {21s, 0.0, 15s},            // then the ceiling
        {37s, 0.0, 15s},
        {37s + 60s, 0.0, 0ms},  // a whole window without a request: at once again
        {37s + 61s, 0.0, 0ms},
    };
    ReconnectRequests requests(500ms, 30s);
    for (const auto& row : rows) {
        const auto wait = requests.wait_for(t0 + row.at, row.u);
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::milliseconds>(wait),
                  std::chrono::duration_cast<std::chrono::milliseconds>(row.wait))
            << std::chrono::duration_cast<std::chrono::milliseconds>(row.at).count() << " ms";
    }
}

// A server that asks again right after each resume (0.45 s later): a handful of connections a
// minute, whatever the random draws, for as long as it keeps asking.
TEST(ReconnectRequests, KeepAServerThatAlwaysAsksToAHandfulOfConnectionsAMinute) {
    using Clock = std::chrono::steady_clock;
    for (const double u : {0.0, 0.5, 0.999}) {
        ReconnectRequests requests(500ms, 30s);
        std::vector<int> per_minute(10, 0);
        Clock::time_point now{};
        const Clock::time_point end = now + std::chrono::minutes(10);
        while (now < end) {
            ++per_minute[static_cast<std::size_t>(
                std::chrono::duration_cast<std::chrono::minutes>(now.time_since_epoch()).count())];
            now += 450ms;  // connected and resumed: the server asks again
            now += requests.wait_for(now, u);
        }
        EXPECT_LE(per_minute[0], 9) << "u " << u;
        for (std::size_t minute = 1; minute < per_minute.size(); ++minute)
            EXPECT_LE(per_minute[minute], 4) << "u " << u << ", minute " << minute;
    }
}

}  // namespace
