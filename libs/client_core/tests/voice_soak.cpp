// One voice session under 200 forced drops of the media connection and 50 drops of the
// gateway: after each media drop the core rejoins the same room within the rejoin window with
// exactly one teardown, a gateway drop leaves voice alone, and no other voice event appears.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "client_core/session.hpp"
#include "client_core/voice_calls.hpp"
#include "support/gateway.hpp"
#include "support/world.hpp"
#include "voice/voice_fixture.hpp"

namespace client_core::voice_test {
namespace {

using Strings = std::vector<std::string>;

constexpr int kMediaDrops = 200;
constexpr int kGatewayDrops = 50;

TEST(VoiceSoak, EndsInTheRoomAfterEveryDrop) {
    kestro::test::World world;
    const Snowflake me = world.add_user("ayse", "secret");
    const Snowflake guild = world.add_guild("Lounge", me);
    const Snowflake channel =
        world.add_channel(guild, "voice", protocol::model::ChannelKind::Voice);
    const std::string token = world.issue_token(me);
    const std::string room = fmt::format("v_{}_{}", guild.value(), channel.value());

    VoiceCore core({}, false);
    kestro::test::Gateway gateway(world, {.heartbeat_interval = std::chrono::milliseconds(1000)});
    gateway.attach(core.server);
    core.server.on("POST", "/v1/channels/*", Reply::json(200, join_reply(77, false, room)));
    core.media->local_identity = protocol::to_string(me);
    core.inner->voice.set_clock(VoiceClock::steady());  // the real clock: the window is real time
    session::start(*core.inner, core.server.url(), protocol::rest::Secret(token),
                   *world.user_for_token(token));
    const auto connected = [&] {
        return core.inner->connection.get().state == ConnectionState::Connected;
    };
    ASSERT_TRUE(eventually(connected));

    ASSERT_TRUE(core.join(channel.value()));
    const std::string in_room = "voice connected " + protocol::to_string(channel);
    const std::string rejoining = "voice reconnecting " + protocol::to_string(channel);
    EXPECT_EQ(core.events().back(), in_room);

    int gateway_drops = 0;
    for (int i = 0; i < kMediaDrops; ++i) {
        const auto started = std::chrono::steady_clock::now();
        core.media->end_room("ServerShutdown");
        ASSERT_EQ(core.events_until(in_room), (Strings{rejoining, in_room})) << "drop " << i;
        EXPECT_LT(std::chrono::steady_clock::now() - started, 120s);
        if (i % (kMediaDrops / kGatewayDrops) == 0 && gateway_drops < kGatewayDrops) {
            ++gateway_drops;
            const std::size_t sessions_before = core.server.connection_count();
            core.server.drop_connections();
            // Nothing but the gateway connects meanwhile: a new connection is its reconnect.
            ASSERT_TRUE(eventually([&] {
                return core.server.connection_count() > sessions_before && connected();
            })) << "gateway drop "
                << gateway_drops;
            EXPECT_TRUE(core.events().empty()) << "gateway drop " << gateway_drops;
            EXPECT_EQ(core.state().state, VoiceConnection::Connected);
        }
    }
    EXPECT_EQ(gateway_drops, kGatewayDrops);
    EXPECT_EQ(core.joins(), static_cast<std::size_t>(kMediaDrops + 1));

    core.run(client_core::calls::leave_voice(*core.client));
    EXPECT_EQ(core.events(), Strings{"voice idle"});
    core.run(session::shutdown(*core.client));
}

}  // namespace
}  // namespace client_core::voice_test
