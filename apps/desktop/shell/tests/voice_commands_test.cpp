// The voice room, mute, push-to-talk and audio commands through the router over a real core:
// the moderator requests exactly as the server gets them, the server's refusals unchanged,
// arguments refused before anything runs, the replies the page relies on, the stored binding
// re-arming the key hook, leaving voice taking the stream views down first, and a failed device
// listing turned into the audio error.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client_core/runtime.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/push_to_talk_recorder.hpp"
#include "commands/audio.hpp"
#include "endpoints_fixture.hpp"
#include "inline_view.hpp"
#include "input/input.hpp"
#include "viewer/fake_inline.hpp"
#include "viewers.hpp"

namespace kestro_desktop::commands {
namespace {

using client_core::PttBinding;
using client_core::UserVolumes;
using ServerReply = kestro::test::Reply;
using protocol::Snowflake;
using testing::CommandFixture;
using testing::error_reply;
using testing::expect_reply;
using testing::kNotSignedIn;

// Asks only whether the router knows each name; no command is run, so a wrong or missing
// registration shows here by name and not as an odd reply elsewhere.
TEST(VoiceCommands, EveryNameIsRouted) {
    CommandFixture f;
    for (const char* name :
         {"join_voice", "leave_voice", "move_voice_member", "disconnect_voice_member",
          "set_self_mute", "set_self_deaf", "set_user_volume", "set_stream_volume",
          "get_user_volumes", "get_voice_activity", "set_push_to_talk", "get_ptt_binding",
          "set_ptt_binding", "list_audio_devices", "get_audio_settings", "set_audio_settings",
          "set_mic_test", "subscribe_audio_levels", "play_sound"})
        EXPECT_TRUE(f.router.knows(name)) << name;
}

// Neither command touches the own voice state: the server's events do that later.
TEST(VoiceCommands, ModeratorActionsSendExactlyTheirRequests) {
    // One command as the page sends it, the server's answer to it, and the request the server must
    // have seen.
    struct Case {
        const char* label;
        std::string command;
        std::string payload;
        ServerReply reply;  // the server's
        std::string method;
        std::string path;
        std::optional<std::string> body;  // none: no body and no Content-Type at all
    };
    // The ids go through a number on the way: "+10" is read as 10 and the path says 10.
    // 18446744073709551615 is 2^64 - 1, the largest id there is, and must come out digit for
    // digit. The rows with a reply body check that success is told by the status alone, even when
    // the body is not JSON.
    const Case cases[] = {
        {"move", "move_voice_member", R"({"guildId":"10","userId":"2","channelId":"30"})",
         ServerReply::empty(204), "POST", "/v1/guilds/10/voice-states/2/move",
         R"({"channelId":"30"})"},
        {"move: a reply body is not read", "move_voice_member",
         R"({"guildId":"10","userId":"2","channelId":"31"})", ServerReply::text(200, "not json"),
         "POST", "/v1/guilds/10/voice-states/2/move", R"({"channelId":"31"})"},
        {"move: the own id is sent as any other", "move_voice_member",
         R"({"guildId":"10","userId":"1","channelId":"30"})", ServerReply::empty(204), "POST",
         "/v1/guilds/10/voice-states/1/move", R"({"channelId":"30"})"},
        {"move: a leading plus is read as the id", "move_voice_member",
         R"({"guildId":"+10","userId":"2","channelId":"18446744073709551615"})",
         ServerReply::empty(204), "POST", "/v1/guilds/10/voice-states/2/move",
         R"({"channelId":"18446744073709551615"})"},
        {"disconnect", "disconnect_voice_member", R"({"guildId":"10","userId":"2"})",
         ServerReply::empty(204), "DELETE", "/v1/guilds/10/voice-states/2", std::nullopt},
        {"disconnect: a body on success is dropped", "disconnect_voice_member",
         R"({"guildId":"10","userId":"3"})", ServerReply::json(200, R"({"ok":true})"), "DELETE",
         "/v1/guilds/10/voice-states/3", std::nullopt},
    };
    // A fresh fixture for every row, so the request count and the snapshot belong to that row
    // alone.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        CommandFixture f;
        f.begin_session("tok");
        f.server.once(c.method, c.path, c.reply);
        // The snapshot and the subscription are taken after the session has begun, so what signing
        // in changed is not counted against the command.
        const auto before = f.client.get_snapshot();
        auto events = f.client.subscribe();

        EXPECT_EQ(f.call(c.command, c.payload), commands::Reply::null());

        // Exactly one request: the command neither asks for anything beforehand nor repeats
        // itself.
        auto seen = f.rest_requests();
        ASSERT_EQ(seen.size(), 1u);
        const auto& r = seen[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.query, "");
        EXPECT_EQ(r.body, c.body.value_or(""));
        // A request with a body has to say application/json, and one without a body must not carry
        // the header at all.
        EXPECT_EQ(r.header("content-type"),
                  c.body ? std::optional<std::string>("application/json") : std::nullopt);
        // Some HTTP clients send "Content-Length: 0" and some leave it out. Both mean an empty
        // body, so both pass.
        if (!c.body) {
            EXPECT_EQ(r.header("content-length").value_or("0"), "0");
        }
        EXPECT_EQ(r.header("authorization"), std::optional<std::string>("Bearer tok"));

        // The reply of the server must not be turned into a local change. An unchanged snapshot
        // and an empty event queue show that the page sees the move only when the server's own
        // event arrives.
        EXPECT_EQ(f.client.get_snapshot(), before);
        EXPECT_FALSE(events.try_recv().has_value());
    }
}

TEST(VoiceCommands, ServerRefusalsReachThePageWithTheirCode) {
    // `reply` is what the server sends and `expected` the error JSON the page gets, which differ
    // in some of the rows.
    struct Case {
        std::string command;
        std::string payload;
        std::string method;
        std::string path;
        ServerReply reply;
        std::string expected;
    };
    // The code is passed on unchanged, the text not always: 403 turns "forbidden" into "missing
    // permissions", while 404 and 409 keep the server's words. 429 puts the 900 ms into the text
    // and also into a field of its own. The 500 page is HTML, so there is no code to read; it
    // becomes 50000 with the standard phrase for the status.
    const Case cases[] = {
        {"move_voice_member", R"({"guildId":"10","userId":"2","channelId":"30"})", "POST",
         "/v1/guilds/10/voice-states/2/move",
         ServerReply::json(403, R"({"code":40300,"message":"forbidden"})"),
         R"({"code":40300,"message":"missing permissions"})"},
        {"move_voice_member", R"({"guildId":"10","userId":"2","channelId":"30"})", "POST",
         "/v1/guilds/10/voice-states/2/move",
         ServerReply::json(404, R"({"code":40400,"message":"not found"})"),
         R"({"code":40400,"message":"not found"})"},
        {"disconnect_voice_member", R"({"guildId":"10","userId":"2"})", "DELETE",
         "/v1/guilds/10/voice-states/2",
         ServerReply::json(409, R"({"code":40901,"message":"not in a voice channel"})"),
         R"({"code":40901,"message":"not in a voice channel"})"},
        {"disconnect_voice_member", R"({"guildId":"10","userId":"2"})", "DELETE",
         "/v1/guilds/10/voice-states/2",
         ServerReply::json(429, R"({"code":42900,"message":"slow down","retryAfterMs":900})"),
         R"({"code":42900,"message":"rate limited, retry after 900 ms","retryAfterMs":900})"},
        {"disconnect_voice_member", R"({"guildId":"10","userId":"2"})", "DELETE",
         "/v1/guilds/10/voice-states/2", ServerReply::text(500, "<html>down</html>"),
         R"({"code":50000,"message":"Internal Server Error"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.command + " " + std::to_string(c.reply.status));
        CommandFixture f;
        f.begin_session();
        f.server.once(c.method, c.path, c.reply);
        EXPECT_EQ(f.call(c.command, c.payload), error_reply(c.expected));
        // Also after 429 and 500 there is one request only: the command reports the refusal and
        // leaves trying again to the page.
        EXPECT_EQ(f.rest_requests().size(), 1u);
    }
}

// The page's argument mistakes and a missing session: each is the whole answer, nothing reaches
// the server and nothing is stored.
TEST(VoiceCommands, BadArgumentsAndNoSessionChangeNothing) {
    struct Refusal {
        const char* command;
        const char* payload;
        // The room and moderator commands get their bad arguments while signed in, so the refusal
        // cannot be due to a missing session. The last three rows send good arguments signed out,
        // and there the session is the only thing wrong.
        bool signed_in;
        std::string expected;  // a text (a prefix when it ends in "*"), or the error's JSON
    };
    // A missing key and a value of the wrong kind give different texts, and both name the command
    // and the argument. 18446744073709551616 is 2^64, one more than an id can hold, and has to be
    // refused rather than wrap round to 0. Ids must be texts: a bare 30 is refused although its
    // value would fit. Sound names are matched by case, so "Nudge" is unknown while "nudge" is
    // accepted further down.
    const Refusal cases[] = {
        {"join_voice", "{}", true, "command join_voice missing required key channelId"},
        {"join_voice", R"({"channelId":30})", true,
         "invalid args `channelId` for command `join_voice`: *"},
        {"join_voice", R"({"channelId":""})", true,
         "invalid args `channelId` for command `join_voice`: *"},
        {"join_voice", R"({"channelId":"18446744073709551616"})", true,
         "invalid args `channelId` for command `join_voice`: *"},
        {"move_voice_member", R"({"guildId":10,"userId":"2","channelId":"30"})", true,
         "invalid args `guildId` for command `move_voice_member`: *"},
        {"move_voice_member", R"({"guildId":"10","userId":"2"})", true,
         "command move_voice_member missing required key channelId"},
        {"move_voice_member", R"({"guildId":"10","userId":"-2","channelId":"30"})", true,
         "invalid args `userId` for command `move_voice_member`: *"},
        {"disconnect_voice_member", R"({"guildId":"10","userId":2})", true,
         "invalid args `userId` for command `disconnect_voice_member`: *"},
        {"disconnect_voice_member", R"({"userId":"2"})", true,
         "command disconnect_voice_member missing required key guildId"},
        {"set_self_mute", "{}", false, "command set_self_mute missing required key muted"},
        {"set_self_mute", R"({"muted":"true"})", false,
         "invalid args `muted` for command `set_self_mute`: *"},
        {"set_self_deaf", R"({"deafened":1})", false,
         "invalid args `deafened` for command `set_self_deaf`: *"},
        {"set_user_volume", R"({"userId":42,"volume":0.5})", false,
         "invalid args `userId` for command `set_user_volume`: *"},
        {"set_user_volume", R"({"userId":"42","volume":"loud"})", false,
         "invalid args `volume` for command `set_user_volume`: *"},
        {"set_user_volume", R"({"userId":"42"})", false,
         "command set_user_volume missing required key volume"},
        {"set_stream_volume", R"({"userId":"x1","volume":1})", false,
         "invalid args `userId` for command `set_stream_volume`: *"},
        {"set_push_to_talk", R"({"pressed":null})", false,
         "invalid args `pressed` for command `set_push_to_talk`: *"},
        {"set_ptt_binding", R"({"binding":{"code":"KeyV"}})", false,
         "invalid args `binding` for command `set_ptt_binding`: *"},
        {"set_ptt_binding", R"({"binding":"KeyV"})", false,
         "invalid args `binding` for command `set_ptt_binding`: *"},
        {"set_audio_settings", "{}", false,
         "command set_audio_settings missing required key settings"},
        {"set_audio_settings", R"({"settings":{"gate":{"mode":"manual"}}})", false,
         "invalid args `settings` for command `set_audio_settings`: *"},
        {"set_audio_settings", R"({"settings":{"echoCancellation":1}})", false,
         "invalid args `settings` for command `set_audio_settings`: *"},
        {"set_mic_test", R"({"enabled":"yes"})", false,
         "invalid args `enabled` for command `set_mic_test`: *"},
        {"subscribe_audio_levels", "{}", false,
         "command subscribe_audio_levels missing required key enabled"},
        {"play_sound", R"({"sound":"Nudge"})", false,
         "invalid args `sound` for command `play_sound`: *"},
        {"play_sound", R"({"sound":8})", false, "invalid args `sound` for command `play_sound`: *"},
        {"join_voice", R"({"channelId":"30"})", false, kNotSignedIn},
        {"move_voice_member", R"({"guildId":"10","userId":"2","channelId":"30"})", false,
         kNotSignedIn},
        {"disconnect_voice_member", R"({"guildId":"10","userId":"2"})", false, kNotSignedIn},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.command) + " " + c.payload);
        CommandFixture f;
        if (c.signed_in) f.begin_session();
        // Taken before the call and compared after it, so a command that stored part of its input
        // before refusing the rest would be caught.
        const auto prefs_before = client_core::testing::inner(f.client)->preferences.get();
        auto reply = f.call(c.command, c.payload);
        expect_reply(reply, c.expected);
        EXPECT_TRUE(f.rest_requests().empty());
        EXPECT_EQ(client_core::testing::inner(f.client)->preferences.get(), prefs_before);
    }
}

TEST(VoiceCommands, RepliesAsThePageReadsThem) {
    CommandFixture f;
    // The settings of a client that has stored none. Every field is present, with null for both
    // devices, so the page need not fill any gap itself. The effects start at 0.6 and the other
    // two levels at 1.0.
    const std::string default_settings =
        R"({"inputDevice":null,"outputDevice":null,"echoCancellation":true,)"
        R"("noiseSuppression":"standard","autoGain":true,"highPass":true,)"
        R"("gate":{"mode":"auto"},"inputGain":1.0,"outputVolume":1.0,"effectsVolume":0.6})";
    // The fixture has not signed in, so these three also show that reading settings, volumes and
    // the binding needs no session.
    EXPECT_EQ(f.call("get_audio_settings"), commands::Reply::ok(default_settings));
    EXPECT_EQ(f.call("get_user_volumes"), commands::Reply::ok("{}"));
    EXPECT_EQ(f.call("get_ptt_binding"), commands::Reply::null());

    // Numeric order, not the order of the texts ("100" < "20" < "3").
    client_core::testing::inner(f.client)->preferences.write([](client_core::Preferences& p) {
        // Written in the order 100, 3, 20, so a sorted reply cannot come from the order of
        // insertion.
        p.user_volumes[Snowflake(100)] = UserVolumes{0.5f, 1.0f};
        p.user_volumes[Snowflake(3)] = UserVolumes{1.0f, 2.0f};
        // 0.25 and the other volumes here are exact in a float, so the expected text needs no
        // rounding.
        p.user_volumes[Snowflake(20)] = UserVolumes{0.0f, 0.25f};
    });
    EXPECT_EQ(
        f.call("get_user_volumes"),
        commands::Reply::ok(R"({"3":{"voice":1.0,"stream":2.0},"20":{"voice":0.0,"stream":0.25},)"
                            R"("100":{"voice":0.5,"stream":1.0}})"));

    // Commands that cannot fail once their arguments are read answer null.
    const std::pair<const char*, const char*> nulls[] = {
        {"set_user_volume", R"({"userId":"42","volume":5})"},
        {"set_stream_volume", R"({"userId":"42","volume":-1})"},
        {"set_self_mute", R"({"muted":true})"},
        {"set_self_deaf", R"({"deafened":false})"},
        {"set_push_to_talk", R"({"pressed":false})"},
        {"play_sound", R"({"sound":"nudge"})"},
        {"play_sound", R"({"sound":{"join":null}})"},
        {"leave_voice", "{}"},
    };
    // Volumes outside the usual range, 5 and -1, are not refused as arguments. play_sound takes a
    // bare name as well as an object with the name as its key, and leave_voice answers null
    // although no room was joined.
    for (const auto& [name, payload] : nulls)
        EXPECT_EQ(f.call(name, payload), commands::Reply::null()) << name << " " << payload;
    // All of these stay on this machine: the server is not asked once.
    EXPECT_TRUE(f.rest_requests().empty());
}

// A hook bound to V with the key held, as the shell's setup leaves it.
struct BoundHook : CommandFixture {
    // Takes the place of the voice control and keeps each talk state it is told, in order, so the
    // tests can compare the whole history.
    std::shared_ptr<client_core::testing::PushToTalkRecorder> voice =
        std::make_shared<client_core::testing::PushToTalkRecorder>();
    // Built from the fixture's own client, which exists by now because the base class is
    // constructed before this member.
    std::shared_ptr<Input> input = std::make_shared<Input>(client, nullptr);
    // The key code the hook reports for V; with KeyV bound, an event carrying this number talks.
    static constexpr std::uint16_t kV = 55;

    BoundHook() {
        // The recorder goes in before the key is pressed, or the first `true` would be missed.
        client_core::testing::inner(client)->voice.set_control(voice);
        // The command looks for the hook in the managed state, so it has to be there before the
        // binding is set; otherwise KeyV would be stored but the hook would not listen for it.
        state.manage(input);
        EXPECT_EQ(call("set_ptt_binding", R"({"binding":{"code":"KeyV","label":"V"}})"),
                  commands::Reply::null());
        // The key is left held, so every test starts with the states {true} and can see whether a
        // new binding lets go of it.
        press(true);
    }
    // Feeds the hook's input as if the system had reported the key, without a real hook.
    void press(bool down) { input->on_raw({input::HookKind::Key, kV, down}); }
    // Reads what was written to storage, not what the client holds in memory. Nothing saved yet
    // and a saved state with no binding both give nullopt.
    std::optional<PttBinding> saved() const {
        auto prefs = storage->saved_preferences();
        return prefs ? prefs->ptt_binding : std::nullopt;
    }
};

TEST(PttBindingCommand, TheHookFollowsTheStoredBindingAndAHeldKeyIsReleased) {
    struct Case {
        const char* label;
        const char* payload;
        // The binding expected in the client, in the reply and in storage; none when the payload
        // clears it.
        std::optional<PttBinding> stored;
    };
    // A code made only of blanks counts as no binding, whatever its label says. " KeyB" is not
    // blank, so it is kept as it came, leading space included: the blanks are looked at, not
    // trimmed off.
    const Case cases[] = {
        {"a blank code clears", R"({"binding":{"code":" \t ","label":"x"}})", std::nullopt},
        {"null clears", R"({"binding":null})", std::nullopt},
        {"a missing key clears", "{}", std::nullopt},
        {"another key; its blanks are kept", R"({"binding":{"code":" KeyB","label":"B"}})",
         PttBinding{" KeyB", "B"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        BoundHook f;
        // Makes sure that V is really held at this point; otherwise the single release expected
        // below would prove nothing.
        ASSERT_EQ(f.voice->states(), std::vector<bool>{true});

        EXPECT_EQ(f.call("set_ptt_binding", c.payload), commands::Reply::null());
        EXPECT_EQ(f.client.get_ptt_binding(), c.stored);
        EXPECT_EQ(f.call("get_ptt_binding"),
                  c.stored ? commands::Reply::value(*c.stored) : commands::Reply::null());
        // The client answers with the new binding at once, but it is written to storage later, so
        // only this check waits.
        EXPECT_TRUE(testing::eventually([&] { return f.saved() == c.stored; }));
        // Released once; V no longer talks.
        EXPECT_EQ(f.voice->states(), (std::vector<bool>{true, false}));
        // The real release comes after the command has already let go of V and must not be
        // reported a second time. The press after it must not talk either, as V is no longer
        // bound.
        f.press(false);
        f.press(true);
        EXPECT_EQ(f.voice->states(), (std::vector<bool>{true, false}));
    }
}

TEST(PttBindingCommand, TheNewKeyTalks) {
    BoundHook f;
    EXPECT_EQ(f.call("set_ptt_binding", R"({"binding":{"code":"KeyB","label":"B"}})"),
              commands::Reply::null());
    // 56 is the key code of B, the key that was just bound.
    f.input->on_raw({input::HookKind::Key, 56, true});
    f.input->on_raw({input::HookKind::Key, 56, false});
    // The first `true` is V held by the fixture and the first `false` its release when the binding
    // changed. The second pair is B going down and up.
    EXPECT_EQ(f.voice->states(), (std::vector<bool>{true, false, true, false}));
}

// The page can talk without any key: no binding is set here, and the command alone carries both
// states to the voice control, in order.
TEST(PushToTalkCommand, ReachesTheCore) {
    CommandFixture f;
    auto voice = std::make_shared<client_core::testing::PushToTalkRecorder>();
    client_core::testing::inner(f.client)->voice.set_control(voice);
    EXPECT_EQ(f.call("set_push_to_talk", R"({"pressed":true})"), commands::Reply::null());
    EXPECT_EQ(f.call("set_push_to_talk", R"({"pressed":false})"), commands::Reply::null());
    EXPECT_EQ(voice->states(), (std::vector<bool>{true, false}));
}

// Streams are part of the room: their windows and the inline view go first, also when there
// is no room to leave, and also without a session.
TEST(LeaveVoiceCommand, ClosesEveryViewerAndHidesTheInlineViewEvenOutOfVoice) {
    // Both runs expect the same result, since windows may still be open when the session is
    // already gone.
    for (const bool signed_in : {false, true}) {
        SCOPED_TRACE(signed_in ? "signed in" : "signed out");
        CommandFixture f;
        if (signed_in) f.begin_session();
        auto viewers = std::make_shared<Viewers>();
        auto view = std::make_shared<Inline>(1280, 800);
        // The command finds the viewers and the inline view through the managed state, so both are
        // registered before it runs.
        f.state.manage(viewers);
        f.state.manage(view);
        std::vector<std::uint64_t> closed;
        std::mutex m;
        // Registers two viewers that are nothing but a close callback. The callback copies `user`,
        // because the loop variable is gone by the time it runs.
        for (std::uint64_t user : {7u, 8u})
            viewers->add(Snowflake(user), [&, user] {
                std::lock_guard lock(m);
                closed.push_back(user);
            });
        // The view needs its host before show(), which is refused when there is no main window.
        view->set_host(std::make_shared<viewer::testing::FakeInlineHost>());
        ASSERT_TRUE(view->show(Snowflake(7), std::make_shared<media_engine::video::FrameSlot>()));

        // Leaving answers null without a session, unlike join_voice, which is refused as not
        // signed in.
        EXPECT_EQ(f.call("leave_voice"), commands::Reply::null());
        // Checked right after the reply and without waiting: the viewers are off the list, and
        // their callbacks have run for 7 and then 8, before the command returns.
        EXPECT_EQ(viewers->open_count(), 0u);
        {
            std::lock_guard lock(m);
            EXPECT_EQ(closed, (std::vector<std::uint64_t>{7, 8}));
        }
        // The inline view showed user 7 as well; closing that user's window does not hide it, so
        // the command has to do so itself.
        EXPECT_EQ(view->current_user(), std::nullopt);
        // Holds for the signed-in run too: leaving makes no REST request.
        EXPECT_TRUE(f.rest_requests().empty());
    }
}

}  // namespace
}  // namespace kestro_desktop::commands
