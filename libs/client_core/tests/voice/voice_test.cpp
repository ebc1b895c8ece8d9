// Voice control through the real core: joins, leaves and their events, dropped rooms and the
// rejoin window, follow-ups of the own voice state, the own flags and watched streams on the
// server, mute and deafen, settings and the engine's lifecycle; against the fake chat server,
// the in-process fake media server and a virtual audio engine.
#include <gtest/gtest.h>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <vector>

#include "client_core/audio_devices.hpp"
#include "client_core/dispatch.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/log_capture.hpp"
#include "client_core/voice_calls.hpp"
#include "media_engine/audio/audio_engine.hpp"
#include "media_engine/livekit/room.hpp"
#include "media_engine/voice.hpp"
#include "voice_fixture.hpp"

namespace client_core::voice_test {
namespace {

namespace me = media_engine;
using client_core::testing::LogCapture;
using protocol::model::VoiceState;
using Strings = std::vector<std::string>;

// --- Pure rules.

TEST(VoiceRules, ProcessingFollowsTheGateAndAForcedPushToTalk) {
    using G = GateSetting;
    using M = me::audio::GateMode;
    // A gate as the user set it, whether the server forces push-to-talk, and the gate the engine
    // should get.
    struct Case {
        G gate;
        bool forced;
        M want;
    };
    const Case cases[] = {
        {{G::Auto{}}, false, {M::Auto{}}},
        {{G::Manual{-40}}, false, {M::Manual{-40}}},
        {{G::PushToTalk{500}}, false, {M::PushToTalk{500}}},
        {{G::Auto{}}, true, {M::PushToTalk{200}}},
        {{G::Manual{-40}}, true, {M::PushToTalk{200}}},
        {{G::PushToTalk{500}}, true, {M::PushToTalk{500}}},
    };
    // Forcing replaces Auto and Manual with push-to-talk at 200, while a user who already chose
    // push-to-talk keeps the own 500.
    for (const auto& c : cases) {
        AudioSettings s;
        s.gate = c.gate;
        // Both values are set by hand to show that they are carried over, while the automatic gain
        // is left at its default and comes out on.
        s.echo_cancellation = false;
        s.noise_suppression = NoiseSuppressionLevel::Strong;
        const auto p = voice::processing_for(s, c.forced);
        EXPECT_EQ(p.gate, c.want);
        EXPECT_FALSE(p.echo_cancellation);
        EXPECT_TRUE(p.auto_gain);
        // The engine takes a number for the suppression level, and Strong becomes 3.
        EXPECT_EQ(p.noise_suppression, 3);
    }
}

TEST(VoiceRules, DisconnectReasonsThatEndVoice) {
    for (const char* reason : {"ClientInitiated", "DuplicateIdentity", "ParticipantRemoved",
                               "RoomDeleted", "RoomClosed", "UserUnavailable", "UserRejected"})
        EXPECT_TRUE(voice::leaves_on_disconnect(reason)) << reason;
    // These leave voice to the rejoin loop. A reason the client does not know belongs here too, so
    // it leads to another try and not to the end of the call.
    for (const char* reason : {"ServerShutdown", "SignalClose", "ConnectionTimeout", "MediaFailure",
                               "JoinFailure", "UnknownReason", ""})
        EXPECT_FALSE(voice::leaves_on_disconnect(reason)) << reason;
}

// Makes an API error from its code alone. The HTTP status is the code without its last two digits:
// 40804 gives 408. The doubled braces are single ones in the JSON.
ClientError api(std::uint32_t code) {
    return ClientError(
        protocol::ApiError::from_reply(static_cast<std::uint16_t>(code / 100),
                                       fmt::format(R"({{"code":{},"message":"x"}})", code)));
}

// A final error ends the rejoin loop at once, any other is tried again while the window is open.
// Among the 4xx codes here, 408xx and 42900 are passing troubles, and their neighbours 40700 and
// 40900 are final. That pins the edges of the 408 range. A 502 with an HTML body has no code of
// ours to read and is still retried.
TEST(VoiceRules, WhichRejoinErrorsAreFinal) {
    struct Case {
        ClientError error;
        bool final;
    };
    const Case cases[] = {
        {ClientError(ClientError::SignedOut{}), true},
        {api(40000), true},
        {api(40100), true},
        {api(40300), true},
        {api(40400), true},
        {api(42900), false},
        {api(50000), false},
        {api(50300), false},
        {api(59999), false},
        {api(40800), false},
        {api(40804), false},
        {api(40899), false},
        {api(40700), true},
        {api(40900), true},
        {ClientError(protocol::ApiError::from_reply(502, "<html>")), false},
        {ClientError::network("reset"), false},
        {ClientError(ClientError::Timeout{}), false},
        {ClientError::voice("room"), false},
        {ClientError::audio("device"), false},
        {ClientError::protocol("bad"), false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(voice::rejoin_error_is_final(c.error), c.final) << to_string(c.error);
}

// 33 ids go into a list of 32, so the first falls out and 2 becomes the oldest. A join without an
// id clears the current one but adds nothing to the list and removes nothing from it.
TEST(VoiceHolderTest, OwnConnectionIdsKeepTheLatest32) {
    VoiceHolder v;
    v.joined_as(std::nullopt);
    EXPECT_TRUE(v.recent_connection_ids.empty());
    for (std::uint64_t i = 1; i <= 33; ++i) v.joined_as(id(i));
    EXPECT_EQ(v.recent_connection_ids.size(), 32u);
    EXPECT_EQ(v.recent_connection_ids.front(), id(2));
    EXPECT_EQ(v.connection_id, id(33));
    v.joined_as(std::nullopt);
    EXPECT_EQ(v.connection_id, std::nullopt);
    EXPECT_EQ(v.recent_connection_ids.size(), 32u);
}

// Each waiter notes its turn, then holds the permit across a step of the loop, as an
// operation does across its awaits.
asio::awaitable<void> take_turn(AsyncLock& lock, std::vector<int>& order, int me) {
    // The guard lives until the coroutine ends, so the permit is still held while the post below
    // is under way. Two turns can't overlap.
    auto guard = co_await lock.lock();
    order.push_back(me);
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
}

TEST(VoiceHolderTest, TheOperationLockServesItsWaitersInTheOrderTheyCame) {
    AsyncLock lock;
    asio::io_context io;
    std::vector<int> order;
    // The test itself holds the permit first, so that the four coroutines have to queue.
    ASSERT_TRUE(lock.try_lock());
    for (int i = 0; i < 4; ++i) asio::co_spawn(io, take_turn(lock, order, i), asio::detached);
    io.poll();  // all four wait
    ASSERT_TRUE(order.empty());
    // The four were suspended by poll(), and none resumes before run() below. What try_lock() sees
    // in between is thus the permit on its way to the first waiter.
    lock.unlock();
    // The permit went to the first waiter: nobody coming later takes it meanwhile.
    const bool overtaken = lock.try_lock();
    if (overtaken) lock.unlock();
    EXPECT_FALSE(overtaken);
    // A fifth comes after the release and before the loop runs. It has to line up behind the four,
    // hence the 4 at the end of the order.
    asio::co_spawn(io, take_turn(lock, order, 4), asio::detached);
    io.run();
    EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3, 4}));
    // The last guard gave the permit back, so the lock is free again.
    EXPECT_TRUE(lock.try_lock());
}

// A waiter whose loop goes away while it waits, or after the permit was handed to it but before
// it resumed, leaves the permit to the next one.
TEST(VoiceHolderTest, AWaiterThatGoesAwayPassesThePermitOn) {
    // Both rounds queue waiter 0 on a loop that is destroyed and waiter 1 on one that lives on.
    // They differ in when the permit is released: after the loop has gone, or just before.
    for (const bool handed : {false, true}) {
        SCOPED_TRACE(handed ? "handed the permit" : "still waiting");
        AsyncLock lock;
        asio::io_context next_io;
        std::vector<int> order;
        ASSERT_TRUE(lock.try_lock());
        {
            // Its end destroys the suspended coroutine of waiter 0. The lock is declared outside
            // and is still there when that happens.
            asio::io_context gone_io;
            asio::co_spawn(gone_io, take_turn(lock, order, 0), asio::detached);
            // Polled before the second waiter is spawned, so that 0 is certain to be ahead of 1 in
            // the queue.
            gone_io.poll();
            asio::co_spawn(next_io, take_turn(lock, order, 1), asio::detached);
            next_io.poll();
            // Waiter 0 now owns the permit but can't resume, because its loop is not run again.
            // The destruction just below has to pass the permit on.
            if (handed) lock.unlock();
        }
        if (!handed) lock.unlock();
        next_io.run();
        // Waiter 0 did not get its turn, and the permit was not lost with it: 1 ran, and the lock
        // is free afterwards.
        EXPECT_EQ(order, std::vector<int>{1});
        EXPECT_TRUE(lock.try_lock());
    }
}

// --- Join and leave.

void run_leave(VoiceCore& core) {
    core.run(client_core::calls::leave_voice(*core.client));
}

// Deafened counts as muted toward others: with only self_deaf stored, the request and the event
// say muted as well.
TEST(VoiceJoin, SendsTheOwnFlagsAndConnects) {
    struct Case {
        bool mute, deaf;
        std::string body;
        std::string connected;
    };
    const Case cases[] = {
        {false, false, R"({"selfMute":false,"selfDeaf":false})", "voice connected 300"},
        {true, false, R"({"selfMute":true,"selfDeaf":false})", "voice connected 300 muted"},
        {false, true, R"({"selfMute":true,"selfDeaf":true})", "voice connected 300 muted deaf"},
    };
    for (const auto& c : cases) {
        Preferences prefs;
        prefs.self_mute = c.mute;
        prefs.self_deaf = c.deaf;
        // A core for each case, because the preferences are put into the storage before the client
        // is made from it.
        VoiceCore core(prefs);
        ASSERT_TRUE(core.join(300));
        EXPECT_EQ(core.bodies("POST", "/v1/channels/300/voice/join"), Strings{c.body});
        // The connecting line carries the same flags as the connected one. What follows "voice
        // connected 300", such as " muted", is appended to it.
        const std::string connecting =
            "voice connecting 300" + c.connected.substr(std::string("voice connected 300").size());
        EXPECT_EQ(core.events(), (Strings{connecting, c.connected}));
        const auto v = core.state();
        EXPECT_EQ(v.connection_id, id(77));
        EXPECT_EQ(v.guild_id, id(100));
        EXPECT_TRUE(v.session);
        EXPECT_TRUE(core.engine_runs());
        // The published microphone starts muted with the user.
        const auto published = core.media->published();
        ASSERT_EQ(published.size(), 1u);
        // The stored mute is not enough to compare with: a deafened user's microphone has to start
        // muted too.
        EXPECT_EQ(published[0].audio.muted, c.mute || c.deaf);
    }
}

// A second join of the same channel succeeds without a request or an event. Another channel is
// joined over the first without a "voice idle" in between, so a watcher of the events sees one
// change and not an end of voice.
TEST(VoiceJoin, TheConnectedChannelIsANoOpButAnotherOneIsJoinedAfresh) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    ASSERT_TRUE(core.join(300));
    EXPECT_EQ(core.joins(), 1u);
    EXPECT_TRUE(core.events().empty());

    ASSERT_TRUE(core.join(301));
    EXPECT_EQ(core.joins(), 2u);
    EXPECT_EQ(core.events(), (Strings{"voice connecting 301", "voice connected 301"}));
}

TEST(VoiceJoin, ARoomNameNamesTheGuildAndAForcedPushToTalkIsKeptWhileJoined) {
    VoiceCore core;
    // Replaces the fixture's answer. The room names guild 12, while the store has channel 300 in
    // guild 100, and the name from the reply wins.
    core.server.on("POST", "/v1/channels/*", Reply::json(200, join_reply(78, true, "v_12_34")));
    ASSERT_TRUE(core.join(300));
    auto v = core.state();
    EXPECT_EQ(v.guild_id, id(12));
    EXPECT_TRUE(v.forced_push_to_talk);
    run_leave(core);
    // The grant belongs to the join. If it stayed, the user's own gate would be overridden outside
    // the room.
    EXPECT_FALSE(core.state().forced_push_to_talk);
}

// The three cases stop the join at different points: the server's refusal, a 200 reply that lacks
// the needed fields, and the room itself. In all of them the caller gets the error, and the events
// show just the attempt and the return to idle.
TEST(VoiceJoin, FailuresLeaveTheClientIdleWithTheEngineReleased) {
    struct Case {
        const char* name;
        std::function<void(VoiceCore&)> arrange;
        std::uint32_t code;
    };
    const Case cases[] = {
        {"server refusal",
         [](VoiceCore& c) {
             c.server.on("POST", "/v1/channels/*",
                         Reply::json(403, R"({"code":40300,"message":"missing permissions"})"));
         },
         40300},
        {"unreadable reply",
         [](VoiceCore& c) { c.server.on("POST", "/v1/channels/*", Reply::json(200, "{}")); },
         10005},
        {"refused room token", [](VoiceCore& c) { c.media->refuse_token("room-token"); }, 10007},
    };
    for (const auto& c : cases) {
        VoiceCore core;
        c.arrange(core);
        auto joined = core.join(300);
        ASSERT_FALSE(joined) << c.name;
        EXPECT_EQ(joined.error().code(), c.code) << c.name;
        // No separate error event is sent for a failed join, because the call already returned the
        // error.
        EXPECT_EQ(core.events(), (Strings{"voice connecting 300", "voice idle"})) << c.name;
        EXPECT_FALSE(core.state().has_channel()) << c.name;
        EXPECT_FALSE(core.engine_runs()) << c.name;
    }
}

// The join's grant forces push-to-talk: the engine's gate switches before the room connection
// starts, and back when the join fails, whether the room refused it or the client session
// ended or was replaced while the room was joined (then the room is left again).
TEST(VoiceJoin, AForcedPushToTalkHoldsDuringTheJoinAndIsUndoneWhenItFails) {
    using Gate = me::audio::GateMode;
    struct Case {
        const char* name;
        std::function<void(VoiceCore&)> during_connect;
        bool refused;
        bool room_left;
        std::uint32_t code;
    };
    // The end is spawned and not run through run(), so that the callback waits on no future. It
    // returns once the session is gone from the core, which puts the loss between the start of the
    // connection and its success.
    const auto end_session = [](VoiceCore& c) {
        asio::co_spawn(c.inner->runtime->executor(), session::end(*c.inner, {}), asio::detached);
        ASSERT_TRUE(eventually([&] { return !c.inner->sessions.rest(); }));
    };
    // A code of 0 means that the SignedOut error is expected. The room is left in the cases where
    // the connection itself succeeded and only the session had changed. A refused room was not
    // entered, so nothing is closed.
    const Case cases[] = {
        {"room refused", {}, true, false, 10007},
        {"signed out meanwhile", end_session, false, true, 0},
        {"signed in again meanwhile", [](VoiceCore& c) { c.sign_in(); }, false, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VoiceCore core;
        // The microphone test keeps the engine running after the join failed.
        ASSERT_TRUE(core.run(client_core::calls::set_mic_test(*core.client, true)));
        core.server.on("POST", "/v1/channels/*", Reply::json(200, join_reply(78, true)));
        if (c.refused) core.media->refuse_token("room-token");
        // Reads the gate from the engine itself and not from the settings. It needs a running
        // engine, which the microphone test above provides.
        const auto gate = [&core] {
            std::lock_guard lock(core.inner->voice.engine_mutex);
            return core.inner->voice.engine->settings().processing.gate;
        };
        std::optional<Gate> gate_at_connect;
        // The gate is read before the session is touched, so that it shows the state at the start
        // of the connection and not a later undoing.
        core.media->on_connect = [&] {
            gate_at_connect = gate();
            if (c.during_connect) c.during_connect(core);
        };
        auto joined = core.join(300);
        ASSERT_FALSE(joined);
        if (c.code)
            EXPECT_EQ(joined.error().code(), c.code);
        else
            EXPECT_TRUE(joined.error().is<ClientError::SignedOut>()) << to_string(joined.error());
        EXPECT_EQ(gate_at_connect, (Gate{Gate::PushToTalk{200}}));
        // Back to the user's own gate. The engine went on running, so the join has to undo the
        // change itself, and no restart does it.
        EXPECT_EQ(gate(), (Gate{Gate::Auto{}}));
        const auto v = core.state();
        EXPECT_FALSE(v.forced_push_to_talk);
        EXPECT_FALSE(v.session);
        EXPECT_FALSE(v.has_channel());
        EXPECT_EQ(core.media->closed(), c.room_left);
        // The callback refers to locals of this round, which go before the core does, while the
        // core's destructor still leaves voice.
        core.media->on_connect = nullptr;
    }
}

TEST(VoiceJoin, WithoutASessionNothingHappens) {
    VoiceCore core;
    core.run(session::end(*core.inner, {}));
    // Takes away the events of the session's end, so that the check below sees the join alone.
    core.events();
    auto joined = core.join(300);
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is<ClientError::NotSignedIn>());
    // The refusal comes before the connecting event and before any request.
    EXPECT_TRUE(core.events().empty());
    EXPECT_EQ(core.joins(), 0u);
}

TEST(VoiceLeave, TearsDownInOrderAndReleasesTheEngine) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    // Puts two watched streams, a speaker and a streamer straight into the state, without real
    // streams behind them. The null streams show that the teardown needs the user ids alone.
    core.inner->voice.write([](VoiceHolder& v) {
        v.watched.emplace(id(7), nullptr);
        v.watched.emplace(id(8), nullptr);
        v.speaking.insert(id(7));
        v.streaming.insert(id(8));
    });
    // Starts capturing after the join, so the lines are those of the leave.
    LogCapture log("client_core::voice");
    run_leave(core);
    auto events = core.events();
    ASSERT_EQ(events.size(), 5u);
    // The two watched users may come in either order, so just these two are sorted. The order of
    // the kinds is still checked: watching, speaking, stream, then idle as the last word.
    std::sort(events.begin(), events.begin() + 2);
    EXPECT_EQ(events, (Strings{"watching 7 false", "watching 8 false", "speaking 7 false",
                               "stream 8 false", "voice idle"}));
    EXPECT_TRUE(core.media->closed());
    EXPECT_FALSE(core.engine_runs());
    const auto lines = log.lines();
    EXPECT_NE(std::ranges::find(lines, "info voice: left"), lines.end());
    EXPECT_NE(std::ranges::find(lines, "info audio engine stopped"), lines.end());
    // The channel is remembered after leaving, although the client is no longer in one.
    EXPECT_EQ(core.state().last_channel_id, id(300));
    // No request goes to the server for a leave.
    EXPECT_TRUE(core.server.requests("PATCH", "/v1/guilds/*").empty());
}

TEST(VoiceLeave, WhileIdleEmitsNothingAndStillStopsAnUnneededEngine) {
    VoiceCore core;
    // Started directly, with neither a room nor a microphone test that needs it. The leave is then
    // what finds the engine unneeded.
    ASSERT_TRUE(voice::ensure_engine(*core.inner));
    run_leave(core);
    EXPECT_TRUE(core.events().empty());
    EXPECT_FALSE(core.engine_runs());
}

// When the last handle goes voice is abandoned: at once, without events, the engine stopped. On
// a thread of the runtime the room is still left (on the blocking pool); elsewhere the session
// is only dropped and the room stays open.
TEST(VoiceLeave, AbandoningALiveSessionEndsVoiceAtOnce) {
    for (const bool on_runtime : {false, true}) {
        SCOPED_TRACE(on_runtime ? "on a thread of the runtime" : "on another thread");
        VoiceCore core;
        ASSERT_TRUE(core.join(300));
        core.events();
        const auto before = core.state();
        if (on_runtime) {
            // The promise is set after abandon() has returned, so the state read below is the one
            // it left and not one still changing.
            std::promise<void> done;
            asio::post(core.inner->runtime->executor(), [&] {
                voice::abandon(*core.inner);
                done.set_value();
            });
            done.get_future().get();
        } else {
            voice::abandon(*core.inner);
        }
        const auto v = core.state();
        EXPECT_EQ(v.state, VoiceConnection::Idle);
        EXPECT_FALSE(v.has_channel());
        EXPECT_FALSE(v.session);
        // Both counters move on, so that work begun under the old numbers can tell it is out of
        // date. A drop or a media event stamped with an earlier join generation is ignored.
        EXPECT_GT(v.join_generation, before.join_generation);
        EXPECT_GT(v.epoch, before.epoch);
        EXPECT_EQ(v.last_channel_id, id(300));
        EXPECT_FALSE(core.engine_runs());
        EXPECT_TRUE(core.events().empty());
        if (on_runtime) {
            // Polled, because the room is left on another thread after the call has returned.
            EXPECT_TRUE(eventually([&] { return core.media->closed(); }));
        } else {
            // Nothing was left to run: the session went with the call.
            EXPECT_FALSE(core.media->closed());
        }
    }
}

// --- Dropped rooms and the rejoin.

struct RejoinCase {
    const char* name;
    const char* reason;
    std::vector<Reply> replies;  // the joins after the drop, the last one standing
    // Join requests after the drop, without the first successful join. The range allows for the
    // random part of the waits.
    std::size_t min_attempts, max_attempts;
    Strings events;  // after the drop
    // Whether the log says that the rejoin window closed. That line also comes when a final error
    // ends the loop early, so it does not mean that the time ran out.
    bool window_closed;
};

// Each case drops the room with a reason and lets the server answer the rejoins. The outcome is
// read from the events, the number of requests, the log and the driven clock. Reasons that end
// voice make no request at all.
TEST(VoiceRejoin, DecisionsAndFinalErrors) {
    const auto err = [](int status, std::uint32_t code) {
        return Reply::json(status, fmt::format(R"({{"code":{},"message":"x"}})", code));
    };
    const Reply ok = Reply::json(200, join_reply(90));
    const std::vector<RejoinCase> cases = {
        {"rejoins at once",
         "ServerShutdown",
         {ok},
         1,
         1,
         {"voice reconnecting 300", "voice connected 300"},
         false},
        {"another device",
         "DuplicateIdentity",
         {ok},
         0,
         0,
         {"voice idle", "notice otherDevice"},
         false},
        {"removed", "ParticipantRemoved", {ok}, 0, 0, {"voice idle"}, false},
        {"forbidden is final",
         "SignalClose",
         {err(403, 40300)},
         1,
         1,
         {"voice reconnecting 300", "voice idle"},
         true},
        {"40700 is final",
         "SignalClose",
         {err(407, 40700)},
         1,
         1,
         {"voice reconnecting 300", "voice idle"},
         true},
        {"rate limits are retried",
         "MediaFailure",
         {err(429, 42900), err(429, 42900), ok},
         3,
         3,
         {"voice reconnecting 300", "voice connected 300"},
         false},
        {"50300 until the window closes",
         "MediaFailure",
         {Reply::text(503, "down")},
         5,
         40,
         {"voice reconnecting 300", "voice idle"},
         true},
        {"40804 until the window closes",
         "ConnectionTimeout",
         {err(408, 40804)},
         5,
         40,
         {"voice reconnecting 300", "voice idle"},
         true},
        {"network errors until the window closes",
         "UnknownReason",
         {Reply::reset()},
         5,
         40,
         {"voice reconnecting 300", "voice idle"},
         true},
    };
    for (const auto& c : cases) {
        VoiceCore core;
        ASSERT_TRUE(core.join(300)) << c.name;
        core.events();
        // All replies but the last are given once each, and the last stands for whatever follows.
        // With 429, 429 and ok, the first two tries fail and the third connects.
        for (std::size_t i = 0; i + 1 < c.replies.size(); ++i)
            core.server.once("POST", "/v1/channels/*", c.replies[i]);
        core.server.on("POST", "/v1/channels/*", c.replies.back());
        // Opened before the drop, since the loop may be through within moments: its clock does not
        // really wait.
        LogCapture log("client_core::voice");
        core.media->end_room(c.reason);
        const auto events = core.events_until(c.events.back());
        EXPECT_EQ(events, c.events) << c.name;
        // The first join is taken off.
        const std::size_t attempts = core.joins() - 1;
        EXPECT_GE(attempts, c.min_attempts) << c.name;
        EXPECT_LE(attempts, c.max_attempts) << c.name;
        const auto lines = log.lines();
        EXPECT_EQ(std::ranges::count(lines, "info voice: rejoin window closed"),
                  c.window_closed ? 1 : 0)
            << c.name;
        // Picks the cases that run until the window closes, which are the ones with at least 5
        // attempts.
        if (c.min_attempts > 3) {
            // Every attempt began inside the window, and the waits followed the backoff.
            EXPECT_GE(core.clock.elapsed(), 120s) << c.name;
            const auto waits = core.clock.all_waits();
            // Checked before indexing, because waits[3] is read below.
            ASSERT_GE(waits.size(), 4u);
            // The first wait is at least 500 ms and under 1 s. Doubled three times, 500 ms gives
            // the 4 s that the fourth wait must reach, and no wait passes 10 s. At 10 s each, the
            // 120 s of the window take at least 12 waits.
            EXPECT_GE(waits[0], 500ms);
            EXPECT_LT(waits[0], 1s);
            EXPECT_GE(waits[3], 4s);
            for (auto w : waits) EXPECT_LE(w, 10s);
        }
        EXPECT_EQ(core.state().last_channel_id, id(300)) << c.name;
    }
}

TEST(VoiceRejoin, ADropOfAnEarlierJoinIsIgnored) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    const auto before = core.state();
    core.events();
    // Reports a drop with the generation before the current one, as a late message from a replaced
    // room would. The reason is one that would otherwise start a rejoin.
    core.run(voice::on_voice_dropped(core.inner, before.join_generation - 1, "ServerShutdown"));
    EXPECT_TRUE(core.events().empty());
    EXPECT_EQ(core.state().state, VoiceConnection::Connected);
}

TEST(VoiceRejoin, AUserJoinDuringTheWaitEndsTheLoopSilently) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    // The clock does not move by itself: the loop's first wait is held until the join ends.
    auto gate = std::make_shared<std::promise<void>>();
    // A shared future, because the clock's function is copied and each copy needs to look at the
    // same release.
    auto released = gate->get_future().share();
    VoiceClock held = core.clock.clock();
    held.sleep = [released](std::chrono::nanoseconds) -> asio::awaitable<void> {
        // Posts itself again and again and does not block, so the runtime's threads stay free for
        // the user's join.
        while (released.wait_for(0s) != std::future_status::ready)
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    };
    core.inner->voice.set_clock(held);
    // Fails the first rejoin so that the loop goes into its wait.
    core.server.once("POST", "/v1/channels/*", Reply::text(503, "down"));
    core.media->end_room("MediaFailure");
    // Two requests: the first join and the failed rejoin. From here on the loop is on its way into
    // the held wait.
    ASSERT_TRUE(eventually([&] { return core.joins() == 2; }));
    core.server.on("POST", "/v1/channels/*", Reply::json(200, join_reply(91)));
    ASSERT_TRUE(core.join(301));
    gate->set_value();
    // The loop has been let go and must find that a newer join took over. The pause gives a wrong
    // further attempt time to show in the count.
    std::this_thread::sleep_for(100ms);
    // The first join, the failed rejoin and the user's join of 301.
    EXPECT_EQ(core.joins(), 3u);
    EXPECT_EQ(core.state().channel_id, id(301));
    EXPECT_EQ(core.state().state, VoiceConnection::Connected);
}

TEST(VoiceMedia, ReconnectingAndReconnectedFollowTheMediaServer) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    // The connection is lost and comes back within the same room, unlike end_room(), which ends
    // the room and calls for a rejoin.
    core.media->drop_connection();
    EXPECT_EQ(core.events_until("voice connected 300"),
              (Strings{"voice reconnecting 300", "voice connected 300"}));
    // The start of the trouble is cleared with the recovery, so a later drop is not measured from
    // this one.
    EXPECT_FALSE(core.state().reconnecting_since);
}

// --- Media events.

MediaInput session_event(std::uint64_t generation, me::MediaEvent e) {
    // Wraps an event as the room session of the given join would deliver it. The core compares the
    // generation with the current one.
    return MediaInput{MediaInput::Session{std::move(e), generation}};
}

TEST(VoiceMedia, SessionEventsBecomeClientEvents) {
    namespace mev = me::events;
    struct Case {
        const char* name;
        std::vector<me::MediaEvent> events;
        bool stale;
        Strings want;
    };
    // Stream starts are passed on each time, while speaking is reported on a change only. A
    // participant who leaves is closed off with the missing "false" lines for what was on, and one
    // who did nothing leaves without a line. Identities that are no number, such as "bot", are
    // dropped.
    const std::vector<Case> cases = {
        {"stale generation", {mev::StreamStarted{"7"}}, true, {}},
        {"stream started twice",
         {mev::StreamStarted{"7"}, mev::StreamStarted{"7"}},
         false,
         {"stream 7 true", "stream 7 true"}},
        {"stream ended without start", {mev::StreamEnded{"7"}}, false, {"stream 7 false"}},
        {"speaking repeats once",
         {mev::Speaking{"7", true}, mev::Speaking{"7", true}, mev::Speaking{"7", false}},
         false,
         {"speaking 7 true", "speaking 7 false"}},
        {"own speaking dropped", {mev::Speaking{"1", true}}, false, {}},
        {"not a user id", {mev::Speaking{"bot", true}, mev::StreamStarted{"x1"}}, false, {}},
        {"left quietly", {mev::ParticipantLeft{"7"}}, false, {}},
        {"left while speaking and streaming",
         {mev::Speaking{"7", true}, mev::StreamStarted{"7"}, mev::ParticipantLeft{"7"}},
         false,
         {"speaking 7 true", "stream 7 true", "speaking 7 false", "stream 7 false"}},
        {"connected and joins dropped",
         {mev::Connected{"r"}, mev::ParticipantJoined{"7", "n"}},
         false,
         {}},
    };
    for (const auto& c : cases) {
        VoiceCore core;
        ASSERT_TRUE(core.join(300));
        core.events();
        // One less than the current generation makes the event come from an earlier join.
        const auto g = core.state().join_generation - (c.stale ? 1 : 0);
        // Called directly on the test's thread, so the resulting events are in the stream when the
        // call returns and no waiting is needed.
        for (const auto& e : c.events) voice::on_media(*core.inner, session_event(g, e));
        EXPECT_EQ(core.events(), c.want) << c.name;
    }
}

TEST(VoiceMedia, OwnSpeakingFollowsTheTransmitGate) {
    VoiceCore core;
    // The own speaking comes from the engine's voice activity and not from the room, whose
    // "speaking" for user 1 is dropped. It needs no joined channel, as here.
    voice::on_media(*core.inner, MediaInput{MediaInput::Engine{me::events::VoiceActivity{true}}});
    voice::on_media(*core.inner,
                    MediaInput{MediaInput::Engine{me::events::DeviceError{"gone", true}}});
    EXPECT_EQ(core.events(), (Strings{"speaking 1 true", "deviceError true gone"}));
    EXPECT_TRUE(core.inner->voice.read([](const VoiceHolder& v) { return v.transmitting; }));
}

// A device that failed and came back, and a sound server that went away and came back: the
// page reads each failure and each return, the server's apart from the devices'.
TEST(VoiceMedia, TheEnginesDeviceFailureAndRecoveryReachThePageAsJson) {
    VoiceCore core;
    // A fresh subscription, so the list starts with the events sent below.
    core.stream.emplace(core.client->subscribe());
    for (const me::MediaEvent& e : {me::MediaEvent{me::events::DeviceError{"gone", false}},
                                    me::MediaEvent{me::events::DeviceRecovered{false}},
                                    me::MediaEvent{me::events::SoundServer{false}},
                                    me::MediaEvent{me::events::SoundServer{true}},
                                    me::MediaEvent{me::events::DeviceRecovered{true}}})
        voice::on_media(*core.inner, MediaInput{MediaInput::Engine{e}});
    std::vector<std::string> seen;
    while (auto e = core.stream->try_recv()) {
        // With the number at 0 the JSON holds just the type and the data, which makes the texts
        // below comparable.
        e->seq = 0;  // the hub's numbers are not what this reads
        seen.push_back(protocol::json::to_json(*e));
    }
    // The same order as sent. Losing and regaining the sound server does not change what is said
    // about the devices.
    EXPECT_EQ(seen, (Strings{R"({"type":"deviceError","data":{"input":false,"message":"gone"}})",
                             R"({"type":"deviceRecovered","data":{"input":false}})",
                             R"({"type":"soundServer","data":{"answering":false}})",
                             R"({"type":"soundServer","data":{"answering":true}})",
                             R"({"type":"deviceRecovered","data":{"input":true}})"}));
}

// The sound server's state as the running engine tells it: each change reaches the page once,
// the snapshot keeps it for a page that starts (or signs in) meanwhile, and it goes with the
// engine, whose late news no longer counts.
TEST(VoiceMedia, TheSoundServersStateIsKeptWhileTheEngineRuns) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    ASSERT_TRUE(core.engine_runs());
    core.events();
    // The number of the running engine. News has to carry it to count.
    const std::uint64_t engine = core.inner->voice.engine_generation.load();
    auto tell = [&](std::uint64_t from, bool answering) {
        voice::on_media(*core.inner,
                        MediaInput{MediaInput::Engine{me::events::SoundServer{answering}, from}});
    };
    auto lost = [&] { return core.client->get_snapshot().sound_server_lost; };

    EXPECT_FALSE(lost());
    // The second report repeats the first and the third comes from an older engine, so one event
    // is left and the state stays lost. Had the older engine's "true" counted, the loss would have
    // been cleared.
    tell(engine, false);
    tell(engine, false);
    tell(engine - 1, true);  // an engine released before this one
    EXPECT_TRUE(lost());
    EXPECT_NE(
        protocol::json::to_json(core.client->get_snapshot()).find(R"("soundServerLost":true)"),
        std::string::npos);
    EXPECT_EQ(core.events(), Strings{"soundServer false"});
    tell(engine, true);
    EXPECT_FALSE(lost());
    EXPECT_EQ(core.events(), Strings{"soundServer true"});

    // Leaving releases the engine: nothing reaches for the server any more, and the page hears
    // it is no longer reported lost.
    tell(engine, false);
    core.run(voice::leave_voice(core.inner));
    ASSERT_FALSE(core.engine_runs());
    EXPECT_FALSE(lost());
    const auto left = core.events();
    EXPECT_EQ(std::ranges::count(left, "soundServer false"), 1);
    // The loss is taken back by the release, after the events of the leave. A page that heard
    // "false" would otherwise go on showing a failure of an engine that is gone.
    EXPECT_EQ(left.back(), "soundServer true");
    // The number is that of the engine just released, and it no longer counts.
    tell(engine, false);
    EXPECT_FALSE(lost());
    EXPECT_EQ(core.events(), Strings{});
}

TEST(VoiceMedia, AWatchedStreamThatEndsIsReportedAndSentToTheServer) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    // Marks user 7 as watched without a real stream, so that the end of the stream has something
    // to undo.
    core.inner->voice.write([](VoiceHolder& v) { v.watched.emplace(id(7), nullptr); });
    voice::on_media(*core.inner,
                    session_event(core.state().join_generation, me::events::StreamEnded{"7"}));
    EXPECT_EQ(core.events(), (Strings{"watching 7 false", "stream 7 false"}));
    // The join is the first request and the update is the second.
    ASSERT_TRUE(core.server.wait_for_requests(2, 5s));
    // The list of watched streams is sent whole and not as a change, so the end of the last one
    // sends an empty list, with the connection it belongs to.
    EXPECT_EQ(core.bodies("PATCH", "/v1/guilds/100/voice-states/@me"),
              Strings{R"({"watching":[],"away":false,"connectionId":"77"})"});
}

TEST(VoiceWatch, WatchingAndStoppingAreAnnouncedAndSent) {
    VoiceCore core;
    // Refused before the join: watching needs a room.
    auto joined = core.run(voice::watch_stream(core.inner, id(7)));
    ASSERT_FALSE(joined);
    EXPECT_TRUE(joined.error().is<ClientError::NotInVoice>());

    ASSERT_TRUE(core.join(300));
    core.events();
    core.media->add_participant("7", "Ann");
    // There has to be a participant with a screen track before it can be watched.
    core.media->publish("7", me::livekit::TrackSource::ScreenShare, me::livekit::TrackKind::Video);
    ASSERT_TRUE(core.run(voice::watch_stream(core.inner, id(7))));
    // Succeeds again but neither announces nor sends anything, as the counts and the bodies below
    // show.
    ASSERT_TRUE(core.run(voice::watch_stream(core.inner, id(7))));  // already watched
    EXPECT_TRUE(voice::stream_frames(*core.inner, id(7)));
    EXPECT_FALSE(voice::stream_frames(*core.inner, id(8)));
    voice::stop_watching(*core.inner, id(8));  // not watched: nothing
    voice::stop_watching(*core.inner, id(7));
    EXPECT_FALSE(voice::stream_frames(*core.inner, id(7)));
    // Counted and not compared as a whole, because the published stream may bring events of its
    // own in between.
    const auto events = core.events();
    EXPECT_EQ(std::ranges::count(events, "watching 7 true"), 1);
    EXPECT_EQ(std::ranges::count(events, "watching 7 false"), 1);
    // The join and two updates. The exact bodies also show that stopping the unwatched user 8 sent
    // nothing.
    ASSERT_TRUE(core.server.wait_for_requests(3, 5s));
    EXPECT_EQ(core.bodies("PATCH", "/v1/guilds/100/voice-states/@me"),
              (Strings{R"({"watching":["7"],"away":false,"connectionId":"77"})",
                       R"({"watching":[],"away":false,"connectionId":"77"})"}));

    // The own stream can't be watched. The refusal is a voice error and not NotInVoice, since the
    // client is in a room.
    auto self = core.run(voice::watch_stream(core.inner, id(1)));
    ASSERT_FALSE(self);
    EXPECT_EQ(self.error().code(), 10007u);
}

// --- Follow-ups of the own voice state.

VoiceState own_state(std::optional<std::uint64_t> channel, std::optional<std::uint64_t> moved_by,
                     std::optional<std::uint64_t> connection) {
    // The server's view of user 1 in guild 100. What is not given stays unset: no channel means
    // out of voice, and no mover means that nobody else caused the change.
    VoiceState s;
    s.guild_id = id(100);
    s.user_id = id(1);
    if (channel) s.channel_id = id(*channel);
    if (moved_by) s.moved_by = id(*moved_by);
    if (connection) s.connection_id = id(*connection);
    return s;
}

TEST(VoiceFollowUp, AModeratorsMoveIsFollowedIntoTheNewChannel) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    // Connection 77 is the one this client joined with, so the move is meant for it and not for
    // another device of the user.
    dispatch::on_voice_state(*core.inner, own_state(301, 9, 77));
    // The notice comes before the new join, so the page can say who moved the user before it shows
    // the change.
    EXPECT_EQ(core.events_until("voice connected 301"),
              (Strings{"notice moved 301 by 9", "voice connecting 301", "voice connected 301"}));
}

// Two moves that both wait behind an operation in progress are followed in the order the
// server sent them: the user ends in the later channel.
TEST(VoiceFollowUp, TwoQueuedMovesAreFollowedInTheirOrder) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    AsyncLock& lock = core.inner->voice.op_lock;
    // Held by the test, as a join or leave in progress would hold it, so that both moves have to
    // queue.
    ASSERT_TRUE(lock.try_lock());
    dispatch::on_voice_state(*core.inner, own_state(301, 9, 77));
    // The second move is sent once the first is in the queue. Without this wait the two could line
    // up in either order.
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 1; }));
    dispatch::on_voice_state(*core.inner, own_state(302, 9, 77));
    ASSERT_TRUE(eventually([&] { return lock.waiting() == 2; }));
    lock.unlock();
    // Both notices come first because they are sent when the state arrives, without the lock. The
    // joins need the lock and follow one after the other.
    EXPECT_EQ(core.events_until("voice connected 302"),
              (Strings{"notice moved 301 by 9", "notice moved 302 by 9", "voice connecting 301",
                       "voice connected 301", "voice connecting 302", "voice connected 302"}));
    EXPECT_EQ(core.state().channel_id, id(302));
    // The later move does not cancel the earlier one: 300, 301 and 302 are each requested.
    EXPECT_EQ(core.joins(), 3u);
}

TEST(VoiceFollowUp, ARemovalLeavesAndAnotherDeviceTakesOver) {
    struct Case {
        const char* name;
        VoiceState state;
        Strings want;
    };
    // Another guild and connection 99, which this client has not joined with. That is how a
    // takeover by another device is told from a move.
    VoiceState other = own_state(400, std::nullopt, 99);
    other.guild_id = id(200);
    const std::vector<Case> cases = {
        {"removed", own_state(std::nullopt, 9, 77), {"notice disconnected 100 by 9", "voice idle"}},
        {"another device", other, {"notice otherDevice", "voice idle"}},
    };
    for (const auto& c : cases) {
        VoiceCore core;
        ASSERT_TRUE(core.join(300));
        core.events();
        dispatch::on_voice_state(*core.inner, c.state);
        // The notice comes before idle here. When the room reports DuplicateIdentity instead, the
        // two come the other way round.
        EXPECT_EQ(core.events_until("voice idle"), c.want) << c.name;
        EXPECT_FALSE(core.state().session) << c.name;
    }
}

TEST(VoiceFollowUp, ADifferingServerCopyOfTheFlagsIsCorrected) {
    Preferences prefs;
    prefs.self_mute = true;
    VoiceCore core(prefs);
    ASSERT_TRUE(core.join(300));
    // The state is made with the default flags, while the preferences say muted. The client's own
    // choice wins and is sent to the server.
    dispatch::on_voice_state(*core.inner, own_state(300, std::nullopt, 77));  // shows unmuted
    ASSERT_TRUE(core.server.wait_for_requests(2, 5s));
    EXPECT_EQ(core.bodies("PATCH", "/v1/guilds/100/voice-states/@me"),
              Strings{R"({"selfMute":true,"selfDeaf":false,"connectionId":"77"})"});
}

// --- Own flags, mute and deafen.

TEST(VoiceFlags, MuteAndDeafenTruthTable) {
    struct Step {
        bool deafen, on;
        bool stored_mute, stored_deaf;  // the preferences afterwards
        bool sent_mute;                 // toward the engine, the room and the server
    };
    // The steps build on each other. Two rules run through the table: what others see as muted is
    // the stored mute or the stored deafness, and deafening does not touch the stored mute, so
    // undeafening returns to it. Unmuting clears both.
    const Step steps[] = {
        {false, true, true, false, true},     // mute
        {true, true, true, true, true},       // deafen while muted
        {true, false, true, false, true},     // undeafen: back to muted
        {true, true, true, true, true},       // deafen again
        {false, false, false, false, false},  // unmuting also ends deafen
        {true, true, false, true, true},      // deafen an unmuted user: muted toward others
        {false, true, true, true, true},      // muting while deafened keeps both
        {true, false, true, false, true},
    };
    // One core for the whole table, because each step starts from the flags the last one left.
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.events();
    std::size_t patches = 0;
    for (const auto& s : steps) {
        core.run(client_core::calls::set_mute(*core.client, s.deafen, s.on));
        const auto p = core.inner->preferences.get();
        EXPECT_EQ(p.self_mute, s.stored_mute);
        EXPECT_EQ(p.self_deaf, s.stored_deaf);
        {
            // In a block of its own, so that the engine's mutex is free again before the waits
            // below.
            std::lock_guard lock(core.inner->voice.engine_mutex);
            EXPECT_EQ(core.inner->voice.engine->handle().is_muted(), s.sent_mute);
        }
        ASSERT_TRUE(eventually([&] { return !core.media->local_mutes().empty(); }));
        EXPECT_EQ(core.media->local_mutes().back().second, s.sent_mute);
        ++patches;
        // The update is sent in the background. Waiting for the exact count makes sure the body
        // read next is that of this step.
        ASSERT_TRUE(eventually(
            [&] { return core.server.requests("PATCH", "/v1/guilds/*").size() == patches; }));
        // The mute sent is the combined one: deafening an unmuted user stores false and sends
        // true.
        EXPECT_EQ(core.server.requests("PATCH", "/v1/guilds/100/voice-states/@me").back().body,
                  fmt::format(R"({{"selfMute":{},"selfDeaf":{},"connectionId":"77"}})", s.sent_mute,
                              s.stored_deaf));
        std::string want = "voice connected 300";
        if (s.sent_mute) want += " muted";
        if (s.stored_deaf) want += " deaf";
        // One event per step, also where the muted flag itself did not change.
        EXPECT_EQ(core.events(), Strings{want});
    }
    // Saving runs in the background as well. The last step leaves the user muted and not deafened.
    EXPECT_TRUE(eventually([&] {
        auto saved = core.storage->saved_preferences();
        return saved && saved->self_mute && !saved->self_deaf;
    }));
}

TEST(VoiceFlags, OutsideVoiceOnlyTheStoreAndTheEventChange) {
    VoiceCore core;
    core.run(client_core::calls::set_mute(*core.client, false, true));
    EXPECT_EQ(core.events(), Strings{"voice idle muted"});
    EXPECT_TRUE(core.inner->preferences.get().self_mute);
    // Nothing tells when a request is not coming, so a short pause gives a wrong one time to
    // arrive.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(core.server.requests("PATCH", "/v1/guilds/*").empty());
}

TEST(VoiceFlags, WatchedUpdatesGoOutOneAtATimeAndTheLastCarriesTheFinalSet) {
    // When each update reached the server; its reply leaves 300 ms later.
    std::mutex arrivals_mutex;
    // These are declared before the core, so they outlive the fake server whose handler uses them.
    std::condition_variable arrived;
    std::vector<std::chrono::steady_clock::time_point> arrivals;
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    core.server.on("PATCH", "/v1/guilds/*", [&](const kestro::test::RecordedRequest&) {
        std::lock_guard lock(arrivals_mutex);
        arrivals.push_back(std::chrono::steady_clock::now());
        arrived.notify_all();
        Reply slow = Reply::json(200, "{}");
        slow.delay = 300ms;
        return slow;
    });
    core.inner->voice.write([](VoiceHolder& v) { v.watched.emplace(id(7), nullptr); });
    voice::push_watching(*core.inner);
    // Changes the set while the first update is still waiting for its slow reply.
    core.inner->voice.write([](VoiceHolder& v) {
        v.watched.emplace(id(8), nullptr);
        v.away = true;
    });
    voice::push_watching(*core.inner);
    {
        // The second waits for the first's reply: it cannot arrive before that reply left.
        std::unique_lock lock(arrivals_mutex);
        // Sleeping on the condition releases the mutex, which the handler needs to note the second
        // arrival.
        ASSERT_TRUE(arrived.wait_for(lock, 5s, [&] { return arrivals.size() == 2; }));
        EXPECT_GE(arrivals[1] - arrivals[0], 300ms);
    }
    const auto bodies = core.bodies("PATCH", "/v1/guilds/100/voice-states/@me");
    ASSERT_EQ(bodies.size(), 2u);
    // The watched users have no fixed order in the request, so both orders pass. What matters is
    // that the last update holds the state at the time it was sent, with both users and the away
    // flag.
    const bool final_set =
        bodies.back() == R"({"watching":["7","8"],"away":true,"connectionId":"77"})" ||
        bodies.back() == R"({"watching":["8","7"],"away":true,"connectionId":"77"})";
    EXPECT_TRUE(final_set) << bodies.back();
    std::this_thread::sleep_for(400ms);  // the last reply, before the server goes
}

TEST(VoiceFlags, NothingIsSentOutsideVoiceOrWithoutASession) {
    VoiceCore core;
    // Not in a channel, so there is no voice state to update and nothing goes out.
    voice::push_watching(*core.inner);
    voice::push_voice_flags(*core.inner, id(100), true, false);  // no session needed to skip
    core.run(session::end(*core.inner, {}));
    // The same call as before the end of the session, and now it is dropped.
    voice::push_voice_flags(*core.inner, id(100), true, false);
    // The first flags update had a session and goes out; the rest do not, not even a moment
    // later.
    ASSERT_TRUE(eventually([&] { return !core.server.requests("PATCH", "/v1/guilds/*").empty(); }));
    // The first request has arrived. The pause leaves time for one that should not come.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(core.server.requests("PATCH", "/v1/guilds/*").size(), 1u);
}

// --- Audio control.

TEST(VoiceAudio, VolumesAreCleanedStoredAndForgottenAtOne) {
    VoiceCore core;
    // Volumes are kept between 0 and 2: 3 becomes 2 and -1 becomes 0. A NaN leaves no entry at
    // all.
    core.client->set_user_volume(id(5), 3.0f);
    core.client->set_stream_volume(id(6), -1.0f);
    core.client->set_user_volume(id(7), std::numeric_limits<float>::quiet_NaN());
    // Each pair is the user's voice and then the user's stream. The one that was not set stands at
    // 1.
    EXPECT_EQ(core.client->get_user_volumes(),
              (UserVolumeMap{{id(5), {2.0f, 1.0f}}, {id(6), {1.0f, 0.0f}}}));
    // Both volumes of user 5 are now 1, which is what a user without an entry has, so the entry
    // goes.
    core.client->set_user_volume(id(5), 1.0f);
    EXPECT_EQ(core.client->get_user_volumes(), (UserVolumeMap{{id(6), {1.0f, 0.0f}}}));
    ASSERT_TRUE(eventually([&] {
        auto saved = core.storage->saved_preferences();
        return saved && saved->user_volumes == UserVolumeMap{{id(6), {1.0f, 0.0f}}};
    }));
}

// The stored volumes reach the new session at the join: for a user already in the room and for
// one whose audio comes later, each kind of audio at its own volume.
TEST(VoiceAudio, StoredVolumesAreAppliedAtTheJoin) {
    Preferences prefs;
    // User 7 has 1.5 for the microphone and 0.5 for the stream's sound, so a mix-up of the two
    // would show.
    prefs.user_volumes = {{id(7), {1.5f, 0.5f}}, {id(8), {0.25f, 1.0f}}};
    VoiceCore core(prefs);
    core.media->add_participant("7", "Ann");
    // Published before the join, so this track is already in the room when the session starts. The
    // one of user 8 comes after it.
    const auto ann_mic = core.media->publish("7", me::livekit::TrackSource::Microphone,
                                             me::livekit::TrackKind::Audio);
    ASSERT_TRUE(core.join(300));
    core.media->add_participant("8", "Bo");
    const auto bo_mic = core.media->publish("8", me::livekit::TrackSource::Microphone,
                                            me::livekit::TrackKind::Audio);
    core.media->publish("7", me::livekit::TrackSource::ScreenShare, me::livekit::TrackKind::Video);
    const auto ann_screen_audio = core.media->publish(
        "7", me::livekit::TrackSource::ScreenShareAudio, me::livekit::TrackKind::Audio);
    // The sound of a screen share is received when the stream is watched, so its volume is checked
    // after this.
    ASSERT_TRUE(core.run(voice::watch_stream(core.inner, id(7))));

    const auto room = core.state().session->room();
    // Looks up the volume that the track really has. A participant, a publication or a track that
    // is not there yet gives -1, which no expected volume equals, so the polling below goes on.
    const auto volume = [&](const std::string& identity, const std::string& sid) {
        const auto people = room->remote_participants();
        const auto person = people.find(identity);
        if (person == people.end()) return -1.0;
        const auto publications = person->second->track_publications();
        const auto publication = publications.find(sid);
        if (publication == publications.end()) return -1.0;
        auto track =
            std::dynamic_pointer_cast<me::livekit::RemoteAudioTrack>(publication->second->track());
        return track ? track->volume() : -1.0;
    };
    // Compared exactly: 1.5, 0.5 and 0.25 have an exact binary form, so turning them from float
    // into double loses nothing.
    EXPECT_TRUE(eventually([&] { return volume("7", ann_mic) == 1.5; })) << volume("7", ann_mic);
    EXPECT_TRUE(eventually([&] { return volume("7", ann_screen_audio) == 0.5; }))
        << volume("7", ann_screen_audio);
    EXPECT_TRUE(eventually([&] { return volume("8", bo_mic) == 0.25; })) << volume("8", bo_mic);
}

TEST(VoiceAudio, APushToTalkBindingOfBlanksIsNone) {
    VoiceCore core;
    core.client->set_ptt_binding(PttBinding{"   ", "x"});
    EXPECT_EQ(core.client->get_ptt_binding(), std::nullopt);
    // The blanks around the key are kept as given. A binding counts as none when its key holds
    // nothing but blanks.
    core.client->set_ptt_binding(PttBinding{" KeyV ", "V"});
    EXPECT_EQ(core.client->get_ptt_binding(), (PttBinding{" KeyV ", "V"}));
}

TEST(VoiceAudio, SettingsAreCleanedAndStoredWithOrWithoutAnEngine) {
    VoiceCore core;
    AudioSettings s;
    // A gain and a threshold far out of range, to be cleaned before they are stored.
    s.input_gain = 9.0f;
    s.input_device = "";
    s.gate.mode = GateSetting::Manual{-300};
    ASSERT_TRUE(core.run(client_core::calls::set_audio_settings(*core.client, s)));
    const auto stored = core.client->get_audio_settings();
    // Compared with the cleaning function's own result, so this checks that the cleaning is
    // applied and not which limits it uses.
    EXPECT_EQ(stored, AudioSettings::sanitized(s));
    EXPECT_FALSE(core.engine_runs());  // settings never start the engine
    ASSERT_TRUE(voice::ensure_engine(*core.inner));
    s.output_device = "pulse:elsewhere";  // the virtual engine has no devices to switch
    EXPECT_TRUE(core.run(client_core::calls::set_audio_settings(*core.client, s)));
    // Changing the device name on a running virtual engine must pass without a device error, since
    // there is no device to open.
    for (const auto& e : core.events()) EXPECT_FALSE(e.starts_with("deviceError")) << e;
}

TEST(VoiceAudio, TheEngineRunsWhileTheMicTestOrTheLevelsNeedIt) {
    VoiceCore core;
    LogCapture log("client_core::voice");
    // The microphone test starts the engine. The levels then use the running one, which is why the
    // log shows a single start.
    ASSERT_TRUE(core.run(client_core::calls::set_mic_test(*core.client, true)));
    ASSERT_TRUE(core.run(client_core::calls::subscribe_audio_levels(*core.client, true)));
    ASSERT_TRUE(
        core.run(client_core::calls::subscribe_audio_levels(*core.client, true)));  // one task
    // The microphone test ends first while the levels still need the engine, so it must go on
    // running.
    ASSERT_TRUE(core.run(client_core::calls::set_mic_test(*core.client, false)));
    EXPECT_TRUE(core.engine_runs());
    // Levels arrive every 50 ms while subscribed.
    ASSERT_TRUE(eventually([&] {
        // Empties the stream on each poll and looks for a level among whatever else arrived.
        while (auto e = core.stream->try_recv())
            if (std::holds_alternative<AudioLevels>(e->data)) return true;
        return false;
    }));
    // Although the levels were subscribed twice, one call ends them: it is a switch and not a
    // count. With it the last need is gone, and the engine stops.
    ASSERT_TRUE(core.run(client_core::calls::subscribe_audio_levels(*core.client, false)));
    EXPECT_FALSE(core.engine_runs());
    const auto lines = log.lines();
    EXPECT_EQ(std::ranges::count(lines, "info audio engine started (Virtual)"), 1);
    EXPECT_EQ(std::ranges::count(lines, "info audio engine stopped"), 1);
}

TEST(VoiceAudio, ShutdownDuringTheMicTestReleasesTheEngine) {
    VoiceCore core;
    ASSERT_TRUE(core.run(client_core::calls::set_mic_test(*core.client, true)));
    // Gives the engine two reasons to run, so that the shutdown has to clear both and not just
    // one.
    ASSERT_TRUE(core.run(client_core::calls::subscribe_audio_levels(*core.client, true)));
    ASSERT_TRUE(core.engine_runs());
    core.run(session::shutdown(*core.client));
    EXPECT_FALSE(core.engine_runs());
    const auto v = core.state();
    // Were one of these still set, the engine would count as needed after the shutdown.
    EXPECT_FALSE(v.mic_test);
    EXPECT_FALSE(v.levels_subscribed);
}

TEST(VoiceAudio, ShutdownInVoiceLeavesTheRoom) {
    VoiceCore core;
    ASSERT_TRUE(core.join(300));
    // There is no leave before this: the shutdown has to leave the room by itself.
    core.run(session::shutdown(*core.client));
    EXPECT_TRUE(core.media->closed());
    EXPECT_FALSE(core.engine_runs());
}

TEST(VoiceAudio, PushToTalkReachesARunningEngineAndAnEngineStartedLater) {
    VoiceCore core;
    // Pressed while no engine runs. The press is kept and handed to the engine started next, so a
    // key held during the start is not lost.
    core.client->set_push_to_talk(true);
    ASSERT_TRUE(voice::ensure_engine(*core.inner));
    // Declared after the core and so released before the core's destructor, which needs the engine
    // for its own leave.
    std::lock_guard lock(core.inner->voice.engine_mutex);
    EXPECT_TRUE(core.inner->voice.engine->handle().shared()->push_to_talk.load());
}

TEST(VoiceAudio, VirtualDevicesAreListed) {
    VoiceCore core;
    // Works without a running engine, and the list is that of the virtual devices the test setup
    // uses.
    auto devices = core.client->list_audio_devices();
    ASSERT_TRUE(devices);
    EXPECT_EQ(*devices, audio::virtual_devices());
}

}  // namespace
}  // namespace client_core::voice_test
