/*
 * Checks the JSON form of client events and the delivery rules of EventHub. The first half
 * serializes hand-built values and compares whole strings, so key order, nulls and number
 * formatting all count. The second half emits UploadProgress events whose sent field serves as an
 * event number. The hub queues them for the streams made from subscribe(), and the drain helpers
 * turn a queue back into a list of numbers. From those lists the tests check ordering, late
 * subscription, dropped streams, resync on a full queue and concurrent emitters.
 */
#include "client_core/events.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <cmath>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using namespace client_core;
using protocol::Snowflake;

// Stands in for a gateway dispatch event: the stream must write whatever it holds unchanged.
struct TypingStart {
    Snowflake channel_id;
    Snowflake user_id;
};

}  // namespace

// A template can be specialized only in a namespace that encloses it, so the unnamed namespace is
// closed before this and reopened after it. The specialization also has to precede the first use
// that would instantiate the codec for TypingStart.
template <>
struct protocol::json::Codec<TypingStart> {
    static std::string expected() { return "a test event"; }
    static void write(Writer& w, const TypingStart& e) {
        // raw() takes ready-made JSON, so the fragments must balance between them: this one opens
        // two objects and the last one closes both. The ids go through the Snowflake codec, which
        // quotes them, 200 becoming "200".
        w.raw(R"({"t":"typingStart","d":{"channelId":)");
        Codec<Snowflake>::write(w, e.channel_id);
        w.raw(R"(,"userId":)");
        Codec<Snowflake>::write(w, e.user_id);
        w.raw("}}");
    }
};

namespace {

// Leaves avatar, banner and bot at their defaults, which user_keys in event_cases() expects as
// null, null and false. The non-ASCII display name is expected unescaped.
protocol::model::User profile_user() {
    protocol::model::User user;
    user.id = Snowflake(7);
    user.username = "ayse";
    user.display_name = "Ayşe";
    user.bio = "merhaba";
    return user;
}

// Has to build the same value on each call: event_cases() puts one result in the event and makes
// the expected JSON from another.
protocol::rest::GuildSnapshot sample_guild() {
    protocol::rest::GuildSnapshot snapshot;
    snapshot.guild.id = Snowflake(100);
    snapshot.guild.name = "Kestro";
    snapshot.guild.owner_id = Snowflake(7);
    snapshot.presence_version = 3;
    return snapshot;
}

protocol::model::Message sample_message() {
    protocol::model::Message message;
    message.id = Snowflake(900);
    message.channel_id = Snowflake(200);
    message.author_id = Snowflake(7);
    // The quotes need escaping once. If the ack escaped the nested message again, it would no
    // longer contain the message's own JSON.
    message.content = "selam \"dünya\"";
    message.nonce = "01HZX3N5Y8J6K2M4P7Q9R1S3T5";
    return message;
}

struct EventCase {
    ClientEvent event;
    std::string json;
};

// One case per event type, in declaration order, plus the shapes that matter: nulls written,
// tags first, nested records unchanged.
std::vector<EventCase> event_cases() {
    ClientSnapshot signed_out;
    // The other fields stay untouched, so the expected text of this row also pins the defaults: me
    // null, empty lists, voice idle, status online, eventSeq 0.
    signed_out.connection = {ConnectionState::Offline, std::nullopt};

    ClientSnapshot signed_in;
    signed_in.me = Me{profile_user(), "https://chat.example"};
    signed_in.guilds = {sample_guild()};
    signed_in.connection = {ConnectionState::Connected, 42};
    signed_in.voice = {VoiceConnection::Connected, Snowflake(100), Snowflake(300), true, false};
    signed_in.status = protocol::model::StatusSetting::DoNotDisturb;
    // Part of the snapshot's data and written inside it as eventSeq, unlike the seq of an event,
    // which stands beside type and data.
    signed_in.event_seq = 41;

    VoiceStats stats;
    stats.rtt_ms = 12.5f;
    // Expected as 0.1, so it has to be formatted as a float; widened to double first, it would
    // read 0.10000000149011612.
    stats.loss_in_pct = 0.1f;
    stats.in_kbps = 48;
    // JSON has no NaN, so this is expected as null. The audioLevels row with minus infinity covers
    // the same rule.
    stats.jitter_buffer_ms = std::numeric_limits<float>::quiet_NaN();
    // Positional, in the order of the expected keys: fps 30, dropped 1, freezes 0, freezeMs 0,
    // width 1920, height 1080, kbps 2500.5, lossPct 0, jitterMs 3, bufferMs 40. Floating-point
    // fields keep a decimal even when whole, so fps reads 30.0, while the counter dropped reads 1.
    stats.stream_in = StreamInStats{30, 1, 0, 0, 1920, 1080, 2500.5f, 0, 3, 40};

    // Guild and message come from their own serializer, so a change to their format needs no edit
    // in the rows that nest them.
    const std::string guild = json::to_json(sample_guild());
    const std::string message = json::to_json(sample_message());
    // Kept without the enclosing braces, because me is written flat: serverUrl follows bot in the
    // same object.
    const std::string user_keys =
        R"("id":"7","username":"ayse","displayName":"Ayşe","avatar":null,"banner":null,)"
        R"("bio":"merhaba","bot":false)";

    // Rows of one type must stay adjacent, or JsonFormOfEveryType lists that type twice. An event
    // that was given no number is written without seq; the one numbered 42 ends with it. Ids are
    // strings, as the speaking row shows with the largest 64-bit value, which a JavaScript number
    // could not hold exactly, while the byte counts of uploadProgress are plain numbers.
    return {
        {{ConnectionStatus{ConnectionState::Connecting, std::nullopt}},
         R"({"type":"connection","data":{"state":"connecting","pingMs":null}})"},
        {{ConnectionStatus{ConnectionState::Reconnecting, 87}},
         R"({"type":"connection","data":{"state":"reconnecting","pingMs":87}})"},
        {{ConnectionStatus{ConnectionState::Connected, 9}, 42},  // numbered by a hub
         R"({"type":"connection","data":{"state":"connected","pingMs":9},"seq":42})"},
        {{signed_out},
         R"({"type":"snapshot","data":{"me":null,"guilds":[],)"
         R"("connection":{"state":"offline","pingMs":null},)"
         R"("voice":{"state":"idle","guildId":null,"channelId":null,"selfMute":false,"selfDeaf":false},)"
         R"("status":"online","dms":[],"relationships":[],"soundServerLost":false,"eventSeq":0}})"},
        {{signed_in},
         R"({"type":"snapshot","data":{"me":{)" + user_keys +
             R"(,"serverUrl":"https://chat.example"},"guilds":[)" + guild +
             R"(],"connection":{"state":"connected","pingMs":42},)"
             R"("voice":{"state":"connected","guildId":"100","channelId":"300","selfMute":true,"selfDeaf":false},)"
             R"("status":"doNotDisturb","dms":[],"relationships":[],"soundServerLost":false,)"
             R"("eventSeq":41}})"},
        {{sample_guild()}, R"({"type":"guild","data":)" + guild + "}"},
        {{GatewayEvent(TypingStart{Snowflake(200), Snowflake(8)})},
         R"({"type":"gateway","data":{"t":"typingStart","d":{"channelId":"200","userId":"8"}}})"},
        {{MessageAck{"n1", sample_message()}},
         R"({"type":"messageAck","data":{"nonce":"n1","message":)" + message + "}}"},
        {{MessageFailed{"n2", ClientError::SignedOut{}}},
         R"({"type":"messageFailed","data":{"nonce":"n2","error":{"code":10009,"message":"signed out"}}})"},
        {{MessageFailed{"n3", protocol::ApiError(protocol::ApiError::RateLimited{250})}},
         R"({"type":"messageFailed","data":{"nonce":"n3","error":)"
         R"({"code":42900,"message":"rate limited, retry after 250 ms","retryAfterMs":250}}})"},
        {{MessagesStale{Snowflake(300)}}, R"({"type":"messagesStale","data":{"channelId":"300"}})"},
        {{VoiceStatus{}},
         R"({"type":"voice","data":{"state":"idle","guildId":null,"channelId":null,"selfMute":false,"selfDeaf":false}})"},
        {{VoiceNotice{VoiceNotice::OtherDevice{}}},
         R"({"type":"voiceNotice","data":{"kind":"otherDevice"}})"},
        {{VoiceNotice{VoiceNotice::Moved{Snowflake(100), Snowflake(301), Snowflake(9)}}},
         R"({"type":"voiceNotice","data":{"kind":"moved","guildId":"100","channelId":"301","by":"9"}})"},
        {{VoiceNotice{VoiceNotice::Disconnected{Snowflake(100), Snowflake(9)}}},
         R"({"type":"voiceNotice","data":{"kind":"disconnected","guildId":"100","by":"9"}})"},
        {{Speaking{Snowflake(18446744073709551615ull), true}},
         R"({"type":"speaking","data":{"userId":"18446744073709551615","speaking":true}})"},
        {{AudioLevels{-42.5f, -60, false}},
         R"({"type":"audioLevels","data":{"inputDb":-42.5,"voiceDb":-60.0,"speaking":false}})"},
        {{AudioLevels{-std::numeric_limits<float>::infinity(), 0.1f, true}},
         R"({"type":"audioLevels","data":{"inputDb":null,"voiceDb":0.1,"speaking":true}})"},
        {{DeviceError{true, "device \"USB Mic\" vanished"}},
         R"({"type":"deviceError","data":{"input":true,"message":"device \"USB Mic\" vanished"}})"},
        {{DeviceRecovered{false}}, R"({"type":"deviceRecovered","data":{"input":false}})"},
        {{SoundServer{false}}, R"({"type":"soundServer","data":{"answering":false}})"},
        {{StreamLive{Snowflake(8), false}},
         R"({"type":"stream","data":{"userId":"8","live":false}})"},
        {{ShareState{true, 2560u, 1440u}},
         R"({"type":"shareState","data":{"sharing":true,"width":2560,"height":1440}})"},
        {{ShareState{}},
         R"({"type":"shareState","data":{"sharing":false,"width":null,"height":null}})"},
        {{UploadProgress{"u-1", 65536, 10000000000ull}},
         R"({"type":"uploadProgress","data":{"uploadId":"u-1","sent":65536,"total":10000000000}})"},
        {{stats},
         R"({"type":"voiceStats","data":{"rttMs":12.5,"lossInPct":0.1,"lossOutPct":0.0,)"
         R"("inKbps":48.0,"outKbps":0.0,"jitterMs":0.0,"jitterBufferMs":null,)"
         R"("estimatedLatencyMs":null,"shareOut":null,"streamIn":{"fps":30.0,"dropped":1,)"
         R"("freezes":0,"freezeMs":0.0,"width":1920,"height":1080,"kbps":2500.5,"lossPct":0.0,)"
         R"("jitterMs":3.0,"bufferMs":40.0}}})"},
        {{Watching{Snowflake(8), true}},
         R"({"type":"watching","data":{"userId":"8","watching":true}})"},
        {{ClientError::gateway_closed(4004)},
         R"x({"type":"error","data":{"code":10010,"message":"gateway closed the connection (code 4004)"}})x"},
        {{Resync{}}, R"({"type":"resync","data":null})"},
    };
}

TEST(ClientEvent, JsonFormOfEveryType) {
    std::vector<std::string> types_seen;
    for (const auto& c : event_cases()) {
        SCOPED_TRACE(c.json);
        EXPECT_EQ(json::to_json(c.event), c.json);
        // Comparing with the last name alone is enough to fold neighbouring rows together: the
        // three connection rows leave one entry.
        if (types_seen.empty() || types_seen.back() != c.event.type_name())
            types_seen.emplace_back(c.event.type_name());
    }
    // Compared as a sequence, so a name added here needs a row at the matching place in
    // event_cases(), and the reverse.
    const std::vector<std::string> all = {
        "connection",    "snapshot",       "guild",           "gateway",     "messageAck",
        "messageFailed", "messagesStale",  "voice",           "voiceNotice", "speaking",
        "audioLevels",   "deviceError",    "deviceRecovered", "soundServer", "stream",
        "shareState",    "uploadProgress", "voiceStats",      "watching",    "error",
        "resync"};
    EXPECT_EQ(types_seen, all);
}

TEST(ClientEvent, GatewayEventKeepsItsTypeAndSharesNothingMutable) {
    ClientEvent event{GatewayEvent(TypingStart{Snowflake(1), Snowflake(2)})};
    // The checks below look into the copy, so the stored type has to survive copying as well as
    // the wrapping in GatewayEvent.
    ClientEvent copy = event;
    const auto& held = std::get<GatewayEvent>(copy.data);
    ASSERT_NE(held.get<TypingStart>(), nullptr);
    EXPECT_EQ(held.get<TypingStart>()->user_id, Snowflake(2));
    // Asking for a type other than the stored one gives null instead of a misread value.
    EXPECT_EQ(held.get<int>(), nullptr);
    EXPECT_EQ(json::to_json(copy), json::to_json(event));
}

TEST(UserVolumes, MapIsWrittenInNumericKeyOrderAndReadsBack) {
    // 9 sorts after 10 as text; the map must order by value.
    UserVolumeMap volumes{{Snowflake(10), {0.5f, 1.0f}}, {Snowflake(9), {1.25f, 0.0f}}};
    const std::string text = json::to_json(volumes);
    EXPECT_EQ(text, R"({"9":{"voice":1.25,"stream":0.0},"10":{"voice":0.5,"stream":1.0}})");
    auto back = json::from_bytes<UserVolumeMap>(text);
    ASSERT_TRUE(back) << back.error().text();
    EXPECT_EQ(*back, volumes);
    // A missing key plays at full volume.
    auto partial = json::from_bytes<UserVolumes>(R"({"voice":0.5})");
    ASSERT_TRUE(partial) << partial.error().text();
    // Only stream was left out of the text, so it becomes 1.0 while voice keeps the 0.5 that was
    // read.
    EXPECT_EQ(*partial, (UserVolumes{0.5f, 1.0f}));
}

TEST(PendingMessage, WritesItsNonce) {
    EXPECT_EQ(json::to_json(PendingMessage{"01HZX3N5Y8J6K2M4P7Q9R1S3T5"}),
              R"({"nonce":"01HZX3N5Y8J6K2M4P7Q9R1S3T5"})");
}

// ---------------------------------------------------------------------------------------------
// The hub.

ClientEvent numbered(std::uint64_t n) {
    // Only the number differs between these events. It is separate from seq, which is left unset
    // here and filled in by the hub.
    return {UploadProgress{"u", n, 0}};
}

std::uint64_t number_of(const ClientEvent& event) {
    // std::get throws on any other event type, a Resync included, so streams that may hold one are
    // read with drain_marked instead.
    return std::get<UploadProgress>(event.data).sent;
}

std::vector<std::uint64_t> drain_ids(EventStream& stream) {
    // Takes what is queued at this moment without waiting, and leaves the stream empty.
    std::vector<std::uint64_t> out;
    while (auto event = stream.try_recv()) out.push_back(number_of(*event));
    return out;
}

TEST(EventHub, EmitWithoutSubscribersDropsTheEvent) {
    EventHub hub;
    hub.emit(numbered(1));
    // Subscribed after the emit on purpose: the hub keeps no backlog, so the new stream has
    // nothing to read.
    EventStream late(hub.subscribe());
    EXPECT_TRUE(drain_ids(late).empty());
}

TEST(EventHub, LaterSubscriberSeesOnlyLaterEventsInTheSameOrder) {
    EventHub hub;
    EventStream first(hub.subscribe());
    hub.emit(numbered(1));
    hub.emit(numbered(2));
    // Joins between events 2 and 3, so its queue begins at 3 while the first stream holds all
    // four.
    EventStream second(hub.subscribe());
    hub.emit(numbered(3));
    hub.emit(numbered(4));
    EXPECT_EQ(drain_ids(first), (std::vector<std::uint64_t>{1, 2, 3, 4}));
    EXPECT_EQ(drain_ids(second), (std::vector<std::uint64_t>{3, 4}));
}

TEST(EventHub, DroppedStreamIsRemovedAtTheNextEmitAndTheOthersStillReceive) {
    EventHub hub;
    std::vector<std::unique_ptr<EventStream>> streams;
    // Held by pointer so that single streams can be destroyed while the others keep their index.
    for (int i = 0; i < 5; ++i) streams.push_back(std::make_unique<EventStream>(hub.subscribe()));
    hub.emit(numbered(1));
    streams[1].reset();
    streams[3].reset();
    // Only noticed when the next event goes out.
    EXPECT_EQ(hub.subscriber_count(), 5u);
    // This emit removes the two dead subscribers and must still reach the three around them. A
    // removal that skipped a neighbour would leave a list without its 2.
    hub.emit(numbered(2));
    EXPECT_EQ(hub.subscriber_count(), 3u);
    hub.emit(numbered(3));
    for (int i : {0, 2, 4})
        EXPECT_EQ(drain_ids(*streams[i]), (std::vector<std::uint64_t>{1, 2, 3}));
}

TEST(EventHub, EverySubscriberOwnsItsCopy) {
    EventHub hub;
    EventStream a(hub.subscribe());
    EventStream b(hub.subscribe());
    ClientSnapshot snapshot;
    snapshot.guilds = {sample_guild()};
    hub.emit({snapshot});
    auto ea = a.try_recv();
    auto eb = b.try_recv();
    ASSERT_TRUE(ea && eb);
    // Alters one received event in place. If the two queues shared the guild list, the snapshot
    // taken from b would lose its guild too.
    std::get<ClientSnapshot>(ea->data).guilds.clear();
    EXPECT_EQ(std::get<ClientSnapshot>(eb->data), snapshot);
}

TEST(EventHub, StreamYieldsQueuedEventsThenNoneOnceTheHubIsGone) {
    auto hub = std::make_unique<EventHub>();
    EventStream stream(hub->subscribe());
    hub->emit(numbered(1));
    hub->emit(numbered(2));
    // The hub goes before anything is read: the queued events must outlive it, and recv() must
    // then return none. Without that end the coroutine would stay suspended and never deliver its
    // result.
    hub.reset();
    asio::io_context io;
    auto result = asio::co_spawn(
        io,
        [&]() -> asio::awaitable<std::vector<std::uint64_t>> {
            std::vector<std::uint64_t> seen;
            while (auto event = co_await stream.recv()) seen.push_back(number_of(*event));
            co_return seen;
        },
        asio::use_future);
    // Runs the coroutine to its end on this thread, so the future is ready when get() is called,
    // and an exception from the coroutine would be rethrown there.
    io.run();
    EXPECT_EQ(result.get(), (std::vector<std::uint64_t>{1, 2}));
}

// The numbers of what a stream holds, 0 standing for a resync.
std::vector<std::uint64_t> drain_marked(EventStream& stream) {
    std::vector<std::uint64_t> out;
    // 0 is free to mark a resync because the test using this helper numbers its events from 1.
    while (auto event = stream.try_recv())
        out.push_back(std::holds_alternative<Resync>(event->data) ? 0 : number_of(*event));
    return out;
}

TEST(EventHub, ASubscriberTooFarBehindGetsOneResyncInPlaceOfWhatItHadNotRead) {
    // The JSON of one such event is 68 bytes long, so the size bound below is 2 * 68 + 34 = 170:
    // room for two events (136) but not for three (204).
    const std::size_t one = json::to_json(numbered(1)).size();
    struct Case {
        const char* what;
        // Event count, then bytes. Each row makes one limit tight and leaves the other out of
        // reach: six small events come nowhere near 1 << 20 bytes, nor near a count of 100.
        QueueBound bound;
        std::vector<std::uint64_t> behind;  // what the subscriber that read nothing holds
    };
    // Two events fit either way, so the third drops 1 to 3 for one resync. By count, 5 is the
    // third again and 6 follows its resync; by size the resync weighs nothing, so 6 is it.
    const Case cases[] = {
        {"by count", {2, 1u << 20}, {0, 6}},
        {"by size", {100, 2 * one + one / 2}, {0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EventHub hub(c.bound);
        EventStream behind(hub.subscribe());
        EventStream along(hub.subscribe());
        std::vector<std::uint64_t> read_along;
        for (std::uint64_t n = 1; n <= 6; ++n) {
            hub.emit(numbered(n));
            // Drained after each emit, so this queue holds at most one event and stays under both
            // bounds, while the other stream is left unread until the loop ends.
            for (auto got : drain_marked(along)) read_along.push_back(got);
        }
        EXPECT_EQ(drain_marked(behind), c.behind);
        // A subscriber that keeps up loses nothing.
        EXPECT_EQ(read_along, (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6}));
    }
}

// Emitters on several threads, subscribers reading asynchronously on another, and subscribers
// dropped mid-stream: every live subscriber sees every event, each emitter's events in its own
// order, and all subscribers the same total order.
TEST(EventHub, ConcurrentEmitsReachEverySubscriberInOneCommonOrder) {
    constexpr int kEmitters = 4;
    // Emitter e sends e * 2000 + i, so the ranges do not overlap and dividing a number by 2000
    // names its emitter: 4001 comes from emitter 2.
    constexpr std::uint64_t kPerEmitter = 2000;
    constexpr int kReaders = 3;
    EventHub hub;

    std::vector<EventStream> streams;
    // Subscribed before any emitter starts, so each reader is owed all 8000 events.
    for (int i = 0; i < kReaders; ++i) streams.emplace_back(hub.subscribe());
    std::vector<std::unique_ptr<EventStream>> quitters;
    for (int i = 0; i < 2; ++i) quitters.push_back(std::make_unique<EventStream>(hub.subscribe()));

    asio::io_context io;
    std::vector<std::future<std::vector<std::uint64_t>>> seen;
    // Sized before the coroutines are spawned, as streams is: each coroutine holds references to
    // its elements, which a later reallocation would leave dangling.
    std::vector<std::vector<std::uint64_t>> numbers(kReaders);  // the hub's, as each reader saw
    for (int r = 0; r < kReaders; ++r) {
        seen.push_back(asio::co_spawn(
            io,
            [&stream = streams[r],
             &seqs = numbers[r]]() -> asio::awaitable<std::vector<std::uint64_t>> {
                std::vector<std::uint64_t> out;
                // The count is what ends a reader, since the hub lives on past the reading and
                // recv() would go on waiting for a further event.
                while (out.size() < kEmitters * kPerEmitter) {
                    auto event = co_await stream.recv();
                    if (!event) break;
                    out.push_back(number_of(*event));
                    seqs.push_back(event->seq);
                }
                co_return out;
            },
            asio::use_future));
    }
    // Started after the coroutines are spawned, because run() returns at once when it finds no
    // work. All readers share this one thread, and their results are looked at only after it is
    // joined.
    std::thread reader([&] { io.run(); });

    std::vector<std::thread> emitters;
    for (int e = 0; e < kEmitters; ++e) {
        emitters.emplace_back([&, e] {
            for (std::uint64_t i = 0; i < kPerEmitter; ++i) {
                hub.emit(numbered(static_cast<std::uint64_t>(e) * kPerEmitter + i));
                // Emitter 0 alone does this, once, right after sending number 1000, so the vector
                // has a single writer while the other threads may be in the middle of an emit.
                if (e == 0 && i == kPerEmitter / 2) quitters.clear();
            }
        });
    }
    for (auto& t : emitters) t.join();
    reader.join();

    std::vector<std::vector<std::uint64_t>> results;
    for (auto& f : seen) results.push_back(f.get());
    ASSERT_EQ(results[0].size(), kEmitters * kPerEmitter);
    std::vector<std::uint64_t> next(kEmitters);
    // next[e] is the number due from emitter e, starting at 0, 2000, 4000 and 6000. Emitters may
    // interleave freely, so 0, 2000, 1 passes and 0, 2 fails. Together with the total of 8000
    // checked above, this also rules out a lost or repeated event.
    for (int e = 0; e < kEmitters; ++e) next[e] = static_cast<std::uint64_t>(e) * kPerEmitter;
    for (std::uint64_t n : results[0]) {
        auto e = n / kPerEmitter;
        ASSERT_EQ(n, next[e]) << "emitter " << e << " out of order";
        ++next[e];
    }
    for (int r = 1; r < kReaders; ++r) EXPECT_EQ(results[r], results[0]);
    // Emitter 0 alone sends 999 more events after dropping the quitters, so a later emit has had
    // the chance to remove both.
    EXPECT_EQ(hub.subscriber_count(), static_cast<std::size_t>(kReaders));
    // The hub's numbers run 1, 2, ... in that common order.
    for (std::size_t r = 0; r < numbers.size(); ++r) {
        ASSERT_EQ(numbers[r].size(), kEmitters * kPerEmitter);
        for (std::size_t i = 0; i < numbers[r].size(); ++i) ASSERT_EQ(numbers[r][i], i + 1) << r;
    }
    // The last number equals the count of emits: none was skipped or given out twice.
    EXPECT_EQ(hub.last_seq(), kEmitters * kPerEmitter);
}

}  // namespace
