/*
 * Keeps a room's media path alive: it builds the publisher and subscriber connections, watches
 * them for failure and brings the session back. Peer callbacks are posted to the room's strand,
 * where they count only if their connection generation is still current. A failed peer, an ICE
 * disconnect that outlasts its grace period, or a path that falls silent while media is expected
 * all lead to `recover`, which lets one recovery run at a time. Recovery first tries to resume the
 * existing session and then falls back to a full reconnect, which closes the old peers, joins
 * anew, and restores publications and subscriptions from the room's own records.
 */
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "media_engine/livekit/log.hpp"
#include "media_engine/livekit/room_core.hpp"

namespace media_engine::livekit {

using namespace std::chrono_literals;

namespace {

// A connection whose ICE reports "disconnected" (libwebrtc says so some 5 s after the last
// answered check) gets this long to come back by itself before the room resumes with an ICE
// restart.
constexpr auto kIceGrace = 1s;
// Also the grain of the silence check: a path that goes quiet is noticed at the first tick at or
// after its limit, so up to about half a second late.
constexpr auto kMediaWatchPeriod = 500ms;

// Everything the connection's candidate pairs have received: media, RTCP and data, and ICE's
// checks and answers. It is a sign of the path, not of any one sender.
std::uint64_t path_received_of(const std::vector<stats::Report>& reports) {
    // Bytes and check counts are added together because only a change in the sum matters, not its
    // size: a pair with 1000 bytes, 3 requests and 2 responses adds 1005. ICE checks alone
    // therefore keep a path without media counted as alive.
    std::uint64_t total = 0;
    for (const auto& r : reports)
        if (const auto* pair = std::get_if<stats::CandidatePair>(&r))
            total += pair->bytes_received + pair->requests_received + pair->responses_received;
    return total;
}

}  // namespace

std::vector<rtc::IceServer> rtc_servers(const std::vector<IceServer>& servers) {
    std::vector<rtc::IceServer> out;
    for (const auto& s : servers) out.push_back({s.urls, s.username, s.credential});
    return out;
}

std::vector<IceServer> servers_of(
    const google::protobuf::RepeatedPtrField<::livekit::ICEServer>& list) {
    std::vector<IceServer> out;
    // The fields are filled by position. `username` and `credential` are both strings, so swapping
    // them would still compile.
    for (const auto& s : list)
        out.push_back({{s.urls().begin(), s.urls().end()}, s.username(), s.credential()});
    return out;
}

// The weak reference lets a late callback find the room gone and do nothing; once locked, the
// posted handler keeps the room alive until it has run. The generation is compared on the strand
// rather than here, because `make_peers` may replace the connections while the handler is queued.
void PeerEvents::on_ice_candidate(const rtc::IceCandidate& c) {
    if (auto core = core_.lock())
        asio::post(core->strand, [core, c, t = target_, g = generation_] {
            if (g == core->generation) core->send_trickle(t, c);
        });
}

void PeerEvents::on_peer_state(rtc::PeerState s) {
    // A mere disconnect is left to `on_ice_state`, which gives it time to heal; a failed peer is
    // recovered at once.
    if (s != rtc::PeerState::Failed) return;
    if (auto core = core_.lock())
        asio::post(core->strand, [core, g = generation_] {
            if (g == core->generation) core->recover("a peer connection failed", true);
        });
}

void PeerEvents::on_ice_state(rtc::IceState s) {
    if (auto core = core_.lock())
        asio::post(core->strand, [core, t = target_, s, g = generation_] {
            if (g == core->generation) core->on_ice_state(t, s);
        });
}

void PeerEvents::on_track_added(const rtc::RemoteTrack& t) {
    if (auto core = core_.lock())
        asio::post(core->strand, [core, t, g = generation_] {
            if (g == core->generation) core->attach_track(t);
        });
}

void PeerEvents::on_track_removed(const rtc::RemoteTrack&) {
    // The server's track_unpublished and participant updates say what went.
}

Result<void> RoomCore::make_peers() {
    // Raised before anything else, so that handlers still queued from the previous peers no longer
    // match and are dropped.
    ++generation;
    ice_down = {};
    ice_grace.cancel();
    ice_grace_armed = false;
    rtc::PeerConfig config{rtc_servers(ice_servers), false, options.audio_frame_ms};
    pub_events = std::make_unique<PeerEvents>(weak_from_this(), Target::Publisher, generation);
    sub_events = std::make_unique<PeerEvents>(weak_from_this(), Target::Subscriber, generation);
    auto pub = factory->create_peer(config, *pub_events);
    if (!pub) return std::unexpected(pub.error());
    auto sub = factory->create_peer(config, *sub_events);
    if (!sub) return std::unexpected(sub.error());
    // Neither member is replaced until both peers exist, so an error above leaves both pointers as
    // they were.
    publisher = std::move(*pub);
    subscriber = std::move(*sub);
    pub_negotiating = pub_again = pub_restart = false;
    // LiveKit's publisher carries the two data channels; the subscriber gets the server's.
    (void)publisher->create_data_channel("_reliable", {});
    (void)publisher->create_data_channel("_lossy", {.ordered = false, .max_retransmits = 0});
    return {};
}

void RoomCore::on_ice_state(Target t, rtc::IceState s) {
    // Index 0 is the publisher, 1 the subscriber. Only Disconnected sets the flag; any other state
    // clears it, Failed included, which reaches recovery through `on_peer_state`.
    ice_down[t == Target::Publisher ? 0 : 1] = s == rtc::IceState::Disconnected;
    if (!ice_down[0] && !ice_down[1]) {
        ice_grace.cancel();
        ice_grace_armed = false;
        return;
    }
    // One timer serves both connections and a second disconnect does not extend it. If the
    // publisher drops at 0 s, the subscriber at 0.6 s, and the publisher returns at 0.8 s, the
    // timer still fires at 1 s and recovers for the subscriber.
    if (ice_grace_armed) return;
    ice_grace_armed = true;
    ice_grace.expires_after(kIceGrace);
    ice_grace.async_wait([self = shared_from_this(), g = generation](boost::system::error_code ec) {
        if (ec) return;  // cancelled: the canceller cleared the flag
        self->ice_grace_armed = false;
        // A cancel cannot recall a handler that is already queued, so the generation and the flags
        // are checked again here.
        if (g != self->generation || !(self->ice_down[0] || self->ice_down[1])) return;
        self->recover("a peer connection is disconnected", true);
    });
}

// Subscribed tracks that are neither muted nor paused by the server: their publishers send.
bool RoomCore::expects_media() {
    // Locks are taken in the order room, participant, publication, as in `full_reconnect`; another
    // order could deadlock.
    std::lock_guard lock(mutex);
    for (const auto& [identity, p] : participants) {
        std::lock_guard plock(p->mutex_);
        for (const auto& [sid, pub] : p->pubs_) {
            if (!pub->subscribed() || pub->muted() || pub->paused()) continue;
            std::lock_guard tlock(pub->mutex_);
            if (pub->track_) return true;
        }
    }
    return false;
}

asio::awaitable<void> RoomCore::watch_media() {
    auto self = shared_from_this();
    received_at = std::chrono::steady_clock::now();
    while (!closed) {
        media_watch.expires_after(kMediaWatchPeriod);
        // With `as_tuple` a cancelled wait comes back as a value instead of an exception, so the
        // loop goes on to look at `closed`.
        co_await media_watch.async_wait(asio::as_tuple(asio::use_awaitable));
        if (closed) co_return;
        const auto now = std::chrono::steady_clock::now();
        if (recovering || !subscriber || !expects_media()) {
            // Time without expected media, or spent recovering, does not count as silence: the
            // quiet period starts afresh afterwards.
            received_at = now;
            continue;
        }
        auto reports = subscriber->stats();
        // Failed statistics say nothing about the path, so the quiet period keeps running.
        if (!reports) continue;
        const auto received = path_received_of(*reports);
        if (received != path_received) {
            // Counters restart with new connections (and go with pruned pairs): any change is
            // traffic.
            path_received = received;
            received_at = now;
            quiet_limit = kQuietLimit;
            path_came = path_came || received > 0;
            continue;
        }
        // Before the path has carried anything a quiet connection is a slow start, not a dead
        // one; ICE watches it meanwhile.
        if (!path_came || now - received_at < quiet_limit) continue;
        received_at = now;
        // Each recovery without traffic in between doubles the patience: a limit L becomes 2L,
        // then 4L, up to `kQuietLimitMax`. Any change in the counters sets it back to
        // `kQuietLimit`.
        quiet_limit = std::min<std::chrono::milliseconds>(quiet_limit * 2, kQuietLimitMax);
        recover("the media connection carries nothing", true);
    }
}

void RoomCore::recover(std::string why, bool restart_ice) {
    if (closed || recovering) return;
    // Set before the task is spawned, so that further triggers arriving before it starts are
    // ignored.
    recovering = true;
    log()->info("livekit: reconnecting: {}", why);
    emit(event::Reconnecting{});
    asio::co_spawn(strand, recover_task(restart_ice), asio::detached);
}

asio::awaitable<void> RoomCore::recover_task(bool peers_failed) {
    auto self = shared_from_this();
    auto& wait = retry_timer;
    // First a resume: the same participant, the same connections, an ICE restart.
    for (int attempt = 0; attempt < 3 && !closed; ++attempt) {
        if (signal.connected()) signal.drop();
        auto resumed = co_await signal.resume();
        if (resumed) {
            // The server's new ICE servers apply only if the room options brought none of their
            // own; the existing peers are updated in place.
            if (resumed->ice_servers_size() > 0 && room_options.ice_servers.empty()) {
                ice_servers = servers_of(resumed->ice_servers());
                const rtc::PeerConfig config{rtc_servers(ice_servers), false,
                                             options.audio_frame_ms};
                if (publisher) (void)publisher->set_ice_servers(config);
                if (subscriber) (void)subscriber->set_ice_servers(config);
            }
            bool published = false;
            {
                // The lock covers only this look at the tracks and is released before negotiating.
                std::lock_guard lock(mutex);
                published = !local_tracks.empty();
            }
            if (published || peers_failed) {
                pub_negotiating = false;
                negotiate_publisher(true);
            }
            recovering = false;
            log()->info("livekit: resumed");
            emit(event::Reconnected{});
            co_return;
        }
        log()->info("livekit: resume failed: {}", resumed.error().payload());
        // Waits 300, 600 and 900 ms; the last one comes before the first full reconnect.
        wait.expires_after(std::chrono::milliseconds(300 * (attempt + 1)));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    for (int attempt = 0; attempt < 5 && !closed; ++attempt) {
        if (co_await full_reconnect()) {
            recovering = false;
            emit(event::Reconnected{});
            co_return;
        }
        // Waits 1, 2, 3, 4 and 5 s after the failed attempts, so giving up takes at least 15 s of
        // waiting.
        wait.expires_after(std::chrono::seconds(1 + attempt));
        co_await wait.async_wait(asio::as_tuple(asio::use_awaitable));
    }
    recovering = false;
    if (closed) co_return;
    // Giving up closes the room for good: `watch_media` ends and `recover` does nothing from here
    // on.
    closed = true;
    emit(event::Disconnected{"SIGNAL_CLOSE"});
}

// One attempt; false asks `recover_task` to wait and try again. The new peers must exist before
// the local tracks are added to them.
asio::awaitable<bool> RoomCore::full_reconnect() {
    // A new participant session: new connections, the tracks published again, the
    // subscriptions made again.
    if (publisher) publisher->close();
    if (subscriber) subscriber->close();
    signal.drop();
    SignalParams params{.auto_subscribe = room_options.auto_subscribe, .resume_sid = {}};
    auto joined = co_await signal.join(url, token, params);
    if (!joined) {
        log()->info("livekit: full reconnect failed: {}", joined.error().payload());
        co_return false;
    }
    ice_servers = room_options.ice_servers.empty() ? servers_of(joined->ice_servers())
                                                   : room_options.ice_servers;
    speakers.clear();  // a new session: the server tells the speakers anew
    std::vector<std::string> resubscribe;
    std::vector<std::shared_ptr<LkLocalTrack>> republish;
    {
        std::lock_guard lock(mutex);
        local_sid = joined->participant().sid();
        for (auto& [identity, p] : participants) {
            std::lock_guard plock(p->mutex_);
            for (auto& [sid, pub] : p->pubs_)
                if (pub->subscribed()) {
                    // Only noted under the locks; the requests go out at the end, once the new
                    // peers are there.
                    resubscribe.push_back(sid);
                    std::lock_guard tlock(pub->mutex_);
                    pub->track_.reset();
                    pub->subscribed_.store(false);
                    pub->paused_.store(false);  // the new session's server says anew
                }
        }
        // Returns only when neither the decoding thread nor a pull can still be reading the old
        // slots.
        playout_tracks.clear();
        for (auto& [cid, t] : local_tracks) republish.push_back(t);
    }
    if (auto made = make_peers(); !made) co_return false;
    on_participants(joined->other_participants(), false);
    for (auto& t : republish) {
        ::livekit::SignalRequest r;
        auto* add = r.mutable_add_track();
        // The same cid names the track in this request and on the new publisher, which ties the
        // two together.
        add->set_cid(t->cid_);
        add->set_name(t->name_);
        add->set_source(wire_source(t->source_));
        add->set_muted(t->muted());
        if (t->kind_ == TrackKind::Audio) {
            add->set_type(::livekit::AUDIO);
            // The request's flags are the reverse of the options: `dtx` true is sent as
            // `disable_dtx` false.
            add->set_disable_dtx(!t->audio.dtx);
            add->set_disable_red(!t->audio.red);
            (void)publisher->add_audio_track(t->audio_source, t->cid_);
        } else {
            add->set_type(::livekit::VIDEO);
            add->set_width(t->video.width);
            add->set_height(t->video.height);
            (void)publisher->add_video_track(t->video_source, t->cid_, track_options(t->video));
        }
        // The new sid comes with track_published; until then the old one stands.
        std::promise<Result<std::string>> done;
        auto sid = done.get_future();
        // Stored before the request is sent, so that an answer finds its entry. Nothing here waits
        // on the future.
        pending_adds[t->cid_] = std::move(done);
        signal.send(r);
        (void)sid;
        // The mute flag in the request informs the server; this also stops the new local sender.
        if (t->muted()) (void)publisher->set_track_enabled(t->cid_, false);
    }
    // One negotiation covers all the tracks added above.
    if (!republish.empty()) negotiate_publisher(false);
    for (const auto& sid : resubscribe) subscribe(sid, true);
    log()->info("livekit: reconnected with new connections");
    co_return true;
}

}  // namespace media_engine::livekit
