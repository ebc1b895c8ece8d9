// Applies dispatch events to the local cache the way the gateway task does (through the shared
// store: mutex, session check, apply) and prints what one event costs:
//   - messageCreate events spread over the open channels of one guild, every window already
//     full, so each insert also trims;
//   - guildMemberUpdate events in guilds of 1,000 to 100,000 members (one row each), one in 50
//     of them for the signed-in user (a role toggled), which recomputes that user's permissions
//     in every channel. The signed-in user sits at a random place in the member list;
//   - in the same guilds, members leaving and joining (a random member's guildMemberRemove, then
//     a new user's guildMemberAdd), and presenceUpdate events of random members;
//   - presenceUpdate events in stores of 1,000 to 100,000 small guilds (one row each), each
//     user in about two of them, so that what grows is the number of guilds a presence could
//     visit, not the number that hold its user.
// Each run starts from the same prepared store; the best of --runs N (5) is printed.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <unordered_map>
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
constexpr std::size_t kRoles = 20;
constexpr std::size_t kWindow = 200;
constexpr std::size_t kOwnEvery = 50;
constexpr std::size_t kMaxChannels = 90;  // channel ids sit between the guild's and the roles'

struct Shape {
    std::size_t members = 5'000;
    std::size_t channels = 50;
    std::size_t me_at = 0;  // the signed-in user's place in the member list
};

Snowflake id(std::uint64_t v) {
    return Snowflake(v);
}
Snowflake channel_id(std::size_t i) {
    return id(kGuild + 1 + i);
}
Snowflake role_id(std::size_t i) {
    return id(kGuild + 100 + i);
}
// The user listed at place `i`.
Snowflake user_id(const Shape& shape, std::size_t i) {
    return i == shape.me_at ? id(kMe) : id(kMe + 1 + i);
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

Message message(const Shape& shape, std::mt19937_64& random, std::uint64_t mid,
                std::size_t channel) {
    Message m;
    m.id = id(mid);
    m.channel_id = channel_id(channel);
    m.author_id = user_id(shape, random() % shape.members);
    m.content = text(random);
    if (random() % 10 == 0) m.mentions.push_back(user_id(shape, random() % shape.members));
    return m;
}

Member member(const Shape& shape, std::size_t i, std::vector<Snowflake> roles) {
    Member m;
    m.user_id = user_id(shape, i);
    m.guild_id = id(kGuild);
    m.role_ids = std::move(roles);
    m.joined_at.millis = 1'700'000'000'000 + static_cast<std::int64_t>(i);
    return m;
}

GuildSnapshot guild(const Shape& shape, std::mt19937_64& random) {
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
    for (std::size_t c = 0; c < shape.channels; ++c) {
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
    for (std::size_t i = 0; i < shape.members; ++i) {
        std::vector<Snowflake> roles;
        for (auto n = random() % 4; n > 0; --n) roles.push_back(role_id(random() % kRoles));
        protocol::model::User u;
        u.id = user_id(shape, i);
        u.username = "kullanici" + std::to_string(i);
        s.members.push_back({member(shape, i, std::move(roles)), std::move(u)});
    }
    for (std::size_t i = 0; i < std::min<std::size_t>(200, shape.members); ++i) {
        protocol::model::VoiceState v;
        v.guild_id = id(kGuild);
        v.user_id = user_id(shape, i);
        v.channel_id = channel_id(4 + 5 * (i % std::max<std::size_t>(1, shape.channels / 5)));
        s.voice_states.push_back(v);
    }
    client_core::store::recompute_permissions(s, id(kMe));
    return s;
}

// An empty store of the signed-in user.
Store signed_in() {
    Store store(kWindow);
    protocol::model::User me;
    me.id = id(kMe);
    me.username = "ben";
    store.me = me;
    return store;
}

Store prepare(const Shape& shape, std::mt19937_64& random) {
    Store prepared = signed_in();
    std::vector<GuildSnapshot> guilds;
    guilds.push_back(guild(shape, random));
    prepared.replace_guilds(std::move(guilds));
    // A fresh snapshot leaves the channel index to be settled by the first event that calls for
    // it; settle it here so that one rebuild is not timed as part of the first update.
    Member elsewhere;
    elsewhere.guild_id = id(kGuild + 1);
    elsewhere.user_id = id(kMe);
    prepared.apply(Event::of<Kind::GuildMemberUpdate>(elsewhere));
    return prepared;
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

double best_of(int runs, const Store& prepared, const std::vector<Event>& events,
               std::size_t& check) {
    double best = 1e30;
    for (int r = 0; r < runs; ++r) best = std::min(best, run(prepared, events, check));
    return best;
}

// `events` member updates, one in kOwnEvery of them the signed-in user's (a role toggled): all of
// them, only the others' and only the own ones, so each cost can be told apart; and others'
// updates that keep to 1,000 members spread over the list (a busy few, whose records stay in
// the processor's cache), which shows the lookup's own cost apart from the memory traffic of
// touching a random record of a large list.
struct Updates {
    std::vector<Event> mixed, others, own, busy;
};

Updates member_updates(const Shape& shape, const Store& prepared, std::size_t events,
                       std::mt19937_64& random) {
    Updates out;
    const GuildSnapshot& g = prepared.guilds().begin()->second;
    for (std::size_t i = 0; i < events; ++i) {
        if (i % kOwnEvery == 0) {
            std::vector<Snowflake> roles = g.members[shape.me_at].member.role_ids;
            if ((i / kOwnEvery) % 2 == 0) roles.push_back(role_id(3));
            Event e = Event::of<Kind::GuildMemberUpdate>(member(shape, shape.me_at, roles));
            out.mixed.push_back(e);
            out.own.push_back(std::move(e));
        } else {
            std::size_t who = random() % shape.members;
            if (who == shape.me_at) who = (who + 1) % shape.members;
            Member m = g.members[who].member;
            m.nick = "takma ad " + std::to_string(i);
            Event e = Event::of<Kind::GuildMemberUpdate>(std::move(m));
            out.mixed.push_back(e);
            out.others.push_back(std::move(e));
        }
        const std::size_t stride = std::max<std::size_t>(1, shape.members / 1'000);
        std::size_t who = (random() % std::min<std::size_t>(1'000, shape.members)) * stride;
        if (who == shape.me_at) who = (who + stride) % shape.members;
        Member m = g.members[who].member;
        m.nick = "takma ad " + std::to_string(i);
        out.busy.push_back(Event::of<Kind::GuildMemberUpdate>(std::move(m)));
    }
    return out;
}

// `events` events of members leaving and joining, half of each: a random member other than the
// signed-in user leaves, and a new user joins, so the guild keeps its size.
std::vector<Event> churn(const Shape& shape, const Store& prepared, std::size_t events,
                         std::mt19937_64& random) {
    std::vector<Event> out;
    std::vector<Snowflake> listed;
    for (const auto& entry : prepared.guilds().begin()->second.members)
        if (entry.user.id != id(kMe)) listed.push_back(entry.user.id);
    std::uint64_t next_user = kMe + 1 + shape.members;
    for (std::size_t i = 0; i + 1 < events; i += 2) {
        const std::size_t who = random() % listed.size();
        out.push_back(Event::of<Kind::GuildMemberRemove>({id(kGuild), listed[who]}));
        Member m = member(shape, 0, {});
        m.user_id = id(next_user++);
        protocol::model::User u;
        u.id = m.user_id;
        u.username = "yeni" + std::to_string(i);
        out.push_back(Event::of<Kind::GuildMemberAdd>({m, u}));
        listed[who] = m.user_id;
    }
    return out;
}

std::vector<Event> presences(const Shape& shape, std::size_t events, std::mt19937_64& random) {
    static constexpr protocol::model::PresenceStatus statuses[] = {
        protocol::model::PresenceStatus::Online, protocol::model::PresenceStatus::Idle,
        protocol::model::PresenceStatus::DoNotDisturb, protocol::model::PresenceStatus::Offline};
    std::vector<Event> out;
    for (std::size_t i = 0; i < events; ++i) {
        protocol::gateway::event::PresenceUpdate p;
        p.user_id = user_id(shape, random() % shape.members);
        p.status = statuses[random() % std::size(statuses)];
        p.version = i + 1;
        out.push_back(Event::of<Kind::PresenceUpdate>(std::move(p)));
    }
    return out;
}

constexpr std::uint64_t kManyGuilds = 100'000'000;
constexpr std::uint64_t kManyChannels = 200'000'000;
constexpr std::uint64_t kPoolUsers = 300'000'000;
constexpr std::size_t kMembersOfSmallGuild = 3;  // besides the signed-in user

// The users of the small guilds: half again as many as there are guilds, so that each is in
// about two guilds.
std::size_t pool_size(std::size_t guilds) {
    return std::max<std::size_t>(1, guilds * kMembersOfSmallGuild / 2);
}

// `guilds` guilds of one channel, each with the signed-in user and kMembersOfSmallGuild users
// of the pool.
Store many_guilds(std::size_t guilds, std::mt19937_64& random) {
    Store prepared = signed_in();
    std::vector<GuildSnapshot> snapshots;
    snapshots.reserve(guilds);
    for (std::size_t g = 0; g < guilds; ++g) {
        GuildSnapshot s;
        s.guild.id = id(kManyGuilds + g);
        s.guild.name = "sunucu " + std::to_string(g);
        s.guild.owner_id = id(42);
        s.roles.push_back(
            {s.guild.id, s.guild.id, "@everyone", 0, 0, Permissions(0x303), false, false});
        Channel ch;
        ch.id = id(kManyChannels + g);
        ch.guild_id = s.guild.id;
        ch.name = "genel";
        s.channels.push_back(std::move(ch));
        const auto add = [&](Snowflake user) {
            Member m;
            m.user_id = user;
            m.guild_id = s.guild.id;
            protocol::model::User u;
            u.id = user;
            u.username = "kullanici" + std::to_string(user.value());
            s.members.push_back({std::move(m), std::move(u)});
        };
        add(id(kMe));
        for (std::size_t i = 0; i < kMembersOfSmallGuild; ++i)
            add(id(kPoolUsers + random() % pool_size(guilds)));
        client_core::store::recompute_permissions(s, id(kMe));
        snapshots.push_back(std::move(s));
    }
    prepared.replace_guilds(std::move(snapshots));
    return prepared;
}

// Presences of random users of the pool, or with `busy` of 1,000 users spread over it (whose
// records stay in the processor's cache).
std::vector<Event> pool_presences(std::size_t guilds, std::size_t events, bool busy,
                                  std::mt19937_64& random) {
    const std::size_t pool = pool_size(guilds);
    const std::size_t stride = busy ? std::max<std::size_t>(1, pool / 1'000) : 1;
    const std::size_t drawn = busy ? std::min<std::size_t>(1'000, pool) : pool;
    std::vector<Event> out;
    for (std::size_t i = 0; i < events; ++i) {
        protocol::gateway::event::PresenceUpdate p;
        p.user_id = id(kPoolUsers + (random() % drawn) * stride);
        p.status =
            i % 2 ? protocol::model::PresenceStatus::Online : protocol::model::PresenceStatus::Idle;
        p.version = i + 1;
        out.push_back(Event::of<Kind::PresenceUpdate>(std::move(p)));
    }
    return out;
}

std::vector<std::size_t> parse_list(const char* text) {
    std::vector<std::size_t> out;
    for (const char* p = text; *p;) {
        char* end = nullptr;
        const unsigned long long v = std::strtoull(p, &end, 10);
        if (end == p) break;
        if (v > 0) out.push_back(static_cast<std::size_t>(v));
        p = *end == ',' ? end + 1 : end;
    }
    return out;
}

double micros(double seconds, std::size_t events) {
    return events == 0 ? 0 : seconds * 1e6 / static_cast<double>(events);
}

}  // namespace

int main(int argc, char** argv) {
    int runs = 5;
    std::vector<std::size_t> member_counts = {1'000, 2'000, 5'000, 10'000, 20'000, 50'000, 100'000};
    std::vector<std::size_t> guild_counts = {1'000, 10'000, 100'000};
    std::size_t channels = 50;
    std::size_t events = 10'000;
    std::size_t messages = 100'000;
    std::uint64_t seed = 7;
    for (int i = 1; i + 1 < argc; ++i) {
        const char* a = argv[i];
        const char* v = argv[++i];
        if (std::strcmp(a, "--runs") == 0)
            runs = std::max(1, std::atoi(v));
        else if (std::strcmp(a, "--members") == 0)
            member_counts = parse_list(v);
        else if (std::strcmp(a, "--guilds") == 0)
            guild_counts = parse_list(v);
        else if (std::strcmp(a, "--channels") == 0)
            channels = std::strtoull(v, nullptr, 10);
        else if (std::strcmp(a, "--events") == 0)
            events = std::strtoull(v, nullptr, 10);
        else if (std::strcmp(a, "--messages") == 0)
            messages = std::strtoull(v, nullptr, 10);
        else if (std::strcmp(a, "--seed") == 0)
            seed = std::strtoull(v, nullptr, 10);
        else {
            std::fprintf(stderr, "unknown option %s\n", a);
            return 2;
        }
    }
    channels = std::clamp<std::size_t>(channels, 1, kMaxChannels);
    if (member_counts.empty() || events == 0) {
        std::fprintf(stderr, "--members needs counts above 0 and --events a count above 0\n");
        return 2;
    }

    std::mt19937_64 random(seed);
    std::size_t check = 0;

    {
        Shape shape{5'000, channels, random() % 5'000};
        Store prepared = prepare(shape, random);
        std::uint64_t next_id = 10'000'000;
        for (std::size_t c = 0; c < channels; ++c) {
            std::vector<Message> page;
            for (std::size_t i = 0; i < kWindow; ++i)
                page.push_back(message(shape, random, ++next_id, c));
            prepared.merge_page(channel_id(c), std::nullopt, kWindow, page);
        }
        std::vector<Event> creates;
        creates.reserve(messages);
        for (std::size_t i = 0; i < messages; ++i)
            creates.push_back(Event::of<Kind::MessageCreate>(
                message(shape, random, ++next_id, random() % channels)));
        const double t = best_of(runs, prepared, creates, check);
        std::printf(
            "messageCreate: %zu events over %zu channels (windows of %zu, full): %.1f ms, "
            "%.3f us/event, %.0f events/s\n\n",
            messages, channels, kWindow, t * 1e3, micros(t, messages),
            static_cast<double>(messages) / t);
    }

    std::printf(
        "guildMemberUpdate: %zu events a row, %zu channels, one in %zu the signed-in "
        "user's (recomputed)\n",
        events, channels, kOwnEvery);
    std::printf(
        "| members | own place | us/event (all) | us/event (others) | us/event (own) | "
        "us/event (a busy 1,000) | all vs first row | others vs first row |\n");
    std::printf("|--:|--:|--:|--:|--:|--:|--:|--:|\n");
    double first = 0, first_others = 0;
    for (std::size_t members : member_counts) {
        Shape shape{members, channels, random() % members};
        const Store prepared = prepare(shape, random);
        const Updates updates = member_updates(shape, prepared, events, random);
        const double all =
            micros(best_of(runs, prepared, updates.mixed, check), updates.mixed.size());
        const double others =
            micros(best_of(runs, prepared, updates.others, check), updates.others.size());
        const double own = micros(best_of(runs, prepared, updates.own, check), updates.own.size());
        const double busy =
            micros(best_of(runs, prepared, updates.busy, check), updates.busy.size());
        if (first == 0) first = all, first_others = others;
        std::printf("| %zu | %zu | %.3f | %.3f | %.3f | %.3f | %.2fx | %.2fx |\n", members,
                    shape.me_at, all, others, own, busy, all / first, others / first_others);
        std::fflush(stdout);
    }

    std::printf(
        "\nguildMemberRemove + guildMemberAdd and presenceUpdate: %zu events a row\n"
        "| members | us/event (leave, join) | us/event (presence) | leave, join vs first row | "
        "presence vs first row |\n|--:|--:|--:|--:|--:|\n",
        events);
    double first_churn = 0, first_presence = 0;
    for (std::size_t members : member_counts) {
        Shape shape{members, channels, random() % members};
        const Store prepared = prepare(shape, random);
        const std::vector<Event> leave_join = churn(shape, prepared, events, random);
        const std::vector<Event> presence = presences(shape, events, random);
        const double c =
            micros(best_of(runs, prepared, leave_join, check), leave_join.size());
        const double p = micros(best_of(runs, prepared, presence, check), presence.size());
        if (first_churn == 0) first_churn = c, first_presence = p;
        std::printf("| %zu | %.3f | %.3f | %.2fx | %.2fx |\n", members, c, p, c / first_churn,
                    p / first_presence);
        std::fflush(stdout);
    }

    std::printf(
        "\npresenceUpdate across guilds: %zu events a row, guilds of the signed-in user and %zu "
        "others, each user in about two guilds\n"
        "| guilds | guilds holding the user, a presence | us/event (presence) | us/event (a busy "
        "1,000) | presence vs first row | busy vs first row |\n|--:|--:|--:|--:|--:|--:|\n",
        events, kMembersOfSmallGuild);
    double first_spread = 0, first_busy = 0;
    for (std::size_t guilds : guild_counts) {
        const Store prepared = many_guilds(guilds, random);
        const std::vector<Event> presence = pool_presences(guilds, events, false, random);
        const std::vector<Event> busy = pool_presences(guilds, events, true, random);
        // What a presence has to visit, counted from the member lists themselves.
        std::unordered_map<Snowflake, std::size_t> holding;
        for (const auto& [gid, g] : prepared.guilds())
            for (const auto& entry : g.members) ++holding[entry.user.id];
        std::size_t visits = 0;
        for (const Event& e : presence)
            visits += holding[e.get_if<Kind::PresenceUpdate>()->user_id];
        const double p = micros(best_of(runs, prepared, presence, check), presence.size());
        const double b = micros(best_of(runs, prepared, busy, check), busy.size());
        if (first_spread == 0) first_spread = p, first_busy = b;
        std::printf("| %zu | %.2f | %.3f | %.3f | %.2fx | %.2fx |\n", guilds,
                    static_cast<double>(visits) / static_cast<double>(presence.size()), p, b,
                    p / first_spread, b / first_busy);
        std::fflush(stdout);
    }
    std::printf("(best of %d runs; check %zu)\n", runs, check);
    return 0;
}
