/*
 * Carries media events from the engine and the room into the client's voice state. bridge gives an
 * event source its own thread, which wraps and queues the events; media_loop takes them off the
 * queue in order, and on_media passes each to the engine or the session handler. Session events
 * carry the generation of their join, and those of an older join are dropped, so a room being left
 * cannot disturb the next one. The handlers change VoiceHolder under its lock and emit afterwards.
 */
#include <pthread.h>

#include <cstdint>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "client_core/voice_support.hpp"
#include "protocol/json/u64_string.hpp"

namespace client_core {

namespace voice {

namespace {

std::optional<Snowflake> own_user_id(const Inner& inner) {
    return inner.store.read([](const store::Store& s) -> std::optional<Snowflake> {
        if (!s.me) return std::nullopt;
        return s.me->id;
    });
}

// A participant identity is a user id in decimal digits; anything else is not a user.
std::optional<Snowflake> user_of(const std::string& identity) {
    // The ids' own reader also takes a leading '+' and any number of leading zeros, which no
    // identity of ours carries.
    if (identity.size() > 20 || identity.starts_with('+')) return std::nullopt;
    // The length limit above fits the largest 64-bit value, 18446744073709551615, which has 20
    // digits.
    auto v = protocol::json::parse_decimal_u64(identity);
    if (!v) return std::nullopt;
    return Snowflake(*v);
}

void on_engine_event(Inner& inner, std::uint64_t engine, me::MediaEvent& event) {
    if (const auto* activity = std::get_if<mev::VoiceActivity>(&event)) {
        inner.voice.write([&](VoiceHolder& v) { v.transmitting = activity->open; });
        // The user's own speaking state comes from the microphone here, not from the room. Before
        // the own id is known there is nobody to name, so no event goes out.
        if (auto me = own_user_id(inner)) emit(inner, Speaking{*me, activity->open});
    } else if (auto* error = std::get_if<mev::DeviceError>(&event)) {
        emit(inner, DeviceError{error->input, std::move(error->message)});
    } else if (const auto* recovered = std::get_if<mev::DeviceRecovered>(&event)) {
        emit(inner, DeviceRecovered{recovered->input});
    } else if (const auto* server = std::get_if<mev::SoundServer>(&event)) {
        // Only the running engine's word counts: a released one was forgotten with it. The
        // state is kept for a page that starts (or signs in) while the server is away.
        if (engine != inner.voice.engine_generation.load()) return;
        const bool changed = inner.voice.write([&](VoiceHolder& v) {
            // exchange stores the new value and returns the old: with lost at false and a server
            // that stops answering, false differs from true and the change is announced. A
            // repeated report compares equal and stays silent.
            return std::exchange(v.sound_server_lost, !server->answering) != !server->answering;
        });
        if (changed) emit(inner, SoundServer{server->answering});
    }
}

void on_session_event(Inner& inner, std::uint64_t generation, me::MediaEvent& event) {
    const bool current =
        inner.voice.read([&](const VoiceHolder& v) { return v.join_generation == generation; });
    if (!current) return;
    const auto clock = inner.voice.clock_handle();

    if (std::holds_alternative<mev::Reconnecting>(event)) {
        inner.voice.write([&](VoiceHolder& v) {
            v.state = VoiceConnection::Reconnecting;
            // The first start time stays, so repeated reports do not stretch the rejoin window.
            if (!v.reconnecting_since) v.reconnecting_since = clock->now();
        });
        emit_voice(inner);
    } else if (std::holds_alternative<mev::Reconnected>(event)) {
        inner.voice.write([&](VoiceHolder& v) {
            v.state = VoiceConnection::Connected;
            v.reconnecting_since.reset();
        });
        emit_voice(inner);
    } else if (auto* dropped = std::get_if<mev::Disconnected>(&event)) {
        // Spawned, not awaited, because handling a drop waits for op_lock and may go on to rejoin,
        // while media_loop has to keep reading. on_voice_dropped checks the generation again once
        // it has the lock.
        asio::co_spawn(
            inner.runtime->executor(),
            on_voice_dropped(inner.shared_from_this(), generation, std::move(dropped->reason)),
            asio::detached);
    } else if (const auto* left = std::get_if<mev::ParticipantLeft>(&event)) {
        const auto user = user_of(left->identity);
        if (!user) return;
        bool was_watched = false, was_speaking = false, was_streaming = false;
        inner.voice.write([&](VoiceHolder& v) {
            // The view is released under the lock: its frames stop before anyone looks again.
            was_watched = v.watched.erase(*user) > 0;
            was_speaking = v.speaking.erase(*user) > 0;
            was_streaming = v.streaming.erase(*user) > 0;
        });
        // The flags remember what was really removed, so someone who was neither watched, speaking
        // nor streaming leaves without an event.
        if (was_watched) {
            emit(inner, Watching{*user, false});
            push_watching(inner);
        }
        if (was_speaking) emit(inner, Speaking{*user, false});
        if (was_streaming) emit(inner, StreamLive{*user, false});
    } else if (const auto* speaking = std::get_if<mev::Speaking>(&event)) {
        const auto user = user_of(speaking->identity);
        // The room's report about the user is skipped, since the microphone's activity already
        // covers it.
        if (!user || own_user_id(inner) == user) return;
        const bool changed = inner.voice.write([&](VoiceHolder& v) {
            // insert and erase both tell whether the set changed, so a repeated report sends
            // nothing.
            return speaking->speaking ? v.speaking.insert(*user).second
                                      : v.speaking.erase(*user) > 0;
        });
        if (changed) emit(inner, Speaking{*user, speaking->speaking});
    } else if (const auto* started = std::get_if<mev::StreamStarted>(&event)) {
        const auto user = user_of(started->identity);
        if (!user) return;
        // The set absorbs a repeated start, but the event goes out each time.
        inner.voice.write([&](VoiceHolder& v) { v.streaming.insert(*user); });
        emit(inner, StreamLive{*user, true});
    } else if (const auto* ended = std::get_if<mev::StreamEnded>(&event)) {
        const auto user = user_of(ended->identity);
        if (!user) return;
        // An ended stream has nothing left to watch, so its view goes in the same locked step.
        const bool was_watched = inner.voice.write([&](VoiceHolder& v) {
            v.streaming.erase(*user);
            return v.watched.erase(*user) > 0;
        });
        if (was_watched) {
            emit(inner, Watching{*user, false});
            push_watching(inner);
        }
        emit(inner, StreamLive{*user, false});
    } else if (auto* stats = std::get_if<mev::Stats>(&event)) {
        emit(inner, std::move(stats->stats));
    }
}

}  // namespace

// Returns at once, since the blocking receive has its own thread. wrap runs on that thread and
// must own what it captures, as the session wrapper does with its copied generation. If the thread
// cannot start, the failure is only logged.
void bridge(mev::EventReceiver events, Sender<MediaInput> queue,
            std::function<MediaInput(me::MediaEvent)> wrap) {
    try {
        std::thread thread([events = std::move(events), queue = std::move(queue),
                            wrap = std::move(wrap)]() mutable {
            // Linux limits a thread name to 15 characters plus the terminator, and this one uses
            // all 15.
            pthread_setname_np(pthread_self(), "kestro-media-ev");
            // Ends when the source has no more events or the queue no longer accepts them.
            while (auto event = events.receive())
                if (!queue.send(wrap(std::move(*event)))) return;
        });
        // Nobody joins the thread; it can run on alone because the receiver, queue and wrapper
        // were moved into it.
        thread.detach();
    } catch (const std::system_error& e) {
        log()->error("media event thread: {}", e.what());
    }
}

asio::awaitable<void> media_loop(std::weak_ptr<Inner> weak, Receiver<MediaInput> queue) {
    for (;;) {
        auto input = co_await queue.receive();
        if (!input) co_return;
        // A strong reference is held only while one event is handled, so waiting on the queue does
        // not keep the core alive.
        auto self = weak.lock();
        if (!self) co_return;
        on_media(*self, std::move(*input));
    }
}

void on_media(Inner& inner, MediaInput input) {
    if (auto* engine = std::get_if<MediaInput::Engine>(&input.item))
        on_engine_event(inner, engine->engine, engine->event);
    else if (auto* session = std::get_if<MediaInput::Session>(&input.item))
        on_session_event(inner, session->generation, session->event);
}

}  // namespace voice

}  // namespace client_core
