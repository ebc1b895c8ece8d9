// Voice control of the core: the connection-statistics sample the media session produces once a
// second and the page shows unchanged. Floats that are not finite are written as null.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/json/record.hpp"

namespace client_core {

// The own screen share's video sender.
struct ShareOutStats {
    float fps = 0;
    float encoded_fps = 0;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    float kbps = 0;
    float target_kbps = 0;
    std::string limitation;  // "none", "cpu", "bandwidth" or "other"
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

}  // namespace client_core

template <>
struct protocol::json::Record<client_core::ShareOutStats> {
    using S = client_core::ShareOutStats;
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
struct protocol::json::Record<client_core::StreamInStats> {
    using S = client_core::StreamInStats;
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
struct protocol::json::Record<client_core::VoiceStats> {
    using S = client_core::VoiceStats;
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
