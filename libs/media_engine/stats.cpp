/*
 * Sums the cumulative counters of one tick's reports into a `Totals` and subtracts the totals kept
 * from the call before, so rates and losses cover just the interval between two calls. Values that
 * describe a moment, such as round trip time, jitter and frame size, are taken from one chosen
 * report or from the largest value seen. The first call has nothing to subtract: it fills the
 * momentary connection values and stores the totals, and rates, `share_out` and `stream_in` start
 * with the second call. The helpers turn empty intervals and falling counters into 0, so a
 * division by zero never reaches the page.
 */
#include "media_engine/stats.hpp"

#include <algorithm>
#include <limits>

namespace media_engine::stats {

// The match is exact and case-sensitive, so "CPU" reads as Other just as an empty text does.
QualityLimitation quality_limitation_from(std::string_view text) {
    if (text == "none") return QualityLimitation::None;
    if (text == "cpu") return QualityLimitation::Cpu;
    if (text == "bandwidth") return QualityLimitation::Bandwidth;
    return QualityLimitation::Other;
}

// The views point at string literals and stay valid for the whole run of the program.
std::string_view name(QualityLimitation reason) {
    switch (reason) {
        case QualityLimitation::None:
            return "none";
        case QualityLimitation::Cpu:
            return "cpu";
        case QualityLimitation::Bandwidth:
            return "bandwidth";
        case QualityLimitation::Other:
            return "other";
    }
    // Reached only by a value outside the enumerators. With no default case in the switch, a
    // compiler can still warn about a newly added enumerator.
    return "other";
}

namespace {

// Counters that went backwards (a new connection, a report type missing last tick) give 0.
std::uint64_t delta(std::uint64_t now, std::uint64_t before) {
    return now > before ? now - before : 0;
}
// Lost-packet counts are signed and may be negative. From -3 to 5, the unsigned subtraction wraps
// round to exactly 8; a signed one could overflow when the two values lie far apart.
std::uint64_t delta(std::int64_t now, std::int64_t before) {
    // Taken in unsigned arithmetic, which is exact whenever `now` is the larger one.
    return now > before ? static_cast<std::uint64_t>(now) - static_cast<std::uint64_t>(before) : 0;
}
double delta(double now, double before) {
    return now > before ? now - before : 0.0;
}

// `dt` is in seconds and must not be 0, which `sample` ensures with its floor. 125000 bytes in 1 s
// give 1000 kbps.
double kbps(std::uint64_t bytes, double dt) {
    return static_cast<double>(bytes) * 8.0 / 1000.0 / dt;
}

// The share is taken of received plus lost packets: 95 received and 5 lost give 5 percent. An
// interval without packets gives 0.
double loss_pct(std::uint64_t received, std::uint64_t lost) {
    double all = static_cast<double>(received) + static_cast<double>(lost);
    return all > 0 ? static_cast<double>(lost) / all * 100.0 : 0.0;
}

// `delay_s` is the delay summed over everything emitted, so the quotient is the mean: 960 s over
// 48000 emitted is 0.02 s, or 20 ms.
double buffer_ms(double delay_s, std::uint64_t emitted) {
    return emitted > 0 ? delay_s / static_cast<double>(emitted) * 1000.0 : 0.0;
}

bool is(std::string_view kind, std::string_view wanted) {
    return kind == wanted;
}

}  // namespace

VoiceStats StatsSampler::sample(std::span<const Report> reports, float elapsed_s,
                                float device_latency_ms) {
    Totals now;
    // Both maxima start at 0, which is also the result when no audio report arrives.
    double max_audio_jitter = 0;
    double max_fraction_lost = 0;
    // These three point into the caller's `reports` and are not kept beyond this call.
    const InboundRtp* main_video = nullptr;
    const OutboundRtp* last_out = nullptr;
    const CandidatePair* rtt_pair = nullptr;

    for (const Report& report : reports) {
        if (const auto* in = std::get_if<InboundRtp>(&report)) {
            if (is(in->kind, "audio")) {
                now.audio_packets_received += in->packets_received;
                now.audio_packets_lost += in->packets_lost;
                now.audio_jb_delay += in->jitter_buffer_delay;
                now.audio_jb_emitted += in->jitter_buffer_emitted_count;
                max_audio_jitter = std::max(max_audio_jitter, in->jitter);
            } else if (is(in->kind, "video")) {
                now.in_frames_decoded += in->frames_decoded;
                now.in_frames_dropped += in->frames_dropped;
                now.in_bytes_received += in->bytes_received;
                now.in_packets_received += in->packets_received;
                now.in_packets_lost += in->packets_lost;
                now.in_jb_delay += in->jitter_buffer_delay;
                now.in_jb_emitted += in->jitter_buffer_emitted_count;
                // Ties go to the later report.
                if (!main_video || in->bytes_received >= main_video->bytes_received)
                    main_video = in;
            }
        } else if (const auto* out = std::get_if<OutboundRtp>(&report)) {
            // Audio senders are left out here; their bytes still show up in the candidate pair
            // totals.
            if (!is(out->kind, "video")) continue;
            now.out_frames_sent += out->frames_sent;
            now.out_frames_encoded += out->frames_encoded;
            now.out_bytes_sent += out->bytes_sent;
            // Frames and bytes are summed over all video senders, but size, target and encoder
            // come from the last one in the list.
            last_out = out;
        } else if (const auto* remote = std::get_if<RemoteInboundRtp>(&report)) {
            if (is(remote->kind, "audio"))
                max_fraction_lost = std::max(max_fraction_lost, remote->fraction_lost);
        } else if (const auto* pair = std::get_if<CandidatePair>(&report)) {
            now.pair_bytes_sent += pair->bytes_sent;
            now.pair_bytes_received += pair->bytes_received;
            // A pair without a measured round trip still counts towards the byte totals above.
            // Among the measured ones, the pair that carried the most traffic wins, and ties go to
            // the later one.
            if (pair->current_round_trip_time > 0) {
                auto traffic = [](const CandidatePair& p) {
                    return p.bytes_sent + p.bytes_received;
                };
                if (!rtt_pair || traffic(*pair) >= traffic(*rtt_pair)) rtt_pair = pair;
            }
        }
    }

    // Not a number fails the comparison too, and takes the floor.
    const double dt = elapsed_s >= 0.001f ? static_cast<double>(elapsed_s) : 0.001f;
    // A reference, not a copy, so `previous_` may be overwritten only after the last difference is
    // taken.
    const Totals& before = previous_;

    VoiceStats stats;
    if (rtt_pair) stats.rtt_ms = static_cast<float>(rtt_pair->current_round_trip_time * 1000.0);
    stats.loss_out_pct = static_cast<float>(max_fraction_lost * 100.0);
    stats.jitter_ms = static_cast<float>(max_audio_jitter * 1000.0);

    if (has_previous_) {
        stats.jitter_buffer_ms =
            static_cast<float>(buffer_ms(delta(now.audio_jb_delay, before.audio_jb_delay),
                                         delta(now.audio_jb_emitted, before.audio_jb_emitted)));
        // Taken from the candidate pairs, so it covers the whole connection and not just the
        // audio.
        stats.in_kbps = static_cast<float>(
            kbps(delta(now.pair_bytes_received, before.pair_bytes_received), dt));
        stats.out_kbps =
            static_cast<float>(kbps(delta(now.pair_bytes_sent, before.pair_bytes_sent), dt));
        stats.loss_in_pct = static_cast<float>(
            loss_pct(delta(now.audio_packets_received, before.audio_packets_received),
                     delta(now.audio_packets_lost, before.audio_packets_lost)));
        // Present only while this tick has a video sender, so the page can tell no share from a
        // share at 0 fps.
        if (last_out) {
            ShareOutStats& out = stats.share_out.emplace();
            out.fps = static_cast<float>(
                static_cast<double>(delta(now.out_frames_sent, before.out_frames_sent)) / dt);
            out.encoded_fps = static_cast<float>(
                static_cast<double>(delta(now.out_frames_encoded, before.out_frames_encoded)) / dt);
            out.kbps =
                static_cast<float>(kbps(delta(now.out_bytes_sent, before.out_bytes_sent), dt));
            out.width = last_out->frame_width;
            out.height = last_out->frame_height;
            out.target_kbps = static_cast<float>(last_out->target_bitrate / 1000.0);
            out.limitation = name(last_out->quality_limitation_reason);
            out.encoder = last_out->encoder_implementation;
            // This and the two counts below are passed on as running totals, not as differences.
            out.huge_frames = last_out->huge_frames_sent;
            out.nacks = last_out->nack_count;
            out.plis = last_out->pli_count;
        }
        if (main_video) {
            StreamInStats& in = stats.stream_in.emplace();
            in.fps = static_cast<float>(
                static_cast<double>(delta(now.in_frames_decoded, before.in_frames_decoded)) / dt);
            // Capped rather than cast directly, since a 64-bit difference above the 32-bit maximum
            // would wrap to a small number.
            in.dropped = static_cast<std::uint32_t>(
                std::min<std::uint64_t>(delta(now.in_frames_dropped, before.in_frames_dropped),
                                        std::numeric_limits<std::uint32_t>::max()));
            in.kbps = static_cast<float>(
                kbps(delta(now.in_bytes_received, before.in_bytes_received), dt));
            in.loss_pct = static_cast<float>(
                loss_pct(delta(now.in_packets_received, before.in_packets_received),
                         delta(now.in_packets_lost, before.in_packets_lost)));
            in.buffer_ms =
                static_cast<float>(buffer_ms(delta(now.in_jb_delay, before.in_jb_delay),
                                             delta(now.in_jb_emitted, before.in_jb_emitted)));
            // Freezes, size and jitter describe the one video report with the most bytes, while
            // the rates above sum all incoming video. The freeze values are running totals.
            in.freezes = main_video->freeze_count;
            in.freeze_ms = static_cast<float>(main_video->total_freezes_duration * 1000.0);
            in.width = main_video->frame_width;
            in.height = main_video->frame_height;
            in.jitter_ms = static_cast<float>(main_video->jitter * 1000.0);
        }
    }
    // Without a round trip time the estimate stays unset. With 40 ms round trip, 30 ms device
    // latency and a 25 ms buffer it is 20 + 30 + 40 + 25 = 115 ms.
    if (stats.rtt_ms)
        stats.estimated_latency_ms =
            20.0f + device_latency_ms + *stats.rtt_ms + stats.jitter_buffer_ms;

    previous_ = now;
    has_previous_ = true;
    return stats;
}

}  // namespace media_engine::stats
