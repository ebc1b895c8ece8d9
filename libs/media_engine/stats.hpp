// Connection statistics of a voice session: the once-a-second sample the page shows as
// voiceStats, and the sampler that turns one tick's WebRTC report list into it. Rates are
// differences of cumulative counters over the time since the previous sample.
//
// Threading: a sampler belongs to its session's statistics task alone; no locks.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "protocol/json/record.hpp"

namespace media_engine::stats {

// The own screen share's video sender.
struct ShareOutStats {
    float fps = 0;
    float encoded_fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float kbps = 0;
    float target_kbps = 0;
    std::string limitation = "none";  // "none", "cpu", "bandwidth" or "other"
    std::string encoder;
    std::uint32_t huge_frames = 0;
    std::uint32_t nacks = 0;
    std::uint32_t plis = 0;
    friend bool operator==(const ShareOutStats&, const ShareOutStats&) = default;
};

// The incoming video of a watched stream.
struct StreamInStats {
    float fps = 0;
    std::uint32_t dropped = 0;
    std::uint32_t freezes = 0;
    float freeze_ms = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float kbps = 0;
    float loss_pct = 0;
    float jitter_ms = 0;
    float buffer_ms = 0;
    friend bool operator==(const StreamInStats&, const StreamInStats&) = default;
};

// Floats that are not finite are written as null.
struct VoiceStats {
    std::optional<float> rtt_ms;
    float loss_in_pct = 0;
    float loss_out_pct = 0;
    float in_kbps = 0;
    float out_kbps = 0;
    float jitter_ms = 0;
    float jitter_buffer_ms = 0;
    std::optional<float> estimated_latency_ms;
    std::optional<ShareOutStats> share_out;
    std::optional<StreamInStats> stream_in;
    friend bool operator==(const VoiceStats&, const VoiceStats&) = default;
};

// ---------------------------------------------------------------------------------------------
// The four report types the sampler reads, with the W3C identifiers' fields in their standard
// units (seconds, bytes, bits per second, a 0..1 fraction). A field the report lacks is 0.

enum class QualityLimitation : std::uint8_t { None, Cpu, Bandwidth, Other };

// The W3C enumeration value's text; an unknown text reads as Other.
QualityLimitation quality_limitation_from(std::string_view text);
std::string_view name(QualityLimitation reason);

// "inbound-rtp"; `kind` is "audio" or "video" (anything else is ignored).
struct InboundRtp {
    std::string kind;
    std::uint64_t packets_received = 0;
    std::int64_t packets_lost = 0;
    double jitter = 0;
    double jitter_buffer_delay = 0;
    std::uint64_t jitter_buffer_emitted_count = 0;
    std::uint64_t frames_decoded = 0;
    std::uint64_t frames_dropped = 0;
    std::uint64_t bytes_received = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    std::uint32_t freeze_count = 0;
    double total_freezes_duration = 0;
    // Audio only: the jitter buffer's target and its time stretching, for the latency benches.
    double jitter_buffer_target_delay = 0;
    std::uint64_t total_samples_received = 0;
    std::uint64_t concealed_samples = 0;
    std::uint64_t removed_samples_for_acceleration = 0;
    std::uint64_t inserted_samples_for_deceleration = 0;
};

// "outbound-rtp"; only video reports count.
struct OutboundRtp {
    std::string kind;
    std::uint64_t frames_sent = 0;
    std::uint64_t frames_encoded = 0;
    std::uint64_t bytes_sent = 0;
    std::uint32_t frame_width = 0;
    std::uint32_t frame_height = 0;
    double target_bitrate = 0;
    QualityLimitation quality_limitation_reason = QualityLimitation::None;
    std::string encoder_implementation;
    std::uint32_t huge_frames_sent = 0;
    std::uint32_t nack_count = 0;
    std::uint32_t pli_count = 0;
    bool screen_content = false;  // "contentType" is "screenshare"
};

// "remote-inbound-rtp"; only audio reports count.
struct RemoteInboundRtp {
    std::string kind;
    double fraction_lost = 0;
};

// "candidate-pair", of any state. `bytes_received` counts media, RTCP and data; ICE's own
// messages are the requests and responses.
struct CandidatePair {
    std::uint64_t bytes_sent = 0;
    std::uint64_t bytes_received = 0;
    double current_round_trip_time = 0;
    std::uint64_t requests_received = 0;
    std::uint64_t responses_received = 0;
};

// Any other report type; it is skipped.
struct OtherReport {};

using Report = std::variant<InboundRtp, OutboundRtp, RemoteInboundRtp, CandidatePair, OtherReport>;

class StatsSampler {
  public:
    // `reports`: the publishing connection's reports, then the subscribing one's. `elapsed_s`:
    // time since the previous sample; `device_latency_ms`: the engine's input plus output latency.
    VoiceStats sample(std::span<const Report> reports, float elapsed_s, float device_latency_ms);

    // The running counters one sample subtracts from the next.
    struct Totals {
        std::uint64_t pair_bytes_received = 0;
        std::uint64_t pair_bytes_sent = 0;
        std::uint64_t audio_packets_received = 0;
        std::int64_t audio_packets_lost = 0;
        double audio_jb_delay = 0;
        std::uint64_t audio_jb_emitted = 0;
        std::uint64_t out_frames_sent = 0;
        std::uint64_t out_frames_encoded = 0;
        std::uint64_t out_bytes_sent = 0;
        std::uint64_t in_frames_decoded = 0;
        std::uint64_t in_frames_dropped = 0;
        std::uint64_t in_bytes_received = 0;
        std::uint64_t in_packets_received = 0;
        std::int64_t in_packets_lost = 0;
        double in_jb_delay = 0;
        std::uint64_t in_jb_emitted = 0;
    };

  private:
    bool has_previous_ = false;
    Totals previous_;
};

}  // namespace media_engine::stats

template <>
struct protocol::json::Record<media_engine::stats::ShareOutStats> {
    using S = media_engine::stats::ShareOutStats;
    static constexpr std::string_view name = "ShareOutStats";
    static constexpr auto fields = std::tuple{
        field("fps", &S::fps),
        field("encodedFps", &S::encoded_fps),
        field("width", &S::width),
        field("height", &S::height),
        field("kbps", &S::kbps),
        field("targetKbps", &S::target_kbps),
        field("limitation", &S::limitation),
        field("encoder", &S::encoder),
        field("hugeFrames", &S::huge_frames),
        field("nacks", &S::nacks),
        field("plis", &S::plis),
    };
};

template <>
struct protocol::json::Record<media_engine::stats::StreamInStats> {
    using S = media_engine::stats::StreamInStats;
    static constexpr std::string_view name = "StreamInStats";
    static constexpr auto fields = std::tuple{
        field("fps", &S::fps),
        field("dropped", &S::dropped),
        field("freezes", &S::freezes),
        field("freezeMs", &S::freeze_ms),
        field("width", &S::width),
        field("height", &S::height),
        field("kbps", &S::kbps),
        field("lossPct", &S::loss_pct),
        field("jitterMs", &S::jitter_ms),
        field("bufferMs", &S::buffer_ms),
    };
};

template <>
struct protocol::json::Record<media_engine::stats::VoiceStats> {
    using S = media_engine::stats::VoiceStats;
    static constexpr std::string_view name = "VoiceStats";
    static constexpr auto fields = std::tuple{
        field("rttMs", &S::rtt_ms, In::Optional),
        field("lossInPct", &S::loss_in_pct),
        field("lossOutPct", &S::loss_out_pct),
        field("inKbps", &S::in_kbps),
        field("outKbps", &S::out_kbps),
        field("jitterMs", &S::jitter_ms),
        field("jitterBufferMs", &S::jitter_buffer_ms),
        field("estimatedLatencyMs", &S::estimated_latency_ms, In::Optional),
        field("shareOut", &S::share_out, In::Optional),
        field("streamIn", &S::stream_in, In::Optional),
    };
};
