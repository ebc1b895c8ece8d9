/*
 * Fetches a connection's statistics from libwebrtc and turns them into this layer's own report
 * types. `PeerImpl::stats` asks for a report, blocks on a future until `StatsObserver` delivers
 * it, then runs each entry through `parse`. Entries of a type `parse` does not know come back as
 * `OtherReport` and are dropped. Values libwebrtc left undefined are replaced by a fallback, so
 * callers cannot tell a missing counter from a real zero.
 */
#include <cstring>
#include <future>
#include <string>
#include <type_traits>
#include <variant>
#include <vector>

#include "api/stats/rtcstats_objects.h"
#include "media_engine/rtc/peer_impl.hpp"

namespace media_engine::rtc::detail {

namespace {

// Serves one request only: a promise can be fulfilled once, so stats() makes a new observer for
// each call.
class StatsObserver : public webrtc::RTCStatsCollectorCallback {
  public:
    void OnStatsDelivered(
        const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& report) override {
        result.set_value(report);
    }
    std::promise<::rtc::scoped_refptr<const webrtc::RTCStatsReport>> result;
};

// Returns a copy in the member's own type, not the fallback's: a plain 0 given for a 64-bit
// counter becomes a 64-bit zero, and 0.0 stays a double.
template <class M, class D>
auto value_or(const M& member, D fallback) {
    return member.is_defined() ? *member : static_cast<std::decay_t<decltype(*member)>>(fallback);
}

// The type is compared by its text and must match before cast_to, which does not convert anything
// and relies on the caller having the right type.
stats::Report parse(const webrtc::RTCStats& s) {
    const char* type = s.type();
    if (std::strcmp(type, webrtc::RTCIceCandidatePairStats::kType) == 0) {
        const auto& p = s.cast_to<webrtc::RTCIceCandidatePairStats>();
        // The values are matched to the fields by position, so their order here must follow the
        // struct's declaration.
        return stats::CandidatePair{value_or(p.bytes_sent, 0), value_or(p.bytes_received, 0),
                                    value_or(p.current_round_trip_time, 0.0),
                                    value_or(p.requests_received, 0),
                                    value_or(p.responses_received, 0)};
    }
    if (std::strcmp(type, webrtc::RTCInboundRTPStreamStats::kType) == 0) {
        const auto& r = s.cast_to<webrtc::RTCInboundRTPStreamStats>();
        // One struct serves audio and video; fields that do not apply to the stream's kind, such
        // as the frame size of an audio stream, end up 0.
        stats::InboundRtp in;
        in.kind = value_or(r.kind, std::string());
        in.packets_received = value_or(r.packets_received, 0);
        in.packets_lost = value_or(r.packets_lost, 0);
        in.jitter = value_or(r.jitter, 0.0);
        in.jitter_buffer_delay = value_or(r.jitter_buffer_delay, 0.0);
        in.jitter_buffer_emitted_count = value_or(r.jitter_buffer_emitted_count, 0);
        in.frames_decoded = value_or(r.frames_decoded, 0);
        in.frames_dropped = value_or(r.frames_dropped, 0);
        in.bytes_received = value_or(r.bytes_received, 0);
        in.frame_width = value_or(r.frame_width, 0);
        in.frame_height = value_or(r.frame_height, 0);
        in.freeze_count = value_or(r.freeze_count, 0);
        in.total_freezes_duration = value_or(r.total_freezes_duration, 0.0);
        in.jitter_buffer_target_delay = value_or(r.jitter_buffer_target_delay, 0.0);
        in.total_samples_received = value_or(r.total_samples_received, 0);
        in.concealed_samples = value_or(r.concealed_samples, 0);
        in.removed_samples_for_acceleration = value_or(r.removed_samples_for_acceleration, 0);
        in.inserted_samples_for_deceleration = value_or(r.inserted_samples_for_deceleration, 0);
        return in;
    }
    if (std::strcmp(type, webrtc::RTCOutboundRTPStreamStats::kType) == 0) {
        const auto& r = s.cast_to<webrtc::RTCOutboundRTPStreamStats>();
        stats::OutboundRtp out;
        out.kind = value_or(r.kind, std::string());
        out.frames_sent = value_or(r.frames_sent, 0);
        out.frames_encoded = value_or(r.frames_encoded, 0);
        out.bytes_sent = value_or(r.bytes_sent, 0);
        out.frame_width = value_or(r.frame_width, 0);
        out.frame_height = value_or(r.frame_height, 0);
        out.target_bitrate = value_or(r.target_bitrate, 0.0);
        // A missing reason is read as "none", the same as an encoder that is not limited.
        out.quality_limitation_reason = stats::quality_limitation_from(
            value_or(r.quality_limitation_reason, std::string("none")));
        out.encoder_implementation = value_or(r.encoder_implementation, std::string());
        out.huge_frames_sent = value_or(r.huge_frames_sent, 0);
        out.nack_count = value_or(r.nack_count, 0);
        out.pli_count = value_or(r.pli_count, 0);
        // A stream that reports no content type counts as not being screen content.
        out.screen_content = value_or(r.content_type, std::string()) == "screenshare";
        return out;
    }
    if (std::strcmp(type, webrtc::RTCRemoteInboundRtpStreamStats::kType) == 0) {
        const auto& r = s.cast_to<webrtc::RTCRemoteInboundRtpStreamStats>();
        return stats::RemoteInboundRtp{value_or(r.kind, std::string()),
                                       value_or(r.fraction_lost, 0.0)};
    }
    return stats::OtherReport{};
}

}  // namespace

Result<std::vector<stats::Report>> PeerImpl::stats() {
    // The answer arrives on the signalling thread, so waiting for it there would never end;
    // usable() turns such a call away.
    if (auto bad = usable(); !bad) return std::unexpected(bad.error());
    auto observer = ::rtc::make_ref_counted<StatsObserver>();
    auto future = observer->result.get_future();
    pc_->GetStats(observer.get());
    // Waits without a time limit. The local reference keeps the observer alive meanwhile.
    auto report = future.get();
    std::vector<stats::Report> out;
    // No report gives an empty list, not an error.
    if (!report) return out;
    // The entries belong to `report`; parse() copies what it needs, so the result may outlive it.
    for (const webrtc::RTCStats& s : *report) {
        stats::Report r = parse(s);
        if (!std::holds_alternative<stats::OtherReport>(r)) out.push_back(std::move(r));
    }
    return out;
}

}  // namespace media_engine::rtc::detail
