// Applies dispatch events to the local cache the way the gateway task does (through the shared
// store: mutex, session check, apply) and prints events per second:
//   - 100,000 messageCreate events spread over the 50 open channels of one guild, every window
//     already full, so each insert also trims;
//   - 10,000 guildMemberUpdate events in a guild of 5,000 members, one in 50 of them for the
//     signed-in user (a role toggled), which recomputes that user's permissions in all 50 channels
//     and rebuilds the channel index.
// Each run starts from the same prepared store; the best of --runs N (5) is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "client_core/store.hpp"

namespace {

using client_core::store::SharedStore;
using client_core::store::Store;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;
using protocol::model::Channel;
using protocol::model::ChannelKind;
using protocol::model::Member;
using protocol::model::Message;
using protocol::model::OverwriteTarget;
using protocol::model::Role;
using protocol::rest::GuildSnapshot;

constexpr std::uint64_t kGuild = 1'000;
constexpr std::uint64_t kMe = 5'000'000;
constexpr std::size_t kChannels = 50;
constexpr std::size_t kMembers = 5'000;
constexpr std::size_t kRoles = 20;
constexpr std::size_t kWindow = 200;
constexpr std::size_t kMessages = 100'000;
constexpr std::size_t kMemberUpdates = 10'000;
constexpr std::size_t kOwnEvery = 50;

Snowflake id(std::uint64_t v) {
    return Snowflake(v);
}
Snowflake channel_id(std::size_t i) {
    return id(kGuild + 1 + i);
}
Snowflake role_id(std::size_t i) {
    return id(kGuild + 100 + i);
}
Snowflake user_id(std::size_t i) {
    return i == 0 ? id(kMe) : id(kMe + i);
}

std::string text(std::mt19937_64& random) {
    static constexpr std::string_view words[] = {"merhaba", "toplantı", "yarın",     "saat",
                                                 "on",      "ekran",    "paylaşımı", "ses",
                                                 "tamam",   "güzel",    "deploy",    "hazır"};
    std::string out;
    const auto n = 5 + random() % 15;
    for (std::size_t i = 0; i < n; ++i) {
        if (i) out += ' ';
        out += words[random() % std::size(words)];
    }
    return out;
}

Message message(std::mt19937_64& random, std::uint64_t mid, std::size_t channel) {
    Message m;
    m.id = id(mid);
    m.channel_id = channel_id(channel);
    m.author_id = user_id(random() % kMembers);
    m.content = text(random);
    if (random() % 10 == 0) m.mentions.push_back(user_id(random() % kMembers));
    return m;
}

Member member(std::size_t i, std::vector<Snowflake> roles) {
    Member m;
    m.user_id = user_id(i);
    m.guild_id = id(kGuild);
    m.role_ids = std::move(roles);
    m.joined_at.millis = 1'700'000'000'000 + i;
    return m;
}

GuildSnapshot guild(std::mt19937_64& random) {
    GuildSnapshot s;
    s.guild.id = id(kGuild);
    s.guild.name = "Büyük sunucu";
    s.guild.owner_id = id(42);
    s.roles.push_back(
        {id(kGuild), id(kGuild), "@everyone", 0, 0, Permissions(0x303), false, false});
    for (std::size_t r = 0; r < kRoles; ++r)
        s.roles.push_back({role_id(r), id(kGuild), "rol " + std::to_string(r), 0,
                           static_cast<std::int32_t>(r + 1), Permissions(1ull << (r % 24)), false,
                           false});
    for (std::size_t c = 0; c < kChannels; ++c) {
        Channel ch;
        ch.id = channel_id(c);
        ch.guild_id = id(kGuild);
        ch.kind = c % 5 == 4 ? ChannelKind::Voice : ChannelKind::Text;
        ch.name = "kanal-" + std::to_string(c);
        ch.position = static_cast<std::int32_t>(c);
        ch.permission_overwrites = {
            {OverwriteTarget::role(role_id(c % kRoles)), Permissions(0x4), Permissions(0x20)},
            {OverwriteTarget::role(role_id((c + 7) % kRoles)), Permissions(0x80), {}},
        };
        s.channels.push_back(std::move(ch));
    }
    for (std::size_t i = 0; i < kMembers; ++i) {
        std::vector<Snowflake> roles;
        for (auto n = random() % 4; n > 0; --n) roles.push_back(role_id(random() % kRoles));
        protocol::model::User u;
        u.id = user_id(i);
        u.username = "kullanici" + std::to_string(i);
        s.members.push_back({member(i, std::move(roles)), std::move(u)});
    }
    for (std::size_t i = 0; i < 200; ++i) {
        protocol::model::VoiceState v;
        v.guild_id = id(kGuild);
        v.user_id = user_id(1 + i);
        v.channel_id = channel_id(4 + 5 * (i % 10));
        s.voice_states.push_back(v);
    }
    client_core::store::recompute_permissions(s, id(kMe));
    return s;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Applies `events` to a fresh copy of `prepared`; returns the seconds the events took.
double run(const Store& prepared, const std::vector<Event>& events, std::size_t& check) {
    SharedStore shared(kWindow);
    shared.begin_session(1);
    shared.write(1, [&](Store& s) { s = prepared; });
    const auto start = std::chrono::steady_clock::now();
    for (const Event& e : events) shared.apply(1, e);
    const double took = seconds_since(start);
    check += shared.read([](const Store& s) {
        std::size_t n = s.guilds().begin()->second.channel_permissions.size();
        for (const auto& [c, w] : s.windows()) n += w.messages.size();
        return n;
    });
    return took;
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--runs") == 0) runs = std::max(1, std::atoi(argv[++i]));

    std::mt19937_64 random(7);
    Store prepared(kWindow);
    {
        protocol::model::User me;
        me.id = id(kMe);
        me.username = "ben";
        prepared.me = me;
        std::vector<GuildSnapshot> guilds;
        guilds.push_back(guild(random));
        prepared.replace_guilds(std::move(guilds));
    }
    std::uint64_t next_id = 10'000'000;
    for (std::size_t c = 0; c < kChannels; ++c) {
        std::vector<Message> page;
        for (std::size_t i = 0; i < kWindow; ++i) page.push_back(message(random, ++next_id, c));
        prepared.merge_page(channel_id(c), std::nullopt, kWindow, page);
    }

    std::vector<Event> creates;
    creates.reserve(kMessages);
    for (std::size_t i = 0; i < kMessages; ++i)
        creates.push_back(
            Event::of<Kind::MessageCreate>(message(random, ++next_id, random() % kChannels)));

    std::vector<Event> updates;
    updates.reserve(kMemberUpdates);
    const GuildSnapshot& g = prepared.guilds().begin()->second;
    std::size_t own = 0;
    for (std::size_t i = 0; i < kMemberUpdates; ++i) {
        if (i % kOwnEvery == 0) {
            // Toggle one role of the signed-in user, so the recomputation has work to do.
            std::vector<Snowflake> roles = g.members[0].member.role_ids;
            if ((i / kOwnEvery) % 2 == 0) roles.push_back(role_id(3));
            updates.push_back(Event::of<Kind::GuildMemberUpdate>(member(0, roles)));
            ++own;
        } else {
            const std::size_t who = 1 + random() % (kMembers - 1);
            Member m = g.members[who].member;
            m.nick = "takma ad " + std::to_string(i);
            updates.push_back(Event::of<Kind::GuildMemberUpdate>(std::move(m)));
        }
    }

    double best_creates = 1e30, best_updates = 1e30;
    std::size_t check = 0;
    for (int r = 0; r < runs; ++r) {
        best_creates = std::min(best_creates, run(prepared, creates, check));
        best_updates = std::min(best_updates, run(prepared, updates, check));
    }
    std::printf(
        "messageCreate: %zu events over %zu channels (windows of %zu, full): %.1f ms, "
        "%.0f events/s\n",
        kMessages, kChannels, kWindow, best_creates * 1e3, kMessages / best_creates);
    std::printf(
        "guildMemberUpdate: %zu events in a guild of %zu members, %zu of them the "
        "signed-in user's (recomputed): %.1f ms, %.0f events/s\n",
        kMemberUpdates, kMembers, own, best_updates * 1e3, kMemberUpdates / best_updates);
    std::printf("(best of %d runs; check %zu)\n", runs, check);
    return 0;
}
