/*
 * Drives event dispatch and message catch-up on an in-process client and checks what the cache
 * holds, which events the page receives and in what order, and what was asked of the voice control
 * or the HTTP server. Store writes and dispatched events carry the session's generation, which is
 * how work of a replaced session is told apart. The catch-up tests seed windows, drain the event
 * stream, run the step and drain again, so that events from the seeding do not mix with the
 * results. The voice rules run from a table of cases, and the catch-up tests from a message
 * history kept per channel.
 */
#include "client_core/dispatch.hpp"
#include "client_core/client.hpp"
#include "client_core/inner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_core/testing/access.hpp"
#include "client_core/testing/log_capture.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/json/json.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
namespace ev = protocol::gateway::event;
using namespace client_core;
using client_core::testing::LogCapture;
using client_core::testing::MemoryStorage;
using ev::Kind;
using protocol::model::Message;
using protocol::model::VoiceState;
using protocol::rest::GuildSnapshot;
using protocol::rest::Secret;

constexpr std::uint64_t kMe = 1;
// Differs from kMe and from the other user, 2, that the voice cases report. The core stores no
// member or role for it, so the rules see nothing but an id.
constexpr std::uint64_t kModerator = 9;

Snowflake id(std::uint64_t v) {
    return Snowflake(v);
}

// The author is 5 and not kMe, and there is no nonce, so a test that needs the echo of an own
// message has to overwrite both. The content follows from the id: message 7 reads "m7".
Message message(std::uint64_t mid, std::uint64_t cid) {
    Message m;
    m.id = id(mid);
    m.channel_id = id(cid);
    m.author_id = id(5);
    m.content = fmt::format("m{}", mid);
    return m;
}

// Both ends are included and ids ascend: 1000 to 1009 gives ten messages. A `from` above `to`
// gives none.
std::vector<Message> messages(std::uint64_t cid, std::uint64_t from, std::uint64_t to) {
    std::vector<Message> out;
    for (auto i = from; i <= to; ++i) out.push_back(message(i, cid));
    return out;
}

GuildSnapshot guild(std::uint64_t gid, std::vector<std::uint64_t> channels) {
    GuildSnapshot s;
    s.guild.id = id(gid);
    s.guild.name = fmt::format("g{}", gid);
    for (auto c : channels) {
        protocol::model::Channel ch;
        ch.id = id(c);
        ch.guild_id = id(gid);
        s.channels.push_back(ch);
    }
    return s;
}

// A core with a session on `server_url` (no gateway task), the signed-in user `kMe` and one
// guild 100 with channels 300, 301 and 302.
struct Core {
    // Subscribes to events last, after the session has begun and the guild is stored, so a new
    // core's stream starts empty and a test can compare its first events directly. The timeout
    // parameter exists for the test that has to run into it; the others keep 15 seconds.
    explicit Core(std::string server_url = "http://127.0.0.1:9",
                  std::chrono::milliseconds request_timeout = std::chrono::seconds(15)) {
        auto config = client_core::testing::test_config(std::make_shared<MemoryStorage>());
        config.request_timeout = request_timeout;
        config.connect_timeout = std::chrono::seconds(10);
        auto made = Client::create(std::move(config));
        EXPECT_TRUE(made);
        client.emplace(std::move(*made));
        inner = client_core::testing::inner(*client);
        // Kept because later store writes and dispatches have to name their session. A test that
        // begins another session and goes on using this core must update it.
        generation =
            session::begin(*inner, std::move(server_url), Secret("token")).first->generation;
        inner->store.write(generation, [](store::Store& s) {
            protocol::model::User me;
            me.id = id(kMe);
            me.username = "me";
            s.me = me;
            s.upsert_guild(guild(100, {300, 301, 302}));
        });
        stream.emplace(client->subscribe());
    }

    // Takes what is queued at this moment and does not wait for more, so a second call returns
    // only what was emitted since the first. Work still running on the client's threads has to be
    // awaited before this is called.
    std::vector<ClientEvent> events() {
        std::vector<ClientEvent> out;
        while (auto e = stream->try_recv()) out.push_back(std::move(*e));
        return out;
    }

    // Runs the coroutine on the client's own executor and blocks the test thread until it is done.
    // An exception thrown inside it comes out of get() here. After the return, the events and
    // windows the catch-up produced can be read without polling.
    void catch_up() {
        asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                       dispatch::catch_up(inner, generation), asio::use_future)
            .get();
    }

    // Members are destroyed in reverse order, so the stream goes before the client it was
    // subscribed from.
    std::optional<Client> client;
    std::shared_ptr<Inner> inner;
    std::uint64_t generation = 0;
    std::optional<EventStream> stream;
};

std::vector<std::string> type_names(const std::vector<ClientEvent>& events) {
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.type_name());
    return out;
}

// The ids of the messageCreate events forwarded for channel `cid`, in order.
std::vector<std::uint64_t> created_ids(const std::vector<ClientEvent>& events, std::uint64_t cid) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events) {
        // Three layers have to match: the client event holds a gateway event, that one holds a
        // typed event, and its kind is a message creation. A miss at one layer leaves a null
        // pointer that the next step passes on, so other events are skipped.
        const auto* gateway = std::get_if<GatewayEvent>(&e.data);
        const ev::Event* event = gateway ? gateway->get<ev::Event>() : nullptr;
        const Message* m = event ? event->get_if<Kind::MessageCreate>() : nullptr;
        if (m && m->channel_id == id(cid)) out.push_back(m->id.value());
    }
    return out;
}

// The channels whose windows the page was told to read again, in order.
std::vector<std::uint64_t> stale_ids(const std::vector<ClientEvent>& events) {
    std::vector<std::uint64_t> out;
    for (const auto& e : events)
        if (const auto* stale = std::get_if<MessagesStale>(&e.data))
            out.push_back(stale->channel_id.value());
    return out;
}

// Copies the ids out during the read, so nothing points into the store afterwards. A missing
// window and an empty one both give an empty list; has_window tells them apart.
std::vector<std::uint64_t> window_ids(const Core& core, std::uint64_t cid) {
    return core.inner->store.read([&](const store::Store& s) {
        std::vector<std::uint64_t> out;
        if (const auto* w = s.window(id(cid)))
            for (const auto& m : w->messages) out.push_back(m.id.value());
        return out;
    });
}

bool has_window(const Core& core, std::uint64_t cid) {
    return core.inner->store.read(
        [&](const store::Store& s) { return s.window(id(cid)) != nullptr; });
}

// The last id of the page decides where a later catch-up starts: a page ending at 1009 leads to a
// request with after=1009.
void fill_window(Core& core, std::uint64_t cid, const std::vector<Message>& page) {
    core.inner->store.write(core.generation, [&](store::Store& s) {
        s.open_window(id(cid));
        s.merge_page(id(cid), std::nullopt, 50, page);
    });
}

// Lets every task already queued on the core's threads run.
void settle(Core& core) {
    // Each round queues an empty coroutine and blocks until it has run. Repeating it gives a turn
    // to tasks that were queued by tasks of an earlier round. It does not wait for timers or
    // network replies.
    for (int i = 0; i < 3; ++i)
        asio::co_spawn(
            client_core::testing::runtime(*core.client)->executor(),
            []() -> asio::awaitable<void> { co_return; }, asio::use_future)
            .get();
}

// Covers three outcomes: a guild creation is cached and reaches the page as its own "guild" event,
// an unknown kind reaches the page not at all, and a message creation is added to the open window
// and forwarded as a "gateway" event.
TEST(Dispatch, EventsReachCacheAndPageByKind) {
    Core core;
    dispatch::on_dispatch(*core.inner, core.generation,
                          ev::Event::of<Kind::GuildCreate>(guild(200, {400})));
    auto events = core.events();
    ASSERT_EQ(type_names(events), std::vector<std::string>{"guild"});
    EXPECT_EQ(std::get<GuildSnapshot>(events[0].data).guild.id, id(200));
    EXPECT_TRUE(core.inner->store.read(
        [](const store::Store& s) { return s.guild_of_channel(id(400)) == id(200); }));

    dispatch::on_dispatch(*core.inner, core.generation, ev::Event::unknown("somethingNew"));
    EXPECT_TRUE(core.events().empty());

    // The core opens no windows by itself, and window_ids gives an empty list for a channel
    // without one, so the check for message 7 needs this window.
    core.inner->store.write(core.generation, [](store::Store& s) { s.open_window(id(300)); });
    dispatch::on_dispatch(*core.inner, core.generation,
                          ev::Event::of<Kind::MessageCreate>(message(7, 300)));
    events = core.events();
    EXPECT_EQ(type_names(events), std::vector<std::string>{"gateway"});
    EXPECT_EQ(created_ids(events, 300), std::vector<std::uint64_t>{7});
    EXPECT_EQ(window_ids(core, 300), std::vector<std::uint64_t>{7});
}

TEST(Dispatch, EventsOfAnEndedSessionAreDropped) {
    Core core;
    // Saved before the second session replaces it. Both events below are dispatched under this old
    // generation, one that would change the cache and one that would only be forwarded.
    const std::uint64_t old = core.generation;
    core.generation =
        session::begin(*core.inner, "http://127.0.0.1:9", Secret("t2")).first->generation;
    dispatch::on_dispatch(*core.inner, old, ev::Event::of<Kind::GuildCreate>(guild(200, {400})));
    dispatch::on_dispatch(*core.inner, old, ev::Event::of<Kind::MessageCreate>(message(7, 300)));
    EXPECT_TRUE(core.events().empty());
    // Even guild 100 from the core's setup is gone, because the new session starts with an empty
    // cache, and the late guild 200 must not have been added to it.
    EXPECT_TRUE(core.inner->store.read([](const store::Store& s) { return s.guilds().empty(); }));
}

// The server's copy of a queued message settles it before the page sees the message itself,
// whether it arrives live or through a catch-up.
TEST(Dispatch, EchoOfAQueuedMessageIsAcknowledgedFirst) {
    // Declared before the core, so it is destroyed after it and still exists while the client
    // shuts down.
    kestro::test::FakeServer server;
    Message echo = message(1010, 300);
    echo.author_id = id(kMe);
    echo.nonce = "n-live";
    Message fetched = message(1011, 300);
    fetched.author_id = id(kMe);
    fetched.nonce = "n-fetched";
    server.on("GET", "/v1/channels/300/messages",
              kestro::test::Reply::json(200, json::to_json(std::vector<Message>{fetched})));
    Core core(server.url());
    fill_window(core, 300, messages(300, 1000, 1009));
    // The nonce ties each pending entry to its echo: "n-live" belongs to message 1010, which is
    // dispatched directly, and "n-fetched" to 1011, which only the catch-up brings.
    core.inner->outbox.write([&](Outbox& o) {
        for (const char* nonce : {"n-live", "n-fetched"}) {
            Pending entry;
            entry.nonce = nonce;
            entry.channel_id = id(300);
            entry.content = "hi";
            entry.generation = core.generation;
            o.push(std::move(entry));
        }
    });
    core.events();

    dispatch::on_dispatch(*core.inner, core.generation, ev::Event::of<Kind::MessageCreate>(echo));
    core.catch_up();

    // Acknowledgements are recorded with their nonce and other events by type name, so one
    // comparison checks both the pairing and the order.
    std::vector<std::string> seen;
    for (const auto& e : core.events()) {
        if (const auto* ack = std::get_if<MessageAck>(&e.data))
            seen.push_back("messageAck " + ack->nonce);
        else
            seen.emplace_back(e.type_name());
    }
    EXPECT_EQ(seen, (std::vector<std::string>{"messageAck n-live", "gateway",
                                              "messageAck n-fetched", "gateway"}));
    EXPECT_TRUE(core.inner->outbox.read([](const Outbox& o) { return o.queue().empty(); }));
}

// --- The own voice-state rules.

struct Joined {
    // The defaults describe a connected state without a place; the cases start from the constants
    // below and change single fields. The last joined guild is separate from the current one
    // because it remains after leaving, when guild, channel and connection are empty.
    VoiceConnection state = VoiceConnection::Connected;
    std::optional<std::uint64_t> guild{};  // with `channel`: joined
    std::optional<std::uint64_t> channel{};
    std::optional<std::uint64_t> connection{};
    std::optional<std::uint64_t> last_join_guild{};
};

// The voice control as the dispatch rules see it: every request recorded, every one granted.
class RecordingVoice final : public VoiceControl {
  public:
    // An asio coroutine starts only when it is awaited or spawned, so this records a join that was
    // really run, not one that was merely created. The same holds for leave(), while the push
    // functions record at once.
    asio::awaitable<std::expected<void, ClientError>> join(Snowflake channel_id) override {
        record(fmt::format("join {}", channel_id.value()));
        co_return std::expected<void, ClientError>{};
    }
    asio::awaitable<void> leave() override {
        record("leave");
        co_return;
    }
    std::expected<void, ClientError> push_flags(Snowflake guild_id, bool mute, bool deaf) override {
        record(fmt::format("push_flags {} {} {}", guild_id.value(), mute, deaf));
        return {};
    }
    std::expected<void, ClientError> push_watching() override {
        record("push_watching");
        return {};
    }
    void release() override { record("release"); }

    // Returns a copy taken under the lock, because the test thread polls this while follow-ups on
    // the client's threads may still be recording.
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void record(std::string call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(std::move(call));
    }
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// By default the reported state is about the signed-in user in guild 100, and nothing is expected
// to follow, so each case names just what differs. Designated initializers must follow the order
// of declaration, so a new field has to be placed where the cases can name it in sequence.
struct VoiceCase {
    const char* name = "";
    Joined local{};
    bool pref_mute = false;
    bool pref_deaf = false;
    // The reported state.
    std::uint64_t user = kMe;
    std::uint64_t guild = 100;
    // Empty means the user is no longer in a voice channel. Together with moved_by it describes a
    // disconnection by that user.
    std::optional<std::uint64_t> channel{};
    std::optional<std::uint64_t> moved_by{};
    std::optional<std::uint64_t> connection{};
    bool self_mute = false;
    bool self_deaf = false;
    // What follows: the page's events in order, the voice log lines of the follow-ups and what
    // they asked of the voice control.
    std::vector<std::string> events{};
    std::vector<std::string> lines{};
    std::vector<std::string> calls{};
};

// This client's joins had connection ids 50 and 51; 51 is the current one.
const Joined kInChannel300{VoiceConnection::Connected, 100, 300, 51, 100};
// Idle with no guild, channel or connection, but still remembering guild 100 as the last one
// joined. A disconnection reported after leaving is matched against that memory.
const Joined kLeft{VoiceConnection::Idle, {}, {}, {}, 100};
const std::string kGateway = "gateway";
// The log uses this text even when the account moved itself from another client. Only the notice
// to the page depends on who made the move.
const std::string kMovedLine = "info voice: moved to channel 301 by a moderator";
const std::string kRemovedLine = "info voice: disconnected by a moderator";
const std::string kReplacedLine = "info voice: the account joined voice on another device; leaving";

std::vector<VoiceCase> voice_cases() {
    // Compared as whole strings with the serialized notice, so key order, the missing spaces and
    // ids written as strings all count.
    const std::string moved = R"({"kind":"moved","guildId":"100","channelId":"301","by":"9"})";
    const std::string removed = R"({"kind":"disconnected","guildId":"100","by":"9"})";
    const std::string other = R"({"kind":"otherDevice"})";
    // Joined in guild 200 while the report is about guild 100, so a disconnection without a
    // connection id must not be taken as this client's.
    Joined elsewhere{VoiceConnection::Connected, 200, 400, 51, 200};
    Joined reconnecting = kInChannel300;
    // A newer connection in the channel already joined is ignored while this client is connected,
    // but counts as a replacement while it is reconnecting.
    reconnecting.state = VoiceConnection::Reconnecting;
    Joined connecting = kInChannel300;
    connecting.state = VoiceConnection::Connecting;
    Joined left_no_last = kLeft;
    left_no_last.last_join_guild.reset();
    Joined left_other_guild = kLeft;
    left_other_guild.last_join_guild = 200;
    // Connection ids decide whom a state is about: 50 and 51 are this client's, 60 is newer than
    // the current 51, and 40 is older. A newer one from another device makes this client leave,
    // unless moved_by is set; an older one changes nothing. A disconnection without an id is
    // matched by guild, the joined one or, after leaving, the last joined one. With an id, the
    // match needs no remembered guild: 50 is accepted although the last guild is empty.
    return {
        {.name = "moved by a moderator",
         .local = kInChannel300,
         .channel = 301,
         .moved_by = kModerator,
         .connection = 51,
         .events = {moved, kGateway},
         .lines = {kMovedLine},
         .calls = {"join 301"}},
        {.name = "moved by self from another client",
         .local = kInChannel300,
         .channel = 301,
         .moved_by = kMe,
         .connection = 51,
         .events = {kGateway},
         .lines = {kMovedLine},
         .calls = {"join 301"}},
        {.name = "moved into the joined channel",
         .local = kInChannel300,
         .channel = 300,
         .moved_by = kModerator,
         .connection = 51,
         .events = {kGateway}},
        {.name = "disconnected while joined",
         .local = kInChannel300,
         .moved_by = kModerator,
         .connection = 51,
         .events = {removed, kGateway},
         .lines = {kRemovedLine},
         .calls = {"leave"}},
        {.name = "disconnected without connection id while joined",
         .local = kInChannel300,
         .moved_by = kModerator,
         .events = {removed, kGateway},
         .lines = {kRemovedLine},
         .calls = {"leave"}},
        {.name = "disconnected after leaving, last join in that guild",
         .local = kLeft,
         .moved_by = kModerator,
         .events = {removed, kGateway}},
        {.name = "disconnected after leaving, last join elsewhere",
         .local = left_other_guild,
         .moved_by = kModerator,
         .events = {kGateway}},
        {.name = "disconnected after leaving, no join yet",
         .local = left_no_last,
         .moved_by = kModerator,
         .events = {kGateway}},
        {.name = "disconnected after leaving, own connection",
         .local = left_no_last,
         .moved_by = kModerator,
         .connection = 50,
         .events = {removed, kGateway}},
        {.name = "disconnected without connection id while joined elsewhere",
         .local = elsewhere,
         .moved_by = kModerator,
         .events = {kGateway}},
        {.name = "other device, newer, another guild",
         .local = kInChannel300,
         .guild = 200,
         .channel = 400,
         .connection = 60,
         .events = {other, kGateway},
         .lines = {kReplacedLine},
         .calls = {"leave"}},
        {.name = "other device, newer, another channel",
         .local = kInChannel300,
         .channel = 301,
         .connection = 60,
         .events = {other, kGateway},
         .lines = {kReplacedLine},
         .calls = {"leave"}},
        {.name = "other device, older",
         .local = kInChannel300,
         .guild = 200,
         .channel = 400,
         .connection = 40,
         .events = {kGateway}},
        {.name = "other device, newer, the joined channel (no flag check either)",
         .local = kInChannel300,
         .pref_mute = true,
         .channel = 300,
         .connection = 60,
         .events = {kGateway}},
        {.name = "other device, newer, the joined channel while reconnecting",
         .local = reconnecting,
         .channel = 300,
         .connection = 60,
         .events = {other, kGateway},
         .lines = {kReplacedLine},
         .calls = {"leave"}},
        {.name = "other device, newer, moved by someone",
         .local = kInChannel300,
         .guild = 200,
         .channel = 400,
         .moved_by = kModerator,
         .connection = 60,
         .events = {kGateway}},
        {.name = "other device while not joined",
         .local = kLeft,
         .guild = 200,
         .channel = 400,
         .connection = 60,
         .events = {kGateway}},
        {.name = "server says unmuted, preferences muted",
         .local = kInChannel300,
         .pref_mute = true,
         .channel = 300,
         .connection = 51,
         .events = {kGateway},
         .calls = {"push_flags 100 true false"}},
        {.name = "server says not deafened, preferences deafened",
         .local = kInChannel300,
         .pref_deaf = true,
         .channel = 300,
         .connection = 51,
         .self_mute = true,
         .events = {kGateway},
         .calls = {"push_flags 100 true true"}},
        {.name = "flags match",
         .local = kInChannel300,
         .pref_mute = true,
         .channel = 300,
         .connection = 51,
         .self_mute = true,
         .events = {kGateway}},
        {.name = "flags differ while still connecting",
         .local = connecting,
         .pref_mute = true,
         .channel = 300,
         .connection = 51,
         .events = {kGateway}},
        {.name = "another user's state",
         .local = kInChannel300,
         .pref_mute = true,
         .user = 2,
         .moved_by = kModerator,
         .connection = 51,
         .events = {kGateway}},
    };
}

// Builds a new core for each case, so no voice state, preference or event carries over. The
// recorder is installed before the dispatch, so the follow-ups reach it and no real voice
// connection is made.
TEST(Dispatch, OwnVoiceStateRules) {
    for (const VoiceCase& c : voice_cases()) {
        SCOPED_TRACE(c.name);
        Core core;
        auto voice = std::make_shared<RecordingVoice>();
        core.inner->voice.set_control(voice);
        core.inner->voice.write([&](VoiceHolder& v) {
            v.state = c.local.state;
            if (c.local.guild) v.guild_id = id(*c.local.guild);
            if (c.local.channel) v.channel_id = id(*c.local.channel);
            if (c.local.connection) v.connection_id = id(*c.local.connection);
            // Set in every case, including the idle ones, so that connection 50 is still
            // recognised as this client's own after it has left.
            v.recent_connection_ids = {id(50), id(51)};
            if (c.local.last_join_guild) v.last_join_guild = id(*c.local.last_join_guild);
        });
        // The local preferences are the wanted flags and the reported state is what the server
        // believes. Where they differ while connected, both preferences are pushed: muted here and
        // unmuted there gives "push_flags 100 true false".
        core.inner->preferences.write([&](Preferences& p) {
            p.self_mute = c.pref_mute;
            p.self_deaf = c.pref_deaf;
        });
        VoiceState s;
        s.guild_id = id(c.guild);
        s.user_id = id(c.user);
        if (c.channel) s.channel_id = id(*c.channel);
        if (c.moved_by) s.moved_by = id(*c.moved_by);
        if (c.connection) s.connection_id = id(*c.connection);
        s.self_mute = c.self_mute;
        s.self_deaf = c.self_deaf;

        LogCapture log("client_core::voice");
        dispatch::on_dispatch(*core.inner, core.generation,
                              ev::Event::of<Kind::VoiceStateUpdate>(s));
        // The notice and the gateway event are emitted before on_dispatch returns.
        std::vector<std::string> seen;
        for (const auto& e : core.events()) {
            if (const auto* notice = std::get_if<VoiceNotice>(&e.data))
                seen.push_back(json::to_json(*notice));
            else
                seen.emplace_back(e.type_name());
        }
        EXPECT_EQ(seen, c.events);

        // The follow-ups run on the client's threads after on_dispatch has returned, so the test
        // polls until the expected number of log lines and calls is there. The deadline only
        // bounds a failing run, which the comparisons below then report. A case that expects
        // neither leaves the loop at once.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        while ((log.lines().size() < c.lines.size() || voice->calls().size() < c.calls.size()) &&
               std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        // Reaching the expected counts does not show that nothing more is coming. This gives
        // queued tasks a chance to add a surplus line or call before the exact comparison.
        settle(core);
        EXPECT_EQ(log.lines(), c.lines);
        EXPECT_EQ(voice->calls(), c.calls);
    }
}

TEST(Dispatch, AMoveThatCannotBeFollowedIsReportedAndLeavesTheClientIdle) {
    Core core;  // the server address refuses connections
    // No recorder is installed in this test, so the join is really attempted: the audio engine
    // starts, the connection fails, and the engine has to be stopped again before the failure is
    // logged.
    LogCapture log("client_core::voice");
    asio::co_spawn(
        client_core::testing::runtime(*core.client)->executor(),
        dispatch::follow_voice_change(core.inner, dispatch::VoiceFollowUp::Moved, id(301)),
        asio::use_future)
        .get();
    const auto lines = log.lines();
    // Stops the test on a wrong count, because the lines are then read by index.
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[0], kMovedLine);
    EXPECT_EQ(lines[1], "info audio engine started (Virtual)");
    EXPECT_EQ(lines[2], "info audio engine stopped");
    // Only the prefix is compared; the rest is the error text of the failed connection.
    EXPECT_TRUE(lines[3].starts_with("warning voice: following a move failed: ")) << lines[3];
    EXPECT_EQ(core.inner->voice.read([](const VoiceHolder& v) { return v.state; }),
              VoiceConnection::Idle);
}

TEST(Dispatch, ReplacedVoiceIsLeftOnlyWithoutANewerJoin) {
    Core core;
    std::uint64_t epoch = 0;
    // The holder's epoch becomes 4. A request made under epoch 3 is then out of date, as if a
    // newer join had happened in between, and must neither log nor leave; one made under 4 does
    // both.
    core.inner->voice.write([&](VoiceHolder& v) { epoch = v.epoch = 4; });
    auto voice = std::make_shared<RecordingVoice>();
    core.inner->voice.set_control(voice);
    LogCapture log("client_core::voice");
    // Blocks until the coroutine has finished, so the log and the calls can be checked right after
    // it without polling.
    const auto run = [&](std::uint64_t e) {
        asio::co_spawn(client_core::testing::runtime(*core.client)->executor(),
                       dispatch::leave_replaced_voice(core.inner, e), asio::use_future)
            .get();
    };
    run(epoch - 1);
    EXPECT_TRUE(log.lines().empty());
    EXPECT_TRUE(voice->calls().empty());
    run(epoch);
    EXPECT_EQ(log.lines(), std::vector<std::string>{kReplacedLine});
    EXPECT_EQ(voice->calls(), std::vector<std::string>{"leave"});
}

// --- Catch-up against a server that holds a history per channel.

struct History {
    kestro::test::FakeServer server;
    std::map<std::uint64_t, std::vector<Message>> channels;  // ascending; fixed before requests

    // GET /v1/channels/{id}/messages?after=&limit= answered from `channels`.
    void serve() {
        // The handler keeps a pointer to this object, so the history must stay where it is once
        // serve() has been called. A channel without an entry is answered with an empty page.
        server.on("GET", "/v1/channels/*", [this](const kestro::test::RecordedRequest& r) {
            std::uint64_t cid = 0;
            std::uint64_t after = 0;
            std::size_t limit = 0;
            // Accepts the query only with `after` first and `limit` second. A request in another
            // form gets status 400, which shows up in the tests as a failed catch-up.
            if (std::sscanf(r.path.c_str(), "/v1/channels/%lu/messages", &cid) != 1 ||
                std::sscanf(r.query.c_str(), "after=%lu&limit=%zu", &after, &limit) != 2)
                return kestro::test::Reply::text(400, "bad request");
            std::vector<Message> page;
            // Takes the messages strictly above `after`, up to the limit. With after=1009 and
            // limit=100, a history of 1000 to 1039 gives the 30 messages from 1010 on. The stored
            // order has to ascend, or a cut-off page would leave out lower ids that the next
            // request no longer asks for.
            for (const Message& m : channels[cid])
                if (m.id.value() > after && page.size() < limit) page.push_back(m);
            return kestro::test::Reply::json(200, json::to_json(page));
        });
    }

    std::vector<std::string> queries(std::uint64_t cid) const {
        std::vector<std::string> out;
        for (const auto& r : server.requests("GET", fmt::format("/v1/channels/{}/messages", cid)))
            out.push_back(r.query);
        return out;
    }
};

// Three windows cover the three outcomes: 300 is caught up with one page, 301 misses more than
// five pages can bring, and 302 is open but holds no message to continue from.
TEST(CatchUp, FetchesWhatEachWindowMissedWithinFivePages) {
    History history;
    history.channels[300] = messages(300, 1000, 1039);  // 30 missed
    history.channels[301] = messages(301, 2000, 2600);  // 600 missed
    history.serve();
    Core core(history.server.url());
    fill_window(core, 300, messages(300, 1000, 1009));
    fill_window(core, 301, messages(301, 1990, 2000));
    // Opened without a page, so there is no last id to ask after. The catch-up drops this window
    // without sending a request.
    core.inner->store.write(core.generation, [](store::Store& s) { s.open_window(id(302)); });
    core.events();

    core.catch_up();
    const auto events = core.events();

    // The reply holds 30 messages, fewer than the limit of 100, so no second page is requested.
    EXPECT_EQ(history.queries(300), std::vector<std::string>{"after=1009&limit=100"});
    std::vector<std::uint64_t> missed;
    for (std::uint64_t i = 1010; i <= 1039; ++i) missed.push_back(i);
    EXPECT_EQ(created_ids(events, 300), missed);
    EXPECT_EQ(window_ids(core, 300).size(), 40u);

    EXPECT_EQ(history.queries(301),
              (std::vector<std::string>{"after=2000&limit=100", "after=2100&limit=100",
                                        "after=2200&limit=100", "after=2300&limit=100",
                                        "after=2400&limit=100"}));
    // Five pages of 100 bring 2001 to 2500, and 2501 to 2600 are still missing. The fetched
    // messages are forwarded all the same, but the window is dropped because it would end before
    // the newest message.
    EXPECT_EQ(created_ids(events, 301).size(), 500u);
    EXPECT_FALSE(has_window(core, 301));

    EXPECT_TRUE(history.queries(302).empty());
    EXPECT_FALSE(has_window(core, 302));
    // One request for channel 300 and five for 301.
    EXPECT_EQ(history.server.request_count(), 6u);
    // Neither dropped window can be trusted by the page; the caught-up one can.
    auto stale = stale_ids(events);
    // Sorted because the order in which the windows are given up is not part of what is checked.
    std::sort(stale.begin(), stale.end());
    EXPECT_EQ(stale, (std::vector<std::uint64_t>{301, 302}));
}

TEST(CatchUp, AnOwnMessageSentAboveAGapDoesNotHideIt) {
    History history;
    history.channels[300] = messages(300, 1000, 1050);
    history.serve();
    Core core(history.server.url());
    fill_window(core, 300, messages(300, 1000, 1009));
    // Sent over REST while the gateway was down: 1010 to 1049 were never received.
    core.inner->store.insert_sent_message(core.generation, message(1050, 300));
    core.events();

    core.catch_up();

    // The highest id in the window is 1050, but the fetch has to start after 1009, the last
    // message before the gap. Asking after 1050 would return nothing, and 1010 to 1049 would stay
    // missing unnoticed.
    EXPECT_EQ(history.queries(300), std::vector<std::string>{"after=1009&limit=100"});
    std::vector<std::uint64_t> all;
    for (std::uint64_t i = 1000; i <= 1050; ++i) all.push_back(i);
    // The reply holds 41 messages, 1010 to 1050. Merged with the ten seeded ones and the own
    // message they give 51 ids in ascending order, with 1050 present once.
    EXPECT_EQ(window_ids(core, 300), all);
    // The own message was in the window already, so it is not forwarded again.
    EXPECT_EQ(created_ids(core.events(), 300).size(), 40u);
}

TEST(CatchUp, AFailedFetchCostsOnlyItsWindow) {
    struct Failure {
        const char* name;
        kestro::test::Reply reply;
    };
    // The second reply has status 200 and is valid JSON, but is an object where a list is
    // expected, so a successful status alone must not count as a successful fetch.
    const std::vector<Failure> failures = {
        {"server error", kestro::test::Reply::json(500, R"({"code":50000,"message":"boom"})")},
        {"not a list of messages", kestro::test::Reply::json(200, R"({"id":"1"})")},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.name);
        History history;
        history.channels[301] = messages(301, 2000, 2005);
        history.serve();
        // Answers one request for channel 300 in place of the wildcard route, while channel 301 is
        // still served from the history.
        history.server.once("GET", "/v1/channels/300/messages", f.reply);
        Core core(history.server.url());
        fill_window(core, 300, messages(300, 1000, 1009));
        fill_window(core, 301, messages(301, 2000, 2002));
        core.events();

        LogCapture log("client_core::dispatch");
        core.catch_up();

        EXPECT_EQ(stale_ids(core.events()), std::vector<std::uint64_t>{300});
        EXPECT_FALSE(has_window(core, 300));
        // The neighbour is caught up normally: 2000 to 2002 were seeded and 2003 to 2005 fetched.
        EXPECT_EQ(window_ids(core, 301),
                  (std::vector<std::uint64_t>{2000, 2001, 2002, 2003, 2004, 2005}));
        const auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string prefix = "info catching up channel 300 failed: ";
        // Searching backwards from position 0 can match only at the start, so this checks the
        // prefix. The error text after it differs between the two failures.
        EXPECT_EQ(lines[0].rfind(prefix, 0), 0u) << lines[0];
    }
}

// A fetch that runs out of time drops its window like any other failure. It is the only window:
// a neighbour's fetch would run under the same short limit, which a loaded machine can overrun
// too. That the client goes on after a timed-out request is the HTTP client's own test.
TEST(CatchUp, AFetchThatTimesOutDropsItsWindow) {
    History history;
    history.serve();
    history.server.once("GET", "/v1/channels/300/messages", kestro::test::Reply::freeze());
    // Half a second in place of the default 15 keeps the wait for the timeout short.
    Core core(history.server.url(), std::chrono::milliseconds(500));
    fill_window(core, 300, messages(300, 1000, 1009));
    core.events();

    LogCapture log("client_core::dispatch");
    core.catch_up();

    EXPECT_EQ(stale_ids(core.events()), std::vector<std::uint64_t>{300});
    EXPECT_FALSE(has_window(core, 300));
    EXPECT_EQ(log.lines(),
              std::vector<std::string>{"info catching up channel 300 failed: request timed out"});
}

TEST(CatchUp, StopsWithoutInsertingOnceTheSessionEnded) {
    History history;
    history.channels[300] = messages(300, 1000, 1020);
    history.channels[301] = messages(301, 2000, 2020);
    // The handler needs the core, but the core can be built only once the server's address is
    // known. The pointer closes that circle and is set before catch_up() sends the first request.
    Core* core_ptr = nullptr;
    // The session ends while the first page is on its way.
    history.server.on("GET", "/v1/channels/*", [&](const kestro::test::RecordedRequest&) {
        // Begins the next session before the reply is sent, so the page is sure to arrive under a
        // generation that has ended.
        session::begin(*core_ptr->inner, "http://127.0.0.1:9", Secret("next"));
        // These messages follow directly on the seeded 1009 and would be inserted and forwarded in
        // a live session, so their absence is due to the ended session alone.
        return kestro::test::Reply::json(200, json::to_json(messages(300, 1010, 1020)));
    });
    Core core(history.server.url());
    core_ptr = &core;
    fill_window(core, 300, messages(300, 1000, 1009));
    // A second window that is also behind, so that the single counted request shows the catch-up
    // stopping before the next channel.
    fill_window(core, 301, messages(301, 2000, 2009));
    core.events();

    core.catch_up();

    EXPECT_EQ(history.server.request_count(), 1u);
    EXPECT_TRUE(created_ids(core.events(), 300).empty());
}

}  // namespace
