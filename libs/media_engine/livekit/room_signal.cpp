/*
 * Acts on what the signalling client delivers and runs the offer and answer exchange for both peer
 * connections. On the publisher we offer and the server answers; on the subscriber the server
 * offers and we answer. At most one publisher offer awaits its answer, and requests made meanwhile
 * are merged into one follow-up offer. A lost link or a leave asking for a reconnect goes to
 * `recover`, while another leave ends the room. It all runs on the strand, which is what protects
 * the negotiation flags and the peers.
 */
#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <boost/json.hpp>

#include "media_engine/livekit/log.hpp"
#include "media_engine/livekit/room_core.hpp"
#include "media_engine/livekit/sdp.hpp"

namespace media_engine::livekit {

namespace json = boost::json;

namespace {

ConnectionQuality quality_of(::livekit::ConnectionQuality q) {
    switch (q) {
        case ::livekit::POOR:
            return ConnectionQuality::Poor;
        case ::livekit::EXCELLENT:
            return ConnectionQuality::Excellent;
        case ::livekit::LOST:
            return ConnectionQuality::Lost;
        // GOOD and values not listed here both end up as Good.
        default:
            return ConnectionQuality::Good;
    }
}

}  // namespace

void RoomCore::negotiate_publisher(bool ice_restart) {
    if (!publisher) return;
    // A restart asked for while an offer is out is kept for the next one. For example,
    // `negotiate_publisher(true)` during a negotiation sets `pub_restart` and `pub_again`; the
    // answer then calls `negotiate_publisher(false)`, and that offer still restarts ICE.
    pub_restart = pub_restart || ice_restart;
    if (pub_negotiating) {
        // A flag, not a count: three requests during one exchange lead to one more offer, which
        // covers the publisher's state at that time.
        pub_again = true;
        return;
    }
    auto offer = publisher->create_offer({.ice_restart = pub_restart});
    pub_restart = false;
    if (!offer) {
        log()->warn("livekit: publisher offer failed: {}", offer.error().text());
        return;
    }
    // The offer must be the local description before its answer can be applied, so this comes
    // before sending.
    if (auto set = publisher->set_local_description(*offer); !set) {
        log()->warn("livekit: publisher description failed: {}", set.error().text());
        return;
    }
    // Raised after both steps have succeeded. An earlier return leaves it false, so the next call
    // can offer again instead of waiting for an answer that won't come.
    pub_negotiating = true;
    ::livekit::SignalRequest r;
    r.mutable_offer()->set_type("offer");
    r.mutable_offer()->set_sdp(offer->sdp);
    signal.send(r);
}

// The candidate travels as JSON with the browser API's field names, and the target tells the
// server which of the two connections it belongs to.
void RoomCore::send_trickle(Target t, const rtc::IceCandidate& c) {
    json::object init;
    init["candidate"] = c.candidate;
    init["sdpMid"] = c.sdp_mid;
    init["sdpMLineIndex"] = c.sdp_mline_index;
    ::livekit::SignalRequest r;
    r.mutable_trickle()->set_candidateinit(json::serialize(init));
    r.mutable_trickle()->set_target(t == Target::Publisher ? ::livekit::PUBLISHER
                                                           : ::livekit::SUBSCRIBER);
    signal.send(r);
}

void RoomCore::add_remote_candidate(const ::livekit::TrickleRequest& t) {
    boost::system::error_code ec;
    // The `error_code` form reports bad JSON without throwing. Malformed text or a value that is
    // not an object is ignored, and a field of the wrong type keeps its default.
    auto value = json::parse(t.candidateinit(), ec);
    if (ec || !value.is_object()) return;
    const auto& o = value.as_object();
    rtc::IceCandidate c;
    if (auto* v = o.if_contains("candidate"); v && v->is_string()) c.candidate = v->as_string();
    if (auto* v = o.if_contains("sdpMid"); v && v->is_string()) c.sdp_mid = v->as_string();
    if (auto* v = o.if_contains("sdpMLineIndex"); v && v->is_int64())
        c.sdp_mline_index = static_cast<int>(v->as_int64());
    // WebRTC uses an empty candidate to mark the end of the list; it is not passed on.
    if (c.candidate.empty()) return;
    // A reference to the owning pointer, with no transfer of ownership. A candidate for a
    // connection that doesn't exist is dropped.
    auto& peer = t.target() == ::livekit::PUBLISHER ? publisher : subscriber;
    if (peer) (void)peer->add_ice_candidate(c);
}

// The server pauses a subscribed track (LiveKit does under congestion) and resumes it later.
void RoomCore::on_stream_states(const ::livekit::StreamStateUpdate& update) {
    // The core's lock first, then each participant's. A sid with no publication is passed over,
    // and a state other than PAUSED clears the flag. No event is emitted; readers poll `paused()`.
    std::lock_guard lock(mutex);
    for (const auto& s : update.stream_states())
        for (const auto& [identity, p] : participants) {
            std::lock_guard plock(p->mutex_);
            if (auto it = p->pubs_.find(s.track_sid()); it != p->pubs_.end())
                it->second->paused_.store(s.state() == ::livekit::PAUSED);
        }
}

void RoomCore::on_signal(SignalClient::Event e) {
    // An event is either a loss of the link or a response.
    if (auto* lost = std::get_if<SignalClient::Lost>(&e)) {
        recover(lost->reason);
        return;
    }
    on_response(std::get<::livekit::SignalResponse>(e));
}

void RoomCore::on_response(::livekit::SignalResponse& r) {
    using R = ::livekit::SignalResponse;
    switch (r.message_case()) {
        case R::kOffer: {
            if (!subscriber) return;
            // The order is fixed by WebRTC: the server's offer is applied, then the answer is
            // created from it, set locally and sent. A failure at any step sends nothing.
            if (auto set =
                    subscriber->set_remote_description({rtc::SdpType::Offer, r.offer().sdp()});
                !set) {
                log()->warn("livekit: subscriber offer refused: {}", set.error().text());
                return;
            }
            auto answer = subscriber->create_answer();
            if (!answer || !subscriber->set_local_description(*answer)) {
                log()->warn("livekit: subscriber answer failed");
                return;
            }
            ::livekit::SignalRequest a;
            a.mutable_answer()->set_type("answer");
            a.mutable_answer()->set_sdp(answer->sdp);
            // Echoes the offer's id, which ties this answer to that offer.
            a.mutable_answer()->set_id(r.offer().id());
            signal.send(a);
            return;
        }
        case R::kAnswer: {
            if (!publisher) return;
            // Each audio track's bitrate cap and DTX, and stereo for the stream audio, asked of
            // our encoder through the answer; a section whose mid is unknown gets the
            // microphone's (the first mono track's).
            std::string sdp = r.answer().sdp();
            // Copied out so that the mutex is not held during the calls into the peer connection.
            std::vector<std::pair<std::string, OpusSendParams>> audio;
            {
                std::lock_guard lock(mutex);
                for (const auto& [cid, t] : local_tracks)
                    if (t->kind_ == TrackKind::Audio)
                        audio.emplace_back(
                            cid, OpusSendParams{t->audio.max_bitrate, t->audio.dtx,
                                                t->source_ == TrackSource::ScreenShareAudio});
            }
            if (!audio.empty()) {
                std::map<std::string, OpusSendParams, std::less<>> by_mid;
                for (const auto& [cid, params] : audio)
                    if (auto placed = publisher->local_track(cid); placed && !placed->mid.empty())
                        by_mid[placed->mid] = params;
                // The fallback is the first mono track in cid order, or the first track if all are
                // stereo. With "a" as stream audio and "b" as microphone, "b" supplies it, so an
                // unknown section doesn't get stereo.
                auto mono = std::ranges::find_if(
                    audio, [](const auto& track) { return !track.second.stereo; });
                sdp = with_opus_send_params(sdp, by_mid,
                                            (mono != audio.end() ? *mono : audio.front()).second);
            }
            if (auto set =
                    publisher->set_remote_description({rtc::SdpType::Answer, std::move(sdp)});
                !set)
                log()->warn("livekit: publisher answer refused: {}", set.error().text());
            // Cleared even when the answer was refused, so later offers are not blocked. It must
            // be false before the call below, which would otherwise just set `pub_again` and send
            // nothing.
            pub_negotiating = false;
            if (pub_again) {
                pub_again = false;
                negotiate_publisher(false);
            }
            return;
        }
        case R::kTrickle:
            add_remote_candidate(r.trickle());
            return;
        case R::kUpdate:
            // Not the initial list, so newcomers and new tracks are announced.
            on_participants(r.update().participants(), false);
            return;
        case R::kTrackPublished: {
            // Matches the server's reply to the waiting publish by our cid. The entry is erased
            // once fulfilled, since a promise can be set just once; a duplicate reply finds no
            // entry and is ignored.
            auto it = pending_adds.find(r.track_published().cid());
            if (it == pending_adds.end()) return;
            it->second.set_value(r.track_published().track().sid());
            pending_adds.erase(it);
            return;
        }
        case R::kTrackUnpublished:
            return;  // the participant update that follows removes it
        case R::kMute: {
            // The server muted one of our tracks.
            std::shared_ptr<LkLocalTrack> local;
            {
                std::lock_guard lock(mutex);
                for (auto& [cid, t] : local_tracks)
                    if (t->sid() == r.mute().sid()) local = t;
            }
            // Called after the mutex is released. It takes the same path as a local mute, so the
            // change is sent and reported, and a state the track already has does nothing.
            if (local) r.mute().muted() ? local->mute() : local->unmute();
            return;
        }
        case R::kSpeakersChanged: {
            // The update names only the speakers that changed; the event has all of them.
            std::vector<SpeakerChange> changes;
            for (const auto& s : r.speakers_changed().speakers())
                changes.push_back({s.sid(), s.level(), s.active()});
            speakers.apply(changes);
            event::ActiveSpeakersChanged e;
            // `identity_of_sid` locks the mutex on each call, so it is not held here. Speakers
            // whose sid is not in the table are left out, and the event is sent even if the list
            // ends up empty.
            for (const auto& sid : speakers.loudest_first())
                if (auto id = identity_of_sid(sid); !id.empty()) e.identities.push_back(id);
            emit(std::move(e));
            return;
        }
        case R::kStreamStateUpdate:
            on_stream_states(r.stream_state_update());
            return;
        case R::kConnectionQuality:
            for (const auto& q : r.connection_quality().updates())
                if (auto id = identity_of_sid(q.participant_sid()); !id.empty())
                    emit(event::ConnectionQualityChanged{id, quality_of(q.quality())});
            return;
        case R::kLeave:
            if (r.leave().action() == ::livekit::LeaveRequest::RECONNECT ||
                r.leave().action() == ::livekit::LeaveRequest::RESUME) {
                recover("the media server asked for a reconnect");
                return;
            }
            // A final leave. Disconnected has to be emitted before `events` is reset, because
            // `emit` drops what comes after that.
            closed = true;
            if (publisher) publisher->close();
            if (subscriber) subscriber->close();
            emit(event::Disconnected{::livekit::DisconnectReason_Name(r.leave().reason())});
            {
                std::lock_guard lock(mutex);
                events.reset();
            }
            return;
        default:
            return;
    }
}

}  // namespace media_engine::livekit
