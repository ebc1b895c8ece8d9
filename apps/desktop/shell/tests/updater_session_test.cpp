// The self-updater over a real core in a private session: a signed-in user on the fake chat
// server with its gateway, in voice in the fake media room. An installation that cannot go in
// leaves that session as it was: the voice room, the gateway's link and the user.
#include <gtest/gtest.h>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "events.hpp"
#include "media_engine/testing/fake_room.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"
#include "updater_rig.hpp"

namespace kestro_desktop {
namespace {

using namespace updater_rig;
using protocol::Snowflake;

// Ayşe signed in on the fake server, in the voice channel of her guild.
struct InVoice {
    kestro::test::World world;
    Snowflake ayse = world.add_user("ayse", "secret");
    Snowflake guild = world.add_guild("Kestro", ayse);
    Snowflake voice = world.add_channel(guild, "Ses", protocol::model::ChannelKind::Voice);
    kestro::test::FakeServer server;
    kestro::test::Gateway gateway{world};
    std::shared_ptr<media_engine::livekit::FakeMediaServer> media =
        std::make_shared<media_engine::livekit::FakeMediaServer>();
    client_core::Client client = make_client();
    testing::FakeDesktop desktop;
    ManagedState state;
    std::atomic<bool> exiting{false};
    App app{desktop, client_core::testing::runtime(client)->executor(), state, exiting};
    commands::Router router{app, commands::all_commands()};

    client_core::Client make_client() {
        auto config = client_core::testing::test_config(
            std::make_shared<client_core::testing::MemoryStorage>());
        config.room_connector = media;
        return *client_core::Client::create(std::move(config));
    }

    InVoice() {
        kestro::test::serve_rest(server, world);
        gateway.attach(server);
        world.set_media_server(
            kestro::test::MediaServer{"ws://127.0.0.1:7880", "key", "secret", {}});
        media->local_identity = std::to_string(ayse.value());
        auto core = std::make_shared<ClientCore>(client);
        state.manage<Core>(core);
        events::forward(app, *core);
    }
    ~InVoice() {
        boost::asio::co_spawn(client_core::testing::runtime(client)->executor(),
                              client_core::session::shutdown(client), boost::asio::use_future)
            .get();
        client_core::testing::inner(client)->runtime->stop();
    }

    void join() {
        const std::string token = world.issue_token(ayse);
        client_core::session::start(*client_core::testing::inner(client), server.url(),
                                    protocol::rest::Secret(token), *world.user_for_token(token));
        ASSERT_TRUE(eventually([&] { return connected(); }, std::chrono::seconds(10)));
        commands::Call call;
        std::promise<commands::Reply> promise;
        auto reply = promise.get_future();
        call.command = "join_voice";
        call.payload = fmt::format(R"({{"channelId":"{}"}})", voice.value());
        ASSERT_TRUE(
            router.handle(std::move(call), [&](commands::Reply r) { promise.set_value(r); }));
        ASSERT_EQ(reply.wait_for(std::chrono::seconds(10)), std::future_status::ready);
        ASSERT_EQ(reply.get(), commands::Reply::null());
        ASSERT_TRUE(eventually([&] { return in_voice(); }, std::chrono::seconds(10)));
    }
    bool connected() {
        return client.get_snapshot().connection.state == client_core::ConnectionState::Connected;
    }
    bool in_voice() {
        return client.voice_status().state == client_core::VoiceConnection::Connected;
    }
    // The gateway connections the client opened: a link that ended and came back is a second.
    std::size_t gateway_connections() {
        std::size_t n = 0;
        for (const auto& r : server.requests())
            if (r.path == "/v1/gateway") ++n;
        return n;
    }
};

// The program file is made immutable (chattr +i) once the release waits, after "Sonra", as an
// administrator may; "Yeniden başlat" in voice then fails before anything of the session is
// touched, and names the program's file. The real updater does the file work.
TEST(UpdaterSession, AnInstallationThatCannotReplaceTheProgramLeavesVoiceAndTheLinkAlone) {
    InVoice s;
    ASSERT_NO_FATAL_FAILURE(s.join());
    UpdaterRig rig;  // its feed, folders and program; the real stage and rename
    rig.now_ms = 0;
    auto updates = std::make_shared<Updates>(rig.env());
    s.state.manage(updates);
    rig.now_ms = 300'000;  // no automatic installation
    asio::co_spawn(s.app.executor, updater::check(s.app), asio::use_future).get();
    ASSERT_TRUE(updates->has_pending());
    const Immutable locked(rig.program);
    if (!locked.made) GTEST_SKIP() << "this file system or user cannot make a file immutable";
    const auto links = s.gateway_connections();
    const auto connects = s.media->connect_options().size();

    EXPECT_EQ(command(s.router, "install_update"), commands::Reply::null());
    EXPECT_EQ(updates->status(), failure("install", "programLocked"));
    EXPECT_EQ(read_file(rig.program), "the old program");
    EXPECT_EQ(rig.restarts.load(), 0);
    EXPECT_FALSE(s.exiting.load());
    // Nothing of the session moved: still in the same room, on the same link, signed in.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(s.in_voice());
    EXPECT_FALSE(s.media->closed());
    EXPECT_EQ(s.media->connect_options().size(), connects);
    EXPECT_TRUE(s.connected());
    EXPECT_EQ(s.gateway_connections(), links);
    EXPECT_EQ(s.gateway.session_count(), 1u);
    ASSERT_TRUE(s.client.me());
    EXPECT_EQ(s.client.me()->username, "ayse");
    // Nothing of the new program is left beside the old one, nor the release.
    EXPECT_EQ(std::distance(fs::directory_iterator(rig.dir.path), fs::directory_iterator()), 2);
    EXPECT_FALSE(fs::exists(rig.dir.path / "data" / "updates" / "release"));
}

}  // namespace
}  // namespace kestro_desktop
