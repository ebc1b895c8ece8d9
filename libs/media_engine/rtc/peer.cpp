/*
 * Drives a libwebrtc peer connection through blocking calls and turns its state, candidates and
 * errors into the types of `peer.hpp`. `open` has to succeed first, since it sets the `pc_` that
 * the other methods work on. Offers, answers, descriptions and candidates are asynchronous in
 * libwebrtc, so those methods pass in an observer or callback that fulfils a promise, and block on
 * its future after `usable` has ruled out the signalling thread. Both description setters and
 * `add_ice_candidate` share two flags and a queue under `candidates_mutex_`, which hold candidates
 * back until both descriptions are applied. libwebrtc's own events travel the other way, through
 * the `On...` overrides to the observer.
 */
#include "media_engine/rtc/peer.hpp"

#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "api/jsep.h"
#include "api/set_local_description_observer_interface.h"
#include "api/set_remote_description_observer_interface.h"
#include "media_engine/rtc/peer_impl.hpp"
#include "media_engine/rtc/redact.hpp"

namespace media_engine::rtc {

// The views point at string literals, so they stay valid for the whole program. The return after
// the switch is reached only by a value outside the enum.
std::string_view name(PeerState state) {
    switch (state) {
        case PeerState::New:
            return "new";
        case PeerState::Connecting:
            return "connecting";
        case PeerState::Connected:
            return "connected";
        case PeerState::Disconnected:
            return "disconnected";
        case PeerState::Failed:
            return "failed";
        case PeerState::Closed:
            return "closed";
    }
    return "new";
}

std::string_view name(IceState state) {
    switch (state) {
        case IceState::New:
            return "new";
        case IceState::Checking:
            return "checking";
        case IceState::Connected:
            return "connected";
        case IceState::Completed:
            return "completed";
        case IceState::Failed:
            return "failed";
        case IceState::Disconnected:
            return "disconnected";
        case IceState::Closed:
            return "closed";
    }
    return "new";
}

// Copies the SDP line by line, dropping the frame-length lines of audio sections and writing one
// new line where each such section ends. With `ms` 20, an audio section holding "a=ptime:40" and
// followed by "m=video" loses the 40 line and gets "a=ptime:20" just before the "m=video" line. An
// SDP without audio sections comes back unchanged.
std::string with_audio_ptime(std::string_view sdp, int ms) {
    std::string out;
    out.reserve(sdp.size() + 64);
    bool in_audio = false;
    const std::string ptime = "a=ptime:" + std::to_string(ms) + "\r\n";
    for (std::size_t at = 0; at < sdp.size();) {
        std::size_t end = sdp.find('\n', at);
        // The newline belongs to its line, so copied lines keep the ending they came with. A last
        // line without one runs to the end of the text.
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        const std::string_view line = sdp.substr(at, end - at);
        at = end;
        if (line.starts_with("m=")) {
            // A new "m=" line ends the section before it, so the pending line is written while
            // `in_audio` still describes that old section. Updating the flag first would lose the
            // line for audio followed by video.
            if (in_audio) out += ptime;
            in_audio = line.starts_with("m=audio ");
        }
        // Only the exact attribute matches: "a=maxptime:" stays, and so does a frame length
        // outside the audio sections.
        if (in_audio && line.starts_with("a=ptime:")) continue;
        out.append(line);
    }
    // No "m=" line follows the last section, so an audio section at the end gets its line here.
    if (in_audio) out += ptime;
    return out;
}

namespace detail {

// libwebrtc's message is added only when there is one, so an empty message leaves `what` alone
// without a dangling colon. It passes through `redact` because it may quote parts of the SDP or a
// candidate.
Error rtc_error(std::string_view what, const webrtc::RTCError& e) {
    std::string text(what);
    if (e.message() && *e.message()) {
        text += ": ";
        text += redact(e.message());
    }
    return Error::connection(std::move(text));
}

namespace {

PeerState to_peer_state(PeerConnectionInterface::PeerConnectionState s) {
    using S = PeerConnectionInterface::PeerConnectionState;
    switch (s) {
        case S::kNew:
            return PeerState::New;
        case S::kConnecting:
            return PeerState::Connecting;
        case S::kConnected:
            return PeerState::Connected;
        case S::kDisconnected:
            return PeerState::Disconnected;
        case S::kFailed:
            return PeerState::Failed;
        case S::kClosed:
            return PeerState::Closed;
    }
    return PeerState::New;
}

IceState to_ice_state(PeerConnectionInterface::IceConnectionState s) {
    using S = PeerConnectionInterface::IceConnectionState;
    switch (s) {
        case S::kIceConnectionNew:
            return IceState::New;
        case S::kIceConnectionChecking:
            return IceState::Checking;
        case S::kIceConnectionConnected:
            return IceState::Connected;
        case S::kIceConnectionCompleted:
            return IceState::Completed;
        case S::kIceConnectionFailed:
            return IceState::Failed;
        case S::kIceConnectionDisconnected:
            return IceState::Disconnected;
        case S::kIceConnectionClosed:
            return IceState::Closed;
        // This enumerator marks the end of the list and is no real state; it is named so that the
        // switch covers the whole enum, and it falls through to `New`.
        case S::kIceConnectionMax:
            break;
    }
    return IceState::New;
}

// Used both by `open` and by `set_ice_servers`, so first and refreshed servers are translated
// alike, in the order given.
webrtc::PeerConnectionInterface::IceServers to_ice_servers(const PeerConfig& config) {
    webrtc::PeerConnectionInterface::IceServers servers;
    for (const IceServer& s : config.ice_servers) {
        webrtc::PeerConnectionInterface::IceServer server;
        server.urls = s.urls;
        server.username = s.username;
        server.password = s.credential;
        servers.push_back(std::move(server));
    }
    return servers;
}

// Waiting for libwebrtc's asynchronous answers. (Not final: libwebrtc makes its reference-counted
// objects by deriving from them.)

class CreateObserver : public webrtc::CreateSessionDescriptionObserver {
  public:
    void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
        // libwebrtc hands the description over as a raw pointer that the observer must free.
        // Taking ownership at once frees it on leaving, after its type and text have been copied
        // out.
        std::unique_ptr<webrtc::SessionDescriptionInterface> owned(desc);
        SessionDescription out;
        out.type = desc->GetType() == webrtc::SdpType::kAnswer ? SdpType::Answer : SdpType::Offer;
        desc->ToString(&out.sdp);
        result.set_value(std::move(out));
    }
    void OnFailure(webrtc::RTCError error) override {
        result.set_value(
            std::unexpected(rtc_error("creating a session description failed", error)));
    }
    // Fulfilled once, by whichever of the two callbacks comes; a refusal arrives as the error
    // value of the result, not as an exception.
    std::promise<Result<SessionDescription>> result;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
  public:
    void OnSetLocalDescriptionComplete(webrtc::RTCError error) override { result.set_value(error); }
    std::promise<webrtc::RTCError> result;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
  public:
    void OnSetRemoteDescriptionComplete(webrtc::RTCError error) override {
        result.set_value(error);
    }
    std::promise<webrtc::RTCError> result;
};

}  // namespace

// Builds the configuration and makes the connection. On failure `pc_` stays unset, so `open_now`
// and `usable` keep refusing later calls.
Result<void> PeerImpl::open(const PeerConfig& config) {
    PeerConnectionInterface::RTCConfiguration rtc_config;
    rtc_config.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    rtc_config.servers = to_ice_servers(config);
    rtc_config.type =
        config.relay_only ? PeerConnectionInterface::kRelay : PeerConnectionInterface::kAll;
    // All media shares one transport, and the next setting puts RTCP on the same one as RTP, so
    // candidates are needed for a single component.
    rtc_config.bundle_policy = PeerConnectionInterface::kBundlePolicyMaxBundle;
    rtc_config.rtcp_mux_policy = PeerConnectionInterface::kRtcpMuxPolicyRequire;
    // Gathering goes on, so that a changed network yields candidates without a restart.
    rtc_config.continual_gathering_policy = PeerConnectionInterface::GATHER_CONTINUALLY;
    // Received audio plays as early as its arrival jitter allows: no floor under the jitter
    // buffer's target (NetEq's default too, kept whatever the default becomes), and a buffer
    // that grew in a stall (the output paused, the machine busy) drains in large steps instead
    // of a pitch period at a time. The buffer holds 10 s of 10 ms packets: a client that sends
    // a sound source's 2 s blocks as they come delivers 200 packets at once, which overfilled
    // the default of 200 and flushed them all, seconds of that voice lost each time; held,
    // they play late but whole while the target follows their arrival.
    rtc_config.audio_jitter_buffer_min_delay_ms = 0;
    rtc_config.audio_jitter_buffer_fast_accelerate = true;
    rtc_config.audio_jitter_buffer_max_packets = 1'000;
    // This object is the connection's observer, so it must outlive the connection's callbacks;
    // they arrive in the `On...` methods below.
    webrtc::PeerConnectionDependencies deps(this);
    auto made = core_->factory->CreatePeerConnectionOrError(rtc_config, std::move(deps));
    if (!made.ok())
        return std::unexpected(rtc_error("the connection could not be made", made.error()));
    pc_ = made.MoveValue();
    return {};
}

Result<SessionDescription> PeerImpl::create_offer(OfferOptions options) {
    // `bad` holds the whole result of the check, which tests false when it carries an error. The
    // other methods use the same pattern.
    if (auto bad = usable(); !bad) return std::unexpected(bad.error());
    PeerConnectionInterface::RTCOfferAnswerOptions o;
    o.ice_restart = options.ice_restart;
    // Receiving is negotiated by the remote side's tracks, never offered blindly.
    o.offer_to_receive_audio = PeerConnectionInterface::RTCOfferAnswerOptions::kUndefined;
    o.offer_to_receive_video = PeerConnectionInterface::RTCOfferAnswerOptions::kUndefined;
    // The local reference keeps the observer, and the promise inside it, alive until the future
    // has been read.
    auto observer = ::rtc::make_ref_counted<CreateObserver>();
    auto future = observer->result.get_future();
    pc_->CreateOffer(observer.get(), o);
    return future.get();
}

Result<SessionDescription> PeerImpl::create_answer() {
    if (auto bad = usable(); !bad) return std::unexpected(bad.error());
    auto observer = ::rtc::make_ref_counted<CreateObserver>();
    auto future = observer->result.get_future();
    pc_->CreateAnswer(observer.get(), PeerConnectionInterface::RTCOfferAnswerOptions{});
    return future.get();
}

// Parses and applies the description, waiting for libwebrtc's verdict. `has_local_` is set only
// after success, so a refused description does not release the waiting candidates.
Result<void> PeerImpl::set_local_description(const SessionDescription& d) {
    if (auto bad = usable(); !bad) return std::unexpected(bad.error());
    auto desc = parse_description(d);
    if (!desc) return std::unexpected(desc.error());
    auto observer = ::rtc::make_ref_counted<SetLocalObserver>();
    auto future = observer->result.get_future();
    pc_->SetLocalDescription(std::move(*desc), observer);
    const webrtc::RTCError e = future.get();
    if (!e.ok()) return std::unexpected(rtc_error("the local description was refused", e));
    {
        std::lock_guard lock(candidates_mutex_);
        has_local_ = true;
    }
    return add_early_candidates();
}

Result<void> PeerImpl::set_remote_description(const SessionDescription& d) {
    if (auto bad = usable(); !bad) return std::unexpected(bad.error());
    // The frame length is written into a copy before parsing, and the caller's description is left
    // as it was. At 0 the remote side's own value stands.
    auto desc = parse_description(
        audio_frame_ms_ > 0 ? SessionDescription{d.type, with_audio_ptime(d.sdp, audio_frame_ms_)}
                            : d);
    if (!desc) return std::unexpected(desc.error());
    auto observer = ::rtc::make_ref_counted<SetRemoteObserver>();
    auto future = observer->result.get_future();
    pc_->SetRemoteDescription(std::move(*desc), observer);
    const webrtc::RTCError e = future.get();
    if (!e.ok()) return std::unexpected(rtc_error("the remote description was refused", e));
    {
        std::lock_guard lock(candidates_mutex_);
        has_remote_ = true;
    }
    return add_early_candidates();
}

// Both description setters end here. The first to finish finds the other flag unset and returns
// success with the queue untouched; the second empties it. A refused candidate is reported through
// the description call that released it, although that description is already applied.
Result<void> PeerImpl::add_early_candidates() {
    // Candidates that came early go in once both descriptions are there, in their order.
    std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> early;
    {
        std::lock_guard lock(candidates_mutex_);
        if (!has_local_ || !has_remote_) return {};
        // Taking the whole queue under the lock means that each candidate is added once, even if
        // two callers get here together. The adding waits for an answer, so it is done with the
        // lock released.
        early.swap(early_candidates_);
    }
    for (auto& c : early) {
        if (auto added = add_parsed(std::move(c)); !added) return added;
    }
    return {};
}

// The candidate is parsed before the flags are looked at, so a malformed one is reported at once,
// even when it would only have been queued.
Result<void> PeerImpl::add_ice_candidate(const IceCandidate& candidate) {
    if (auto bad = usable(); !bad) return std::unexpected(bad.error());
    webrtc::SdpParseError error;
    std::unique_ptr<webrtc::IceCandidateInterface> parsed(webrtc::CreateIceCandidate(
        candidate.sdp_mid, candidate.sdp_mline_index, candidate.candidate, &error));
    if (!parsed)
        return std::unexpected(Error::connection("a remote candidate could not be read: " +
                                                 redact(error.description)));
    {
        std::lock_guard lock(candidates_mutex_);
        // Checked under the same lock that guards the flags and the swap. A candidate either joins
        // the queue before the second flag is set, and is taken by the swap that follows, or sees
        // both flags and goes straight in; none is left behind in the queue.
        if (!has_local_ || !has_remote_) {
            early_candidates_.push_back(std::move(parsed));
            return {};
        }
    }
    return add_parsed(std::move(parsed));
}

// Needs only `open_now`, because `SetConfiguration` returns its answer directly and there is no
// future to block on.
Result<void> PeerImpl::set_ice_servers(const PeerConfig& config) {
    if (auto bad = open_now(); !bad) return std::unexpected(bad.error());
    // Starting from the current configuration keeps what `open` chose, such as the bundling and
    // jitter buffer settings; only the servers and the relay policy change.
    PeerConnectionInterface::RTCConfiguration c = pc_->GetConfiguration();
    c.servers = to_ice_servers(config);
    c.type = config.relay_only ? PeerConnectionInterface::kRelay : PeerConnectionInterface::kAll;
    if (webrtc::RTCError e = pc_->SetConfiguration(c); !e.ok())
        return std::unexpected(rtc_error("the ICE servers were refused", e));
    return {};
}

// After `close` the answer comes from the flag alone, without asking libwebrtc.
PeerState PeerImpl::peer_state() const {
    return closed_ ? PeerState::Closed : to_peer_state(pc_->peer_connection_state());
}

IceState PeerImpl::ice_state() const {
    return closed_ ? IceState::Closed : to_ice_state(pc_->standardized_ice_connection_state());
}

// Marks the connection closed and drops the observer in one locked step, then detaches the audio
// and video sinks, and closes the libwebrtc connection last. A second call returns at the flag.
void PeerImpl::close() {
    {
        std::lock_guard lock(observer_mutex_);
        if (closed_) return;
        closed_ = true;
        observer_ = nullptr;
    }
    // There is nothing to detach or close when `open` failed or was not called.
    if (!pc_) return;
    // Out of the lock: the removal waits for the signalling thread, which may be waiting
    // for the lock in a track callback (it then sees the connection closed).
    std::map<webrtc::RtpReceiverInterface*, Tap> taps;
    {
        std::lock_guard lock(sinks_mutex_);
        taps.swap(audio_taps_);
    }
    for (auto& [receiver, tap] : taps) tap.track->RemoveSink(tap.tap.get());
    {
        std::lock_guard lock(video_mutex_);
        for (auto& [id, tap] : video_sinks_) tap.track->RemoveSink(tap.adapter.get());
        video_sinks_.clear();
    }
    pc_->Close();
}

void PeerImpl::OnIceCandidate(const webrtc::IceCandidateInterface* candidate) {
    IceCandidate c;
    candidate->ToString(&c.candidate);
    c.sdp_mid = candidate->sdp_mid();
    c.sdp_mline_index = candidate->sdp_mline_index();
    notify([&](PeerObserver& o) { o.on_ice_candidate(c); });
}

void PeerImpl::OnConnectionChange(PeerConnectionInterface::PeerConnectionState state) {
    notify([&](PeerObserver& o) { o.on_peer_state(to_peer_state(state)); });
}

void PeerImpl::OnStandardizedIceConnectionChange(
    PeerConnectionInterface::IceConnectionState state) {
    notify([&](PeerObserver& o) { o.on_ice_state(to_ice_state(state)); });
}

void PeerImpl::OnNegotiationNeededEvent(uint32_t event_id) {
    // A stale event (the state moved on since it was queued) is dropped, as the W3C
    // algorithm does.
    if (pc_ && !pc_->ShouldFireNegotiationNeededEvent(event_id)) return;
    notify([&](PeerObserver& o) { o.on_negotiation_needed(); });
}

Result<void> PeerImpl::open_now() const {
    if (closed_ || !pc_) return std::unexpected(Error::connection("the connection is closed"));
    return {};
}

// The closed check comes first, so a closed connection is reported as closed even from a callback.
// The thread check prevents a deadlock: the awaited answer is delivered on the signalling thread,
// which would itself be blocked in `get`.
Result<void> PeerImpl::usable() const {
    if (auto open = open_now(); !open) return open;
    if (core_->signaling->IsCurrent())
        return std::unexpected(
            Error::connection("called from a connection callback; call from another thread"));
    return {};
}

Result<std::unique_ptr<webrtc::SessionDescriptionInterface>> PeerImpl::parse_description(
    const SessionDescription& d) {
    webrtc::SdpParseError error;
    auto desc = webrtc::CreateSessionDescription(
        d.type == SdpType::Answer ? webrtc::SdpType::kAnswer : webrtc::SdpType::kOffer, d.sdp,
        &error);
    // The parser's error quotes the line, which may be the ICE password: only its
    // description is kept, and that redacted too.
    if (!desc)
        return std::unexpected(Error::connection("the session description could not be read: " +
                                                 redact(error.description)));
    return desc;
}

// Shared by candidates that arrive late enough to go straight in and by those released from the
// queue. The callback refers to the promise on this stack frame, so the function must not return
// before it has run; waiting on the future ensures that.
Result<void> PeerImpl::add_parsed(std::unique_ptr<webrtc::IceCandidateInterface> candidate) {
    std::promise<webrtc::RTCError> done;
    auto future = done.get_future();
    pc_->AddIceCandidate(std::move(candidate),
                         [&done](webrtc::RTCError e) { done.set_value(std::move(e)); });
    const webrtc::RTCError e = future.get();
    if (!e.ok()) return std::unexpected(rtc_error("a remote candidate was refused", e));
    return {};
}

}  // namespace detail

}  // namespace media_engine::rtc
