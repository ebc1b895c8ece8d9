// Guild members' presences as the core keeps them in its snapshots: a reader that fell behind a
// presence flood and read the state afresh sees what the server last said of everyone.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_core/events.hpp"
#include "signed_in_client.hpp"

namespace {

namespace ev = protocol::gateway::event;
using client_core::GatewayEvent;
using client_core::Resync;
using protocol::Snowflake;
using protocol::model::PresenceStatus;

// A member's presence as a reader of the snapshot takes it: the entry listed last for that user,
// or offline as of the snapshot's presence version.
std::map<Snowflake, PresenceStatus> as_read(const protocol::rest::GuildSnapshot& snapshot) {
    std::map<Snowflake, PresenceStatus> out;
    for (const auto& entry : snapshot.members) out[entry.user.id] = PresenceStatus::Offline;
    for (const auto& p : snapshot.presences)
        if (out.contains(p.user_id)) out[p.user_id] = p.status;
    return out;
}

TEST(GuildPresences, AReaderThatFellBehindAFloodReadsTheServersPresencesFromTheSnapshot) {
    client_core::testing::AyseAndBob w;
    std::vector<Snowflake> people{w.bob};
    for (int i = 0; i < 100; ++i) {
        const Snowflake u = w.world.add_user(fmt::format("uye{}", i), "secret");
        w.world.add_member(w.lounge, u);
        people.push_back(u);
    }
    w.serve();
    ASSERT_NO_FATAL_FAILURE(w.connect());

    // More presences than a reader's queue holds, read by nobody while they come. One in ten
    // comes late, with a version below the newest its user had: the server's word is the
    // newest version, an equal one applying again.
    const PresenceStatus statuses[] = {PresenceStatus::Online, PresenceStatus::Idle,
                                       PresenceStatus::DoNotDisturb, PresenceStatus::Offline};
    std::map<Snowflake, ev::PresenceUpdate> server;
    std::mt19937 random(7);
    const std::size_t flood = client_core::kSubscriberBound.count + 1000;
    for (std::size_t i = 0; i <= flood; ++i) {
        ev::PresenceUpdate p;
        p.user_id = i == flood ? w.bob : people[random() % people.size()];
        p.status = i == flood ? PresenceStatus::Idle : statuses[random() % std::size(statuses)];
        p.version = i % 10 == 9 ? i / 2 : i + 1;
        if (i == flood) p.version = flood + 1;  // the last, to know when all have come
        auto held = server.find(p.user_id);
        if (held == server.end() || p.version >= held->second.version) server[p.user_id] = p;
        w.gateway.dispatch_to_user(w.ayse, ev::Event::of<ev::Kind::PresenceUpdate>(p));
    }
    const auto last_applied = [&] {
        const auto snapshot = w.client->get_snapshot();
        for (const auto& g : snapshot.guilds)
            for (const auto& p : g.presences)
                if (p.version == flood + 1) return true;
        return false;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!last_applied() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(last_applied());

    // The reader lost the flood to a resync; the last presence came after it.
    const auto is_last = [&](const client_core::ClientEvent& e) {
        const auto* gateway = std::get_if<GatewayEvent>(&e.data);
        const ev::Event* event = gateway ? gateway->get<ev::Event>() : nullptr;
        const auto* p = event ? event->get_if<ev::Kind::PresenceUpdate>() : nullptr;
        return p && p->version == flood + 1;
    };
    ASSERT_TRUE(w.wait_until([&] { return std::any_of(w.seen.begin(), w.seen.end(), is_last); }));
    EXPECT_TRUE(std::any_of(w.seen.begin(), w.seen.end(), [](const client_core::ClientEvent& e) {
        return std::holds_alternative<Resync>(e.data);
    }));

    const auto snapshot = w.client->get_snapshot();
    const auto lounge = std::find_if(snapshot.guilds.begin(), snapshot.guilds.end(),
                                     [&](const auto& g) { return g.guild.id == w.lounge; });
    ASSERT_NE(lounge, snapshot.guilds.end());
    const auto read = as_read(*lounge);
    std::size_t online = 0;
    for (Snowflake u : people) {
        const PresenceStatus expected =
            server.contains(u) ? server[u].status : PresenceStatus::Offline;
        EXPECT_EQ(read.at(u), expected) << u.value();
        online += expected != PresenceStatus::Offline;
    }
    EXPECT_GT(online, 0u);
}

}  // namespace
