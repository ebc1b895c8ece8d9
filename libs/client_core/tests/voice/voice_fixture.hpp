// A core in voice for the voice tests: a session on the fake chat server (no gateway task) with
// the signed-in user 1 in guild 100 (voice channels 300 and 301), the in-process fake media
// server as the room client, a virtual audio engine, and a rejoin clock the test drives.
#pragma once

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "client_core/voice_calls.hpp"
#include "client_core/voice_control.hpp"
#include "media_engine/audio/engine.hpp"
#include "media_engine/capture/share.hpp"
#include "media_engine/testing/fake_room.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/voice.hpp"
#include "support/fake_server.hpp"

namespace client_core::voice_test {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using kestro::test::FakeServer;
using kestro::test::Reply;

inline Snowflake id(std::uint64_t v) {
    return Snowflake(v);
}

// The server's answer to a join. The room name carries a guild and a channel, and the guild the
// client records comes from it: "v_100_300" gives guild 100.
inline std::string join_reply(std::uint64_t connection_id, bool force_ptt = false,
                              std::string room = "v_100_300") {
    protocol::rest::VoiceJoinResponse r;
    r.url = "ws://127.0.0.1:7880";
    r.token = protocol::rest::Secret("room-token");
    r.room = std::move(room);
    r.identity = "1";
    r.expires_at = 1;
    r.grants.can_subscribe = true;
    r.grants.can_publish_sources = {protocol::rest::VoiceSource::Microphone};
    r.grants.max_bitrate_kbps = 64;
    r.grants.force_push_to_talk = force_ptt;
    // A connection id of 0 leaves the field unset, as in a reply without one.
    if (connection_id) r.connection_id = Snowflake(connection_id);
    return protocol::json::to_json(r);
}

// One line per voice-related event; statistics and meter readings are left out.
inline std::optional<std::string> describe(const ClientEvent& event) {
    // Indexed by the numeric value of the connection state, so the order here must be that of the
    // enum.
    static constexpr const char* states[] = {"idle", "connecting", "connected", "reconnecting"};
    const auto& d = event.data;
    if (const auto* v = std::get_if<VoiceStatus>(&d)) {
        std::string out = std::string("voice ") + states[static_cast<int>(v->state)];
        if (v->channel_id) out += " " + protocol::to_string(*v->channel_id);
        if (v->self_mute) out += " muted";
        if (v->self_deaf) out += " deaf";
        return out;
    }
    if (const auto* n = std::get_if<VoiceNotice>(&d)) {
        if (std::holds_alternative<VoiceNotice::OtherDevice>(n->kind)) return "notice otherDevice";
        if (const auto* m = std::get_if<VoiceNotice::Moved>(&n->kind))
            return fmt::format("notice moved {} by {}", m->channel_id.value(), m->by.value());
        // The last kind is taken without a test: a further kind of notice would make std::get
        // throw here.
        const auto& r = std::get<VoiceNotice::Disconnected>(n->kind);
        return fmt::format("notice disconnected {} by {}", r.guild_id.value(), r.by.value());
    }
    if (const auto* s = std::get_if<Speaking>(&d))
        return fmt::format("speaking {} {}", s->user_id.value(), s->speaking);
    if (const auto* s = std::get_if<StreamLive>(&d))
        return fmt::format("stream {} {}", s->user_id.value(), s->live);
    if (const auto* w = std::get_if<Watching>(&d))
        return fmt::format("watching {} {}", w->user_id.value(), w->watching);
    if (const auto* s = std::get_if<ShareState>(&d))
        return s->sharing
                   ? fmt::format("share {}x{}", s->width.value_or(0), s->height.value_or(0))
                   : std::string(s->width || s->height ? "share off with a size" : "share off");
    if (const auto* e = std::get_if<DeviceError>(&d))
        return fmt::format("deviceError {} {}", e->input, e->message);
    if (const auto* s = std::get_if<SoundServer>(&d))
        return fmt::format("soundServer {}", s->answering);
    if (std::holds_alternative<ClientError>(d)) return "error";
    // Events without a line are skipped by events() and events_until(), so exact comparisons in
    // the tests do not see them.
    return std::nullopt;
}

// A clock that moves only when the rejoin loop waits: each wait advances it at once.
struct DrivenClock {
    // The state is held by shared pointers because the functions made by clock() are copied into
    // the core and may be used there after this object is copied or gone.
    std::shared_ptr<std::atomic<std::int64_t>> ns = std::make_shared<std::atomic<std::int64_t>>(0);
    std::shared_ptr<std::mutex> mutex = std::make_shared<std::mutex>();
    std::shared_ptr<std::vector<std::chrono::nanoseconds>> waits =
        std::make_shared<std::vector<std::chrono::nanoseconds>>();

    VoiceClock clock() const {
        VoiceClock c;
        c.now = [ns = ns] {
            return std::chrono::steady_clock::time_point(std::chrono::nanoseconds(ns->load()));
        };
        // The wait is noted before the time moves. A wait of 500 ms and then one of 1 s make
        // elapsed() 1.5 s in almost no real time.
        c.sleep = [ns = ns, mutex = mutex,
                   waits = waits](std::chrono::nanoseconds d) -> asio::awaitable<void> {
            {
                std::lock_guard lock(*mutex);
                waits->push_back(d);
            }
            ns->fetch_add(d.count());
            // One trip through the executor, so that a loop of waits still gives other work its
            // turn.
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        };
        return c;
    }
    std::chrono::nanoseconds elapsed() const { return std::chrono::nanoseconds(ns->load()); }
    std::vector<std::chrono::nanoseconds> all_waits() const {
        // The loop adds waits on a thread of the runtime while the test reads, so a copy is made
        // under the lock.
        std::lock_guard lock(*mutex);
        return *waits;
    }
};

// Builds a core on fakes and takes it down again. The constructor follows a fixed order:
// preferences are stored before the client is created from that storage, the driven clock is in
// place before anything can drop, and the stream subscribes before the sign-in so that no later
// event is missed. The tests use the client for public calls and the inner core for state that has
// no public way in.
struct VoiceCore {
    // `signed_in`: a session without a gateway task on the fake server, for tests that do not
    // start one themselves.
    explicit VoiceCore(Preferences prefs = {}, bool signed_in = true) {
        storage = std::make_shared<client_core::testing::MemoryStorage>();
        (void)storage->save_preferences(prefs);
        auto config = client_core::testing::test_config(storage);
        config.voice_rejoin_window = 120s;
        media = std::make_shared<media_engine::livekit::FakeMediaServer>();
        // The identity the own user has in the room. It equals the signed-in user's id 1, by which
        // the core tells its own speaking from that of others.
        media->local_identity = "1";
        config.room_connector = media;
        config.share_capturers = capturers;
        auto made = Client::create(std::move(config));
        EXPECT_TRUE(made);
        client.emplace(std::move(*made));
        inner = client_core::testing::inner(*client);
        inner->voice.set_clock(clock.clock());
        stream.emplace(client->subscribe());
        if (signed_in) sign_in();
        // Standing answers for any channel and any guild: each join gets connection 77. A test
        // that needs another answer sets it with on() or once() afterwards.
        server.on("POST", "/v1/channels/*", Reply::json(200, join_reply(77)));
        server.on("PATCH", "/v1/guilds/*", Reply::json(200, "{}"));
    }

    // Both steps depend on the client still being there, because a test may have dropped the
    // handles itself. The inner core is then gone as well.
    ~VoiceCore() {
        // Leave the room while the fakes are still here.
        if (client) run(voice::leave_voice(inner));
        if (client) voice::release_all(*inner);
    }

    // May be called again on a core that is signed in: it begins a new session, and its generation
    // replaces the old one.
    void sign_in() {
        generation =
            session::begin(*inner, server.url(), protocol::rest::Secret("token")).first->generation;
        // The write carries the generation of the session just begun, which ties the data to that
        // session.
        inner->store.write(generation, [](store::Store& s) {
            protocol::model::User me;
            me.id = id(1);
            me.username = "me";
            s.me = me;
            protocol::rest::GuildSnapshot g;
            g.guild.id = id(100);
            g.guild.name = "g";
            // The tests join 300 first and use 301 as the channel to switch or be moved to.
            for (std::uint64_t c : {300, 301}) {
                protocol::model::Channel ch;
                ch.id = id(c);
                ch.guild_id = id(100);
                g.channels.push_back(ch);
            }
            s.upsert_guild(g);
        });
    }

    template <class T>
    T run(asio::awaitable<T> a) {
        // Blocks the calling thread until the coroutine ends and passes its exception on. It is
        // meant for the test's thread: on a thread of the runtime it would hold up the very
        // executor it waits for.
        return asio::co_spawn(inner->runtime->executor(), std::move(a), asio::use_future).get();
    }

    std::expected<void, ClientError> join(std::uint64_t channel) {
        return run(client_core::calls::join_voice(*client, id(channel)));
    }

    // The voice events seen since the last call.
    std::vector<std::string> events() {
        std::vector<std::string> out;
        // Takes what has already arrived and does not wait. Work still running on the runtime may
        // add events after this returns, and for those there is events_until().
        while (auto e = stream->try_recv())
            if (auto line = describe(*e)) out.push_back(*line);
        return out;
    }
    // Events until `last` was seen (it included), waiting up to `limit`.
    std::vector<std::string> events_until(const std::string& last,
                                          std::chrono::milliseconds limit = 10s) {
        std::vector<std::string> out;
        // Real time, not the driven clock, which stands still unless the rejoin loop waits.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            auto e = stream->try_recv();
            if (!e) {
                std::this_thread::sleep_for(2ms);
                continue;
            }
            if (auto line = describe(*e)) {
                out.push_back(*line);
                // Stops at the first match and leaves later events in the stream for the next
                // call.
                if (*line == last) return out;
            }
        }
        // Marks the test failed but still returns what was seen, so the caller's comparison shows
        // how far it got.
        ADD_FAILURE() << "no event \"" << last << "\"";
        return out;
    }

    VoiceHolder state() const {
        // A copy taken in one read, so its fields belong to the same moment and later changes do
        // not reach it.
        return inner->voice.read([](const VoiceHolder& v) { return v; });
    }
    bool engine_runs() {
        // The engine has a mutex of its own and is not covered by read().
        std::lock_guard lock(inner->voice.engine_mutex);
        return inner->voice.engine != nullptr;
    }
    std::vector<std::string> bodies(std::string method, std::string path) const {
        std::vector<std::string> out;
        for (const auto& r : server.requests(method, path)) out.push_back(r.body);
        return out;
    }
    // Counts all join requests, the refused ones and those of the rejoin loop too.
    std::size_t joins() const { return server.requests("POST", "/v1/channels/*").size(); }

    // Members go in reverse order: the stream, the inner core and the client go before the media
    // server, the storage and this server, which they may still use.
    FakeServer server;
    DrivenClock clock;
    std::shared_ptr<client_core::testing::MemoryStorage> storage;
    std::shared_ptr<media_engine::livekit::FakeMediaServer> media;
    // The screen share's captures; a test fills them in before it shares.
    std::shared_ptr<media_engine::video::share::Capturers> capturers =
        std::make_shared<media_engine::video::share::Capturers>();
    std::optional<Client> client;
    std::shared_ptr<Inner> inner;
    std::uint64_t generation = 0;
    std::optional<EventStream> stream;
};

// Polls `pred` for up to `limit`.
template <class Pred>
bool eventually(Pred pred, std::chrono::milliseconds limit = 10s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(2ms);
    }
    // A last look after the deadline, so that a condition that came true during the final sleep
    // still counts. The predicate therefore has to bear being called again and again.
    return pred();
}

}  // namespace client_core::voice_test
