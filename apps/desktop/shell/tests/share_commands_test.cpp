// The screen-share commands through the router over a real core in a fake room: arguments
// refused before anything is captured, absent choices filled with their defaults, the replies
// and events the page relies on, and the permission error without an X display.
#include <gtest/gtest.h>

#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "client_core/events.hpp"
#include "client_core/testing/access.hpp"
#include "endpoints_fixture.hpp"
#include "media_engine/capture/share.hpp"
#include "media_engine/testing/fake_room.hpp"
#include "media_engine/testing/share_capture.hpp"
#include "protocol/rest/voice.hpp"

namespace kestro_desktop::commands {
namespace {

namespace me_share = media_engine::video::share;
namespace loopback = media_engine::audio::loopback;
using testing::CommandFixture;
using testing::error_reply;

// What one share asked of its captures.
struct Asked {
    me_share::CaptureOptions capture;
    // Stays empty unless the audio function runs after the video one and fills it in.
    std::optional<loopback::LoopbackTarget> audio;
};

// A core in voice on channel 300 whose shares capture a 1920 x 1080 pattern and a tone.
struct ShareFixture {
    // Held by the fixture and by the client's configuration, so a test reads the tracks published
    // and unpublished on the very server the core connects to.
    std::shared_ptr<media_engine::livekit::FakeMediaServer> media =
        std::make_shared<media_engine::livekit::FakeMediaServer>();
    // `f` is built with this pointer before the constructor body assigns the three functions, so
    // they are set on the object both sides share.
    std::shared_ptr<me_share::Capturers> capturers = std::make_shared<me_share::Capturers>();
    std::mutex mutex;
    std::vector<Asked> asked;
    std::atomic<bool> audio_alive{false};
    // Must stay the last member: its set-up lambda reads `media` and `capturers`, which have to
    // exist by then, and since members are destroyed in reverse order the client goes before the
    // mutex and the list that the capture functions reach through `this`.
    CommandFixture f{[this](client_core::ClientConfig& c) {
        c.room_connector = media;
        c.share_capturers = capturers;
    }};

    ShareFixture() {
        media->local_identity = "1";
        // Every video request adds an entry to `asked`, so the length of that list is the number
        // of captures asked for, and an empty list means that a command was refused before it got
        // this far.
        capturers->video = [this](const me_share::CaptureOptions& o)
            -> media_engine::Result<std::unique_ptr<me_share::VideoCapture>> {
            std::lock_guard lock(mutex);
            asked.push_back({o, std::nullopt});
            return std::make_unique<media_engine::testing::PatternCapture>(
                me_share::Size{1920, 1080}, o);
        };
        capturers->audio = [this](const loopback::LoopbackTarget& target,
                                  std::shared_ptr<loopback::Shared> shared)
            -> media_engine::Result<std::unique_ptr<loopback::StreamCapture>> {
            {
                std::lock_guard lock(mutex);
                // The audio belongs to the video request recorded last, so the video function must
                // have run before this one: back() on an empty vector is undefined.
                asked.back().audio = target;
            }
            return std::make_unique<media_engine::testing::ToneCapture>(std::move(shared), 440,
                                                                        0.5f, audio_alive);
        };
        // Gives the same owner for any window, so a test can tell that the audio target came from
        // this lookup.
        capturers->window_owner = [](std::uint64_t) -> std::optional<std::uint32_t> {
            return 4242;
        };
    }

    // Brings the core into voice through the real command: a session first, then the replies the
    // fake server must have ready, and join_voice last. It returns void because ASSERT_EQ can only
    // be used in such a function.
    void join() {
        f.begin_session();
        protocol::rest::VoiceJoinResponse r;
        r.url = "ws://127.0.0.1:7880";
        r.token = protocol::rest::Secret("room-token");
        r.room = "v_100_300";
        r.identity = "1";
        r.grants.can_subscribe = true;
        f.server.on("POST", "/v1/channels/*",
                    kestro::test::Reply::json(200, protocol::json::to_json(r)));
        f.server.on("PATCH", "/v1/guilds/*", kestro::test::Reply::json(200, "{}"));
        ASSERT_EQ(f.call("join_voice", R"({"channelId":"300"})"), Reply::null());
    }

    std::vector<Asked> seen() {
        std::lock_guard lock(mutex);
        return asked;
    }
};

// The share states among the events seen so far.
std::vector<std::string> share_states(client_core::EventStream& events) {
    std::vector<std::string> out;
    // Draining takes every waiting event off the stream, and those that are not share states are
    // dropped, so a second call reports only what arrived since the first.
    while (auto e = events.try_recv())
        if (const auto* s = std::get_if<client_core::ShareState>(&e->data))
            out.push_back(protocol::json::to_json(*s));
    return out;
}

// Sets or clears an environment variable for one scope.
class ScopedEnv {
  public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before the variable changes, since the text getenv points at may
        // not survive setenv or unsetenv.
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            setenv(name, value, 1);
        else
            unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

  private:
    const char* name_;
    // Empty when the variable was not set at all, which differs from being set to an empty string:
    // the first is restored by unsetenv, the second by setenv.
    std::optional<std::string> old_;
};

TEST(ShareCommands, EveryNameIsRouted) {
    CommandFixture f;
    for (const char* name :
         {"list_share_sources", "share_preview", "start_screen_share", "stop_screen_share"})
        EXPECT_TRUE(f.router.knows(name)) << name;
}

TEST(ShareCommands, MalformedArgumentsAreRefusedBeforeAnythingIsCaptured) {
    struct Case {
        const char* command;
        const char* payload;
        const char* starts_with;
    };
    // Each payload has a single fault and is valid otherwise, so the text can be expected to name
    // exactly that key. For `fps`, both -1 and 29.97 are refused.
    const Case cases[] = {
        {"start_screen_share", R"({"kind":"screen","fps":30})",
         "command start_screen_share missing required key sourceId"},
        {"start_screen_share", R"({"sourceId":"5","fps":30})",
         "command start_screen_share missing required key kind"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen"})",
         "command start_screen_share missing required key fps"},
        // Ids are decimal strings, never numbers.
        {"start_screen_share", R"({"sourceId":5,"kind":"screen","fps":30})",
         "invalid args `sourceId` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"monitor","fps":30})",
         "invalid args `kind` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen","fps":-1})",
         "invalid args `fps` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen","fps":29.97})",
         "invalid args `fps` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen","fps":30,"resolution":"4k"})",
         "invalid args `resolution` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen","fps":30,"content":1})",
         "invalid args `content` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen","fps":30,"cursor":"yes"})",
         "invalid args `cursor` for command `start_screen_share`"},
        {"start_screen_share", R"({"sourceId":"5","kind":"screen","fps":30,"audio":"all"})",
         "invalid args `audio` for command `start_screen_share`"},
        {"share_preview", R"({"sourceId":"5"})", "command share_preview missing required key kind"},
        {"share_preview", R"({"kind":"window","sourceId":5})",
         "invalid args `sourceId` for command `share_preview`"},
    };
    ShareFixture s;
    // Outside voice, start_screen_share is refused for that reason alone, so the test joins first:
    // a bad argument that slipped through could then reach the capture functions and show up in
    // seen().
    s.join();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        const auto r = s.f.call(c.command, c.payload);
        // Argument errors are plain text, while a refusal by the core comes back as Kind::Error
        // with a JSON body.
        EXPECT_EQ(r.kind, Reply::Kind::Text);
        // rfind with position 0 can match only at the start, which makes this a prefix test;
        // whatever detail follows the prefix is left open.
        EXPECT_EQ(r.body.rfind(c.starts_with, 0), 0u) << r.body;
    }
    EXPECT_TRUE(s.seen().empty());
    EXPECT_TRUE(s.media->published().size() <= 1);  // the microphone at most
}

TEST(ShareCommands, AbsentChoicesStartAsTheirDefaults) {
    ShareFixture s;
    s.join();
    const std::string kStarted = R"({"width":1920,"height":1080,"audio":true})";
    // Every choice left out, then null, then each given as its default.
    for (const char* payload : {
             R"({"sourceId":"42","kind":"window","fps":30})",
             R"({"sourceId":"42","kind":"window","fps":30,"resolution":null,"content":null,)"
             R"("cursor":null,"audio":null})",
             R"({"sourceId":"+42","kind":{"window":null},"fps":30,"resolution":"auto",)"
             R"("content":"motion","cursor":true,"audio":"app"})",
         }) {
        SCOPED_TRACE(payload);
        // Nothing is stopped between the three starts: a start while a share is running succeeds
        // too and asks for a new capture.
        EXPECT_EQ(s.f.call("start_screen_share", payload), Reply::ok(kStarted));
    }
    const auto asked = s.seen();
    ASSERT_EQ(asked.size(), 3u);
    for (const auto& a : asked) {
        // The third payload writes the id as "+42" and the kind as an object with a null value;
        // both read the same as the plain spellings.
        EXPECT_EQ(a.capture.source_id, 42u);
        EXPECT_EQ(a.capture.kind, me_share::ShareKind::Window);
        EXPECT_EQ(a.capture.fps, 31u);
        EXPECT_FALSE(a.capture.detail);
        EXPECT_TRUE(a.capture.cursor);
        EXPECT_EQ(a.capture.cap, me_share::ResolutionCap::P1080);
        // The window's own application is heard.
        EXPECT_EQ(a.audio, (loopback::LoopbackTarget{4242}));
    }
}

TEST(ShareCommands, AShareStartedAndStoppedIsAnnouncedOnce) {
    ShareFixture s;
    s.join();
    // Subscribed before the first stop, so an event sent by that idle stop would appear in the
    // list compared at the end.
    auto events = s.f.client.subscribe();
    // Nothing shared: the stop still answers null and says nothing.
    EXPECT_EQ(s.f.call("stop_screen_share"), Reply::null());
    // 720p takes the 1920 x 1080 pattern down to 2/3 on each side: 1280 x 720.
    EXPECT_EQ(s.f.call("start_screen_share",
                       R"({"sourceId":"7","kind":"screen","fps":15,"resolution":"720p",)"
                       R"("content":"detail","cursor":false,"audio":"none"})"),
              Reply::ok(R"({"width":1280,"height":720,"audio":false})"));
    EXPECT_EQ(s.f.call("stop_screen_share"), Reply::null());
    EXPECT_EQ(s.f.call("stop_screen_share"), Reply::null());
    // Four commands leave two events, one for the start and one for the stop that ended it; the
    // stops before and after add none.
    EXPECT_EQ(share_states(events),
              (std::vector<std::string>{R"({"sharing":true,"width":1280,"height":720})",
                                        R"({"sharing":false,"width":null,"height":null})"}));
    EXPECT_EQ(s.media->unpublished().size(), 1u);
}

// What the snapshot does not hold, read from the core as it is now: a page that lost events
// reads it again.
TEST(ShareCommands, TheVoiceActivityIsTheCoresCurrentOne) {
    ShareFixture s;
    s.join();
    EXPECT_EQ(s.f.call("get_voice_activity"),
              Reply::ok(R"({"speaking":[],"share":{"sharing":false,"width":null,"height":null},)"
                        R"("watching":[]})"));
    ASSERT_EQ(s.f.call("start_screen_share",
                       R"({"sourceId":"7","kind":"screen","fps":15,"resolution":"720p"})")
                  .kind,
              Reply::Kind::Ok);
    auto& inner = *client_core::testing::inner(s.f.client);
    const auto generation = inner.sessions.current()->generation;
    inner.store.write(generation, [](client_core::store::Store& st) {
        protocol::model::User me;
        me.id = protocol::Snowflake(1);
        me.username = "ayse";
        st.me = me;
    });
    // With `transmitting` set, the user's own id 1 joins the speakers 12 and 5, and the answer
    // lists them by number as 1, 5, 12; sorted as text, 12 would come before 5.
    inner.voice.write([](client_core::VoiceHolder& v) {
        v.speaking = {protocol::Snowflake(12), protocol::Snowflake(5)};
        v.transmitting = true;  // the own microphone sends
        // Only the key shows up in the answer, so the value can be null here.
        v.watched[protocol::Snowflake(9)] = nullptr;
    });
    EXPECT_EQ(s.f.call("get_voice_activity"),
              Reply::ok(R"({"speaking":["1","5","12"],)"
                        R"("share":{"sharing":true,"width":1280,"height":720},"watching":["9"]})"));
    inner.voice.write([](client_core::VoiceHolder& v) {
        v.speaking.clear();
        v.transmitting = false;
        v.watched.clear();
    });
    EXPECT_EQ(s.f.call("stop_screen_share"), Reply::null());
    EXPECT_EQ(s.f.call("get_voice_activity"),
              Reply::ok(R"({"speaking":[],"share":{"sharing":false,"width":null,"height":null},)"
                        R"("watching":[]})"));
}

TEST(ShareCommands, TheCoresRefusalsReachThePage) {
    ShareFixture s;
    // Not in voice yet.
    EXPECT_EQ(s.f.call("start_screen_share", R"({"sourceId":"7","kind":"screen","fps":30})"),
              error_reply(R"({"code":10011,"message":"not in voice"})"));
    s.join();
    // "4a" is a string, so it passes the argument check and is turned down later, with a JSON
    // error instead of plain text.
    const auto bad =
        s.f.call("start_screen_share", R"({"sourceId":"4a","kind":"screen","fps":30})");
    EXPECT_EQ(bad.kind, Reply::Kind::Error);
    EXPECT_NE(bad.body.find(R"("code":40000)"), std::string::npos) << bad.body;
    EXPECT_NE(bad.body.find("not a source id"), std::string::npos) << bad.body;
    EXPECT_TRUE(s.seen().empty());
    // A preview of no source is null.
    EXPECT_EQ(s.f.call("share_preview", R"({"kind":"screen","sourceId":"abc"})"), Reply::null());
}

TEST(ShareCommands, WithoutAnXDisplayTheListingIsNotAllowed) {
    // Comes before the fixture so that the core is built with DISPLAY already gone; being
    // destroyed after it, this puts the variable back only once the core has ended.
    ScopedEnv no_display("DISPLAY", nullptr);
    CommandFixture f;
    for (int i = 0; i < 2; ++i)
        EXPECT_EQ(f.call("list_share_sources"),
                  error_reply(
                      R"({"code":10102,"message":"screen recording is not allowed for Kestro"})"));
    EXPECT_EQ(f.call("share_preview", R"({"kind":"screen","sourceId":"1"})"), Reply::null());
    EXPECT_EQ(f.call("stop_screen_share"), Reply::null());
}

}  // namespace
}  // namespace kestro_desktop::commands
