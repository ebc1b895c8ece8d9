/*
 * Tests the core client from creation to the end of its sessions. Where a test needs a session it
 * calls `session::begin` on the inner core instead of logging in, and usually keeps the returned
 * command receiver, so that what the core tells the gateway can be read back. Results show up in
 * four places: events drained from a subscribed stream, commands drained from that receiver, the
 * log, and the storage behind the client. A stream has to be subscribed before the action it
 * watches, and coroutine calls go through `run`, which blocks the test until they are done.
 */
#include "client_core/client.hpp"
#include "client_core/calls.hpp"
#include "client_core/inner.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "client_core/testing/access.hpp"
#include "client_core/testing/log_capture.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/push_to_talk_recorder.hpp"
#include "protocol/json/json.hpp"
#include "support/fake_server.hpp"

namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using namespace client_core;
using client_core::testing::LogCapture;
using client_core::testing::MemoryStorage;
using protocol::rest::Secret;

// Settings shared by the tests, which differ in the storage they pass in. The user agent has to be
// usable as a header value, or `Client::create` returns an error.
ClientConfig client_config(std::shared_ptr<Storage> storage) {
    ClientConfig config;
    config.user_agent = ClientConfig::app_user_agent("Kestro", "0.1.21");
    config.request_timeout = std::chrono::seconds(15);
    config.connect_timeout = std::chrono::seconds(10);
    config.storage = std::move(storage);
    config.message_window = 200;
    return config;
}

// The default argument is evaluated anew for each call, so two clients made without a storage
// share no stored state. The failure text is built only when there is an error to read.
Client make_client(std::shared_ptr<Storage> storage = std::make_shared<MemoryStorage>()) {
    auto client = Client::create(client_config(std::move(storage)));
    EXPECT_TRUE(client) << (client ? "" : to_string(client.error()));
    return std::move(*client);
}

// A call run to its end on the core's executor.
template <class T>
T run(const Client& client, asio::awaitable<T> work) {
    // `use_future` turns the coroutine into a future, and `get()` holds the test thread until the
    // core's executor has finished it. An exception that leaves the coroutine is thrown again
    // here.
    return asio::co_spawn(client_core::testing::runtime(client)->executor(), std::move(work),
                          asio::use_future)
        .get();
}

// What the stream told, in order, without the hub's numbers (the hub's own tests check those).
std::vector<std::string> drain(EventStream& stream) {
    std::vector<std::string> out;
    // `try_recv` does not wait, so this takes just what is queued by now. Whatever should appear
    // has to be emitted before the drain, and a second drain shows later events alone.
    while (auto event = stream.try_recv()) {
        // With the number at zero the text of an event does not depend on how many came before it.
        // A test about the numbers themselves has to read the stream directly.
        event->seq = 0;
        out.push_back(json::to_json(*event));
    }
    return out;
}

// Empties the queue without waiting, moving each command out, so the result is what was sent since
// the last drain, in order.
std::vector<GatewayCommand> drain(Receiver<GatewayCommand>& rx) {
    std::vector<GatewayCommand> out;
    while (auto cmd = rx.try_receive()) out.push_back(std::move(*cmd));
    return out;
}

// Either half may be absent: a change of the idle flag carries no status, and a change of the
// status carries no idle flag.
GatewayCommand presence(std::optional<bool> idle, std::optional<StatusSetting> status) {
    return GatewayCommand{GatewayCommand::Presence{idle, status}};
}

// Just the id and the name are set. The other fields keep their defaults, which show up as null or
// false in the JSON a test compares.
protocol::model::User sample_user() {
    protocol::model::User user;
    user.id = protocol::Snowflake(7);
    user.username = "ayse";
    return user;
}

// The core behind the handle is not the product's to touch: a holder of a `Client` has its
// calls, and only tests reach the inside (client_core/testing/access.hpp).
template <class C>
constexpr bool reaches_inner = requires(const C& c) {
    c.inner();
};
template <class C>
constexpr bool reaches_runtime = requires(const C& c) {
    c.runtime();
};
// A missing or inaccessible member makes the requires-expression false instead of stopping the
// build, because it depends on a template parameter. Making either accessor public would turn its
// constant true and break the build here.
static_assert(!reaches_inner<Client> && !reaches_runtime<Client>);

TEST(ClientCreate, SignedOutSnapshotAndNoEvents) {
    auto client = make_client();
    auto stream = client.subscribe();
    EXPECT_EQ(client.me(), std::nullopt);
    // The whole text is compared, so a new, renamed or reordered snapshot field fails this test.
    // `eventSeq` is 0 because nothing has been emitted yet.
    EXPECT_EQ(json::to_json(client.get_snapshot()),
              R"({"me":null,"guilds":[],"connection":{"state":"offline","pingMs":null},)"
              R"("voice":{"state":"idle","guildId":null,"channelId":null,"selfMute":false,"selfDeaf":false},)"
              R"("status":"online","dms":[],"relationships":[],"soundServerLost":false,)"
              R"("eventSeq":0})");
    EXPECT_EQ(drain(stream), std::vector<std::string>{});
}

TEST(ClientCreate, UserAgentThatIsNoHeaderValueFailsAsNetworkError) {
    auto config = client_config(std::make_shared<MemoryStorage>());
    // The line break is what rules this out as a header value. Creation has to report it as an
    // error value at once, not leave it to the first request.
    config.user_agent = "Kestro/0.1.21\nX-Evil: 1";
    auto client = Client::create(std::move(config));
    ASSERT_FALSE(client);
    EXPECT_EQ(client.error().code(), 10001u);
    // `rfind` with position 0 can match only at the very start, so this asks whether the text
    // begins with the prefix.
    EXPECT_EQ(to_string(client.error()).rfind("network error: ", 0), 0u);
}

TEST(ClientCreate, StoredPreferencesAreLoaded) {
    Preferences stored;
    // `self_mute` stays at its default here, so the muted state seen below can come only from the
    // rule that ties it to being deafened.
    stored.self_deaf = true;
    auto client = make_client(std::make_shared<MemoryStorage>(stored));
    auto voice = client.get_snapshot().voice;
    EXPECT_TRUE(voice.self_deaf);
    EXPECT_TRUE(voice.self_mute);  // deafened implies muted
}

TEST(ClientCreate, UnreadablePreferencesGiveDefaultsAndOneWarning) {
    auto storage = std::make_shared<MemoryStorage>();
    storage->fail_loads("disk gone");
    // The capture has to exist before the client does, since the warning is written while the
    // client is being created.
    LogCapture log("client_core::client");
    auto client = make_client(storage);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning preferences unavailable, using defaults: storage: disk gone"});
    EXPECT_EQ(client_core::testing::inner(client)->preferences.get(), Preferences{});
}

TEST(ClientCreate, PreferencesFileThatIsADirectoryStillYieldsACore) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "kestro-client-XXXXXX").string();
    // `mkdtemp` replaces the six X characters in place, which is why it is given the writable
    // buffer of the string.
    std::filesystem::path dir = ::mkdtemp(tmpl.data());
    // A directory in the place of the file makes reading fail with an error other than "not
    // found". That tells a broken file apart from a first start, where no file exists.
    std::filesystem::create_directories(dir / "Kestro" / "preferences.json");
    LogCapture log("client_core::client");
    {
        auto client = make_client(std::make_shared<OsStorage>(
            "Kestro", dir / "Kestro", std::make_shared<client_core::testing::MemoryKeychain>()));
        auto lines = log.lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find("preferences.json: Is a directory"), std::string::npos) << lines[0];
    }
    // The client and its storage went with the block above, so nothing of theirs is still using
    // the directory when it is removed.
    std::filesystem::remove_all(dir);
}

TEST(ClientStatus, SignedOutFailsAndEmitsNothing) {
    auto client = make_client();
    auto stream = client.subscribe();
    auto result = client.set_status(StatusSetting::Idle);
    ASSERT_FALSE(result);
    // The error is the one for a call without a session. The status must stay as it was, so that
    // the page does not show a setting the server was never told about.
    EXPECT_EQ(result.error().code(), 10003u);
    EXPECT_EQ(drain(stream), std::vector<std::string>{});
    EXPECT_EQ(client.get_snapshot().status, StatusSetting::Online);
}

TEST(ClientStatus, SignedInTellsGatewayPageAndSnapshot) {
    auto client = make_client();
    // The test holds the receiving end itself, so commands meant for the gateway stay queued until
    // they are drained here.
    auto [session, commands] =
        session::begin(*client_core::testing::inner(client), "https://chat.example", Secret("tok"));
    auto stream = client.subscribe();

    // One call has to reach three places: the event for the page, the command for the gateway and
    // the state that later snapshots are built from.
    ASSERT_TRUE(client.set_status(StatusSetting::Idle));
    EXPECT_EQ(drain(stream), std::vector<std::string>{
                                 R"({"type":"gateway","data":{"t":"statusSettingUpdate","d":"idle"}})"});
    EXPECT_EQ(drain(commands), std::vector<GatewayCommand>{presence(std::nullopt, StatusSetting::Idle)});
    EXPECT_NE(json::to_json(client.get_snapshot()).find(R"("status":"idle")"), std::string::npos);
}

// A snapshot names the last event emitted before it was read, read or emitted: a host that
// applied a later event keeps what that event changed.
TEST(ClientSnapshot, NamesTheLastEventEmittedBeforeIt) {
    auto client = make_client();
    auto [session, commands] =
        session::begin(*client_core::testing::inner(client), "https://chat.example", Secret("tok"));
    auto stream = client.subscribe();
    run(client, session::shutdown(client));
    // Read one by one instead of through `drain`, which would set the numbers to zero.
    const auto offline = stream.try_recv();
    const auto ended = stream.try_recv();
    ASSERT_TRUE(offline && ended);
    ASSERT_TRUE(std::holds_alternative<ClientSnapshot>(ended->data));
    EXPECT_NE(offline->seq, 0u);
    EXPECT_EQ(ended->seq, offline->seq + 1);
    // The snapshot is built before the event carrying it gets its number, so it names the event
    // before. If the offline event is 5, the snapshot event is 6 and the snapshot inside says 5,
    // while one read afterwards says 6.
    EXPECT_EQ(std::get<ClientSnapshot>(ended->data).event_seq, offline->seq);
    EXPECT_EQ(client.get_snapshot().event_seq, ended->seq);
}

TEST(ClientIdle, ChangesOnlyAreSentAndTheFlagOutlivesSessions) {
    auto client = make_client();
    client.set_idle(true);  // signed out: only the flag
    EXPECT_TRUE(client_core::testing::inner(client)->idle_flag.load());

    auto [session, commands] =
        session::begin(*client_core::testing::inner(client), "https://chat.example", Secret("tok"));
    // The flag is already true from before the session, so this sends nothing. The next call
    // changes it to false and sends, the repeated false is dropped, and the last call sends true:
    // four calls, two commands.
    client.set_idle(true);
    client.set_idle(false);
    client.set_idle(false);
    client.set_idle(true);
    EXPECT_EQ(drain(commands), (std::vector<GatewayCommand>{presence(false, std::nullopt),
                                                            presence(true, std::nullopt)}));
}

TEST(ClientAway, StoresTheFlag) {
    auto client = make_client();
    client.set_away(true);
    client.set_away(true);
    EXPECT_TRUE(client_core::testing::inner(client)->voice.read(
        [](const VoiceHolder& v) { return v.away; }));
}

TEST(ClientPushToTalk, TheStateIsKeptAndHandedToTheVoiceControl) {
    auto client = make_client();
    client.set_push_to_talk(true);  // without an engine: only kept
    EXPECT_TRUE(client_core::testing::inner(client)->voice.push_to_talk());

    auto recorder = std::make_shared<client_core::testing::PushToTalkRecorder>();
    // Attaching a control does not replay the state kept so far: the earlier `true` is missing
    // from what the recorder saw, which is just the two calls made after this.
    client_core::testing::inner(client)->voice.set_control(recorder);
    client.set_push_to_talk(false);
    client.set_push_to_talk(true);
    EXPECT_EQ(recorder->states(), (std::vector<bool>{false, true}));
    EXPECT_TRUE(client_core::testing::inner(client)->voice.push_to_talk());
}

TEST(ClientPushToTalk, TheSavedBindingComesFromThePreferences) {
    EXPECT_EQ(make_client().get_ptt_binding(), std::nullopt);
    Preferences stored;
    stored.ptt_binding = PttBinding{"Mouse5", "Fare 5"};
    EXPECT_EQ(make_client(std::make_shared<MemoryStorage>(stored)).get_ptt_binding(),
              stored.ptt_binding);
}

TEST(ClientSession, GenerationsStartAtOneAndGrow) {
    auto client = make_client();
    auto first =
        session::begin(*client_core::testing::inner(client), "https://a", Secret("t")).first;
    // Begun without ending the first session. The newer one takes its place as the current
    // session, while `first` still keeps the older object alive for the comparison.
    auto second =
        session::begin(*client_core::testing::inner(client), "https://a", Secret("t")).first;
    EXPECT_EQ(first->generation, 1u);
    EXPECT_EQ(second->generation, 2u);
    EXPECT_EQ(client_core::testing::inner(client)->sessions.current(), second);
}

TEST(ClientSession, MeIsTheCachedUserWithTheSessionsServer) {
    auto client = make_client();
    auto session =
        session::begin(*client_core::testing::inner(client), "https://chat.example", Secret("tok"))
            .first;
    EXPECT_EQ(client.me(), std::nullopt);  // no user known yet
    // The write names the generation of the session it belongs to, which ties cached data to one
    // sign-in.
    client_core::testing::inner(client)->store.write(session->generation,
                                                     [](store::Store& s) { s.me = sample_user(); });
    // The user comes from the store and the server address from the session, so the two are joined
    // here. Until the user was written there was nothing to return, and after the shutdown below
    // there is nothing again.
    auto me = client.me();
    ASSERT_TRUE(me);
    EXPECT_EQ(json::to_json(*me),
              R"({"id":"7","username":"ayse","displayName":null,"avatar":null,"banner":null,)"
              R"("bio":null,"bot":false,"serverUrl":"https://chat.example"})");

    run(client, session::shutdown(client));
    EXPECT_EQ(client.me(), std::nullopt);
}

TEST(ClientDrop, LastHandleClosesTheSessionQuietlyAndKeepsTheStoredOne) {
    auto storage = std::make_shared<MemoryStorage>();
    StoredSession stored{"https://chat.example", Secret("tok"), sample_user()};
    ASSERT_TRUE(storage->save_session(stored));

    std::shared_ptr<Active> session;
    std::optional<Receiver<GatewayCommand>> commands;
    std::optional<EventStream> stream;
    // A weak pointer, because a shared one would itself keep the core alive and the check at the
    // end could not succeed. The session, the commands and the stream are declared out here to be
    // looked at after the last handle is gone.
    std::weak_ptr<Inner> weak;
    {
        auto client = make_client(storage);
        auto copy = client;
        auto begun = session::begin(*client_core::testing::inner(client), "https://chat.example",
                                    Secret("tok"));
        session = begun.first;
        commands.emplace(std::move(begun.second));
        stream.emplace(client.subscribe());
        weak = client_core::testing::inner(client);
        {
            // `gone` takes over the handle from `copy` and is destroyed at the end of this block,
            // which leaves `client` as the one handle.
            auto gone = std::move(copy);
        }
        // One handle still held: nothing happened yet.
        EXPECT_FALSE(session->stop_signal->value());
    }
    EXPECT_TRUE(session->stop_signal->value());
    EXPECT_EQ(drain(*commands), std::vector<GatewayCommand>{GatewayCommand{GatewayCommand::Close{}}});
    // Unlike `session::shutdown`, which reports the offline state and a snapshot, dropping the
    // last handle stops the session and queues the close command without telling the stream
    // anything.
    EXPECT_EQ(drain(*stream), std::vector<std::string>{});
    EXPECT_EQ(storage->session(), stored);
    // The test still holds the session, the receiver and the stream, so this also shows that none
    // of them owns the core. An owning pointer in one of them would keep it alive.
    EXPECT_TRUE(weak.expired());
}

TEST(ClientShutdown, SignedOutEmitsNothing) {
    auto client = make_client();
    auto stream = client.subscribe();
    run(client, session::shutdown(client));
    EXPECT_EQ(drain(stream), std::vector<std::string>{});
}

TEST(ClientShutdown, SignedInEndsTheSessionButKeepsItStored) {
    auto storage = std::make_shared<MemoryStorage>();
    StoredSession stored{"https://chat.example", Secret("tok"), sample_user()};
    ASSERT_TRUE(storage->save_session(stored));
    auto client = make_client(storage);
    auto [session, commands] =
        session::begin(*client_core::testing::inner(client), "https://chat.example", Secret("tok"));
    {
        // Starts from a connected state with a ping, so that going offline is a real change and
        // the event below has to show the ping cleared. It is set before the stream is subscribed
        // and stays out of the drained events.
        client_core::testing::inner(client)->connection.set(
            ConnectionStatus{ConnectionState::Connected, 40});
    }
    auto stream = client.subscribe();

    run(client, session::shutdown(client));
    EXPECT_TRUE(session->stop_signal->value());
    EXPECT_EQ(drain(commands), std::vector<GatewayCommand>{GatewayCommand{GatewayCommand::Close{}}});
    auto events = drain(stream);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0], R"({"type":"connection","data":{"state":"offline","pingMs":null}})");
    EXPECT_EQ(events[1].rfind(R"({"type":"snapshot","data":{"me":null,)", 0), 0u) << events[1];
    EXPECT_EQ(client_core::testing::inner(client)->sessions.current(), nullptr);
    // Shutting down is not signing out: the stored session has to survive for the next start.
    EXPECT_EQ(storage->session(), stored);

    // The core stays usable: a second shutdown has nothing left to end.
    run(client, session::shutdown(client));
    EXPECT_EQ(drain(stream), std::vector<std::string>{});
}

TEST(ClientSession, EndingClearsTheStoredSessionOnlyWhenAskedAndOnlyForItsGeneration) {
    auto storage = std::make_shared<MemoryStorage>();
    StoredSession stored{"https://chat.example", Secret("tok"), sample_user()};
    ASSERT_TRUE(storage->save_session(stored));
    auto client = make_client(storage);
    auto inner = client_core::testing::inner(client);
    auto first = session::begin(*inner, "https://chat.example", Secret("tok")).first;
    auto second = session::begin(*inner, "https://chat.example", Secret("tok")).first;

    // `only` names generation 1 while generation 2 is current. The late end of an older session
    // must neither stop its successor nor clear the stored session.
    run(client, session::end(*inner, {.only = first->generation,
                                      .clear_stored = true}));  // stale: nothing happens
    EXPECT_EQ(inner->sessions.current(), second);
    EXPECT_EQ(storage->session(), stored);

    auto stream = client.subscribe();
    // The failure set for saves also hits the clearing of the stored session. The session must end
    // all the same, with the failure logged and sent to the page as an error event.
    storage->fail_saves("keyring locked");
    LogCapture log("client_core::session");
    run(client, session::end(*inner, {.only = second->generation, .clear_stored = true}));
    EXPECT_EQ(inner->sessions.current(), nullptr);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning clearing the stored session failed: storage: keyring locked"});
    auto events = drain(stream);
    ASSERT_EQ(events.size(), 3u);  // connection, snapshot, then the background failure
    EXPECT_EQ(events[2], R"({"type":"error","data":{"code":10006,"message":"storage: keyring locked"}})");

    // With the failure lifted, the same kind of end goes through and the stored session is gone.
    storage->fail_saves(std::nullopt);
    auto third = session::begin(*inner, "https://chat.example", Secret("tok")).first;
    run(client, session::end(*inner, {.only = third->generation, .clear_stored = true}));
    EXPECT_EQ(storage->session(), std::nullopt);
}

TEST(ClientShutdown, WaitsForTheGatewayTaskAtMostOneSecond) {
    auto client = make_client();
    auto [session, commands] =
        session::begin(*client_core::testing::inner(client), "https://chat.example", Secret("tok"));
    // The completer stays in scope and is not used, so to the shutdown the gateway task looks as
    // if it were still running.
    auto [completer, completion] = make_completion<GatewayTaskDone>();
    session->gateway_task.emplace(std::move(completion));

    auto start = std::chrono::steady_clock::now();
    run(client, session::shutdown(client));
    auto waited = std::chrono::steady_clock::now() - start;
    // The lower bound sits a little under one second to allow for timer slack, and the upper one
    // leaves room for a slow machine. Together they show that the shutdown did wait, and that it
    // gave up.
    EXPECT_GE(waited, std::chrono::milliseconds(950));
    EXPECT_LT(waited, std::chrono::seconds(3));
    EXPECT_TRUE(session->stop_signal->value());
}

// Saves finish in any order on the blocking pool; the copy on disk must still be the newest.
class ShufflingStorage final : public Storage {
  public:
    std::expected<std::optional<StoredSession>, ClientError> load_session() override { return std::nullopt; }
    std::expected<void, ClientError> save_session(const StoredSession&) override { return {}; }
    std::expected<void, ClientError> clear_session() override { return {}; }
    std::expected<Preferences, ClientError> load_preferences() override { return Preferences{}; }
    std::expected<void, ClientError> save_preferences(const Preferences& p) override {
        // One generator per thread, so the random numbers need no lock of their own.
        thread_local std::mt19937 rng(std::random_device{}());
        // Sleeps for 0 to 1999 microseconds before taking the lock. Inside the lock the saves
        // would queue up behind each other, and overlapping saves could not overtake one another.
        std::this_thread::sleep_for(std::chrono::microseconds(rng() % 2000));
        std::lock_guard lock(mutex);
        if (fail) return std::unexpected(ClientError::storage("read-only file system"));
        saved = p;
        return {};
    }
    // Guards `saved` and `fail`, which the pool threads use during a save. Tests take it when they
    // set `fail`.
    std::mutex mutex;
    std::optional<Preferences> saved;
    bool fail = false;
};

TEST(ClientPreferences, ConcurrentSavesEndWithTheNewestCopy) {
    auto storage = std::make_shared<ShufflingStorage>();
    auto client = make_client(storage);
    auto inner = client_core::testing::inner(client);
    std::vector<std::thread> threads;
    std::mutex futures_mutex;
    std::vector<std::shared_future<void>> futures;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                inner->preferences.write([&](Preferences& p) {
                    // Every write stores a different number: thread 0 runs from 0 to 19 and thread
                    // 3 from 300 to 319. An older copy left in the storage therefore cannot pass
                    // for the newest one.
                    p.user_volumes[protocol::Snowflake(1)].voice = static_cast<float>(t * 100 + i);
                });
                // The write and the save are separate steps, so another thread may write in
                // between. The test does not depend on which copy a given save stores, just on the
                // final one.
                auto f = save_preferences(*inner);
                // The list of futures is shared by the four threads, so adding to it needs the
                // lock.
                std::lock_guard lock(futures_mutex);
                futures.push_back(f);
            }
        });
    }
    for (auto& th : threads) th.join();
    // Joining the threads ends the writing but not the saves, which finish elsewhere. After both
    // loops nothing changes the preferences or the storage any more, and the two can be compared.
    for (auto& f : futures) f.wait();
    const Preferences latest = inner->preferences.get();
    std::lock_guard saved_lock(storage->mutex);
    EXPECT_EQ(storage->saved, latest);
}

TEST(ClientPreferences, FailedSaveIsLoggedEmittedAndDoesNotBlockTheNext) {
    auto storage = std::make_shared<ShufflingStorage>();
    auto client = make_client(storage);
    auto stream = client.subscribe();
    {
        // The block gives the mutex back before the save starts. Held any longer, it would block
        // the save on its pool thread while this thread waits for that save.
        std::lock_guard lock(storage->mutex);
        storage->fail = true;
    }
    LogCapture log("client_core::voice");
    save_preferences(*client_core::testing::inner(client)).wait();
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "warning saving preferences failed: storage: read-only file system"});
    EXPECT_EQ(drain(stream), std::vector<std::string>{
                                 R"({"type":"error","data":{"code":10006,"message":"storage: read-only file system"}})"});

    {
        std::lock_guard lock(storage->mutex);
        storage->fail = false;
    }
    // A fresh change, so that the copy checked below can come only from the save after the
    // failure.
    client_core::testing::inner(client)->preferences.write(
        [](Preferences& p) { p.self_mute = true; });
    save_preferences(*client_core::testing::inner(client)).wait();
    ASSERT_TRUE(storage->saved);
    EXPECT_TRUE(storage->saved->self_mute);
}

TEST(ClientImage, PutsOrDeletesTheOwnPictureWithTheSessionsToken) {
    kestro::test::FakeServer server;
    const char* user_json =
        R"({"id":"7","username":"ayse","displayName":null,"avatar":"a1","banner":null,"bio":null,"bot":false})";
    // Both routes answer with the updated user, which the call hands back to its caller.
    server.on("PUT", "/v1/users/@me/avatar", kestro::test::Reply::json(200, user_json));
    server.on("DELETE", "/v1/users/@me/banner", kestro::test::Reply::json(200, user_json));
    auto client = make_client();
    EXPECT_EQ(server.connection_count(), 0u);  // creating the core contacts nobody

    // Without a session there is neither a server nor a token, so the call has to fail before it
    // sends anything. The request count below confirms that.
    auto signed_out =
        run(client, calls::set_my_image(client, calls::ImageKind::Avatar, std::nullopt));
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().code(), 10003u);
    EXPECT_EQ(server.request_count(), 0u);

    // The returned session and receiver are dropped. The core keeps the session itself, and the
    // image calls need just its address and token.
    session::begin(*client_core::testing::inner(client), server.url(), Secret("tok-1"));
    // An image is sent with PUT and its own content type, while `std::nullopt` in the second call
    // turns into a DELETE for the same kind of path.
    auto put = run(client, calls::set_my_image(client, calls::ImageKind::Avatar,
                                               rest::Image{"image/png", "\x89PNG"}));
    ASSERT_TRUE(put) << to_string(put.error());
    EXPECT_EQ(put->avatar, "a1");
    auto removed =
        run(client, calls::set_my_image(client, calls::ImageKind::Banner, std::nullopt));
    ASSERT_TRUE(removed) << to_string(removed.error());

    auto requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].method, "PUT");
    EXPECT_EQ(requests[0].header("authorization"), "Bearer tok-1");
    EXPECT_EQ(requests[0].header("content-type"), "image/png");
    EXPECT_EQ(requests[0].header("user-agent"), ClientConfig::app_user_agent("Kestro", "0.1.21"));
    // The hex escape ends before the `P`, which is no hex digit, so the body is four bytes. They
    // have to arrive unchanged, without any text encoding on the way.
    EXPECT_EQ(requests[0].body, "\x89PNG");
    EXPECT_EQ(requests[1].method, "DELETE");
    EXPECT_EQ(requests[1].path, "/v1/users/@me/banner");
}

}  // namespace
