// The WebRTC layer alone, mouth to ear: a click pushed into one connection's audio track, found
// in the other factory's 10 ms pulls, both driven by one 10 ms clock as the engine does. Two
// factories' connections in one process on loopback, no media server. Used by `rtc_latency/`
// and, as the reference beside the whole engine, by `mouth-to-ear/`.
#pragma once

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "media_engine/rtc/peer.hpp"
#include "media_engine/stats.hpp"

namespace layer_alone {

using namespace media_engine;
using namespace std::chrono_literals;

class Candidates final : public rtc::PeerObserver {
  public:
    void on_ice_candidate(const rtc::IceCandidate& c) override {
        std::lock_guard lock(mutex_);
        queue_.push_back(c);
    }
    std::deque<rtc::IceCandidate> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(queue_, {});
    }

  private:
    std::mutex mutex_;
    std::deque<rtc::IceCandidate> queue_;
};

// The sample index, within the pulls since the click, where the click is first heard.
class Ear final : public rtc::RemoteAudioVisitor {
  public:
    void on_audio(std::string_view,
                  std::span<const std::int16_t, rtc::kAudioFrameSamples> mono) noexcept override {
        for (std::size_t i = 0; i < mono.size() && found < 0; ++i)
            if (std::abs(mono[i]) > 4000) found = heard + static_cast<long>(i);
        heard += static_cast<long>(mono.size());
    }
    long heard = 0;
    long found = -1;
};

inline bool check(bool ok, const char* what) {
    if (!ok) std::fprintf(stderr, "failed: %s\n", what);
    return ok;
}

// The audio figures of a receiver's inbound streams, summed.
inline stats::InboundRtp audio_in(const std::vector<stats::Report>& reports) {
    stats::InboundRtp sum;
    for (const auto& r : reports)
        if (const auto* in = std::get_if<stats::InboundRtp>(&r); in && in->kind == "audio") {
            sum.jitter_buffer_delay += in->jitter_buffer_delay;
            sum.jitter_buffer_target_delay += in->jitter_buffer_target_delay;
            sum.jitter_buffer_emitted_count += in->jitter_buffer_emitted_count;
            sum.total_samples_received += in->total_samples_received;
            sum.concealed_samples += in->concealed_samples;
            sum.removed_samples_for_acceleration += in->removed_samples_for_acceleration;
            sum.inserted_samples_for_deceleration += in->inserted_samples_for_deceleration;
        }
    return sum;
}

inline stats::InboundRtp audio_in(rtc::Peer& peer) {
    auto reports = peer.stats();
    return reports ? audio_in(*reports) : stats::InboundRtp{};
}

// The jitter buffer between two looks: its mean delay and target, and what it stretched.
inline std::string jitter_buffer_between(const stats::InboundRtp& a, const stats::InboundRtp& b) {
    const double emitted = double(b.jitter_buffer_emitted_count - a.jitter_buffer_emitted_count);
    if (emitted <= 0) return "no samples emitted";
    const auto ms = [](std::uint64_t samples) { return double(samples) / 48.0; };
    char line[256];
    std::snprintf(line, sizeof line,
                  "buffer %.1f ms, target %.1f ms; accelerated away %.0f ms, decelerated %.0f ms, "
                  "concealed %.0f ms of %.0f s",
                  1e3 * (b.jitter_buffer_delay - a.jitter_buffer_delay) / emitted,
                  1e3 * (b.jitter_buffer_target_delay - a.jitter_buffer_target_delay) / emitted,
                  ms(b.removed_samples_for_acceleration - a.removed_samples_for_acceleration),
                  ms(b.inserted_samples_for_deceleration - a.inserted_samples_for_deceleration),
                  ms(b.concealed_samples - a.concealed_samples),
                  double(b.total_samples_received - a.total_samples_received) / 48'000.0);
    return line;
}

// The delays of `clicks` clicks in milliseconds, empty on a failure. With `before` and `after`,
// the receiver's figures as the clicks start and end.
inline std::vector<double> measure(int frame_ms, int clicks, stats::InboundRtp* before = nullptr,
                                   stats::InboundRtp* after = nullptr) {
    auto fa = rtc::Factory::create({.allow_loopback = true});
    auto fb = rtc::Factory::create({.allow_loopback = true});
    if (!check(fa && fb, "factories")) return {};
    Candidates ea, eb;
    rtc::PeerConfig config;
    config.audio_frame_ms = frame_ms;
    auto a = (*fa)->create_peer(config, ea);
    auto b = (*fb)->create_peer({}, eb);
    if (!check(a && b, "connections")) return {};
    auto mic = (*fa)->create_audio_source();
    if (!check((*a)->add_audio_track(mic, "click").has_value(), "track")) return {};
    auto offer = (*a)->create_offer();
    if (!check(offer && (*a)->set_local_description(*offer) && (*b)->set_remote_description(*offer),
               "offer"))
        return {};
    auto answer = (*b)->create_answer();
    if (!check(
            answer && (*b)->set_local_description(*answer) && (*a)->set_remote_description(*answer),
            "answer"))
        return {};
    for (int i = 0; i < 1000 && (*b)->peer_state() != rtc::PeerState::Connected; ++i) {
        for (const auto& c : ea.take()) (void)(*b)->add_ice_candidate(c);
        for (const auto& c : eb.take()) (void)(*a)->add_ice_candidate(c);
        std::this_thread::sleep_for(10ms);
    }
    if (!check((*b)->peer_state() == rtc::PeerState::Connected, "connected")) return {};

    std::vector<double> delays;
    std::array<std::int16_t, rtc::kAudioFrameSamples> silence{}, click{};
    std::fill(click.begin(), click.begin() + 48, std::int16_t{20000});  // 1 ms
    auto next = std::chrono::steady_clock::now();
    auto tick = [&](const std::array<std::int16_t, rtc::kAudioFrameSamples>& frame,
                    rtc::RemoteAudioVisitor& ear) {
        mic->push(frame);
        (*fb)->pull_remote_audio(ear);
        next += 10ms;
        std::this_thread::sleep_until(next);
    };
    Ear idle;
    for (int i = 0; i < 200; ++i) tick(silence, idle);  // two seconds to settle the buffer
    if (before) *before = audio_in(**b);
    for (int n = 0; n < clicks; ++n) {
        Ear ear;
        tick(click, ear);
        for (int i = 0; i < 49 && ear.found < 0; ++i) tick(silence, ear);
        if (ear.found >= 0) delays.push_back(static_cast<double>(ear.found) / 48.0);
        while (ear.heard < 48'000 / 2) tick(silence, ear);  // half a second between clicks
    }
    if (after) *after = audio_in(**b);
    return delays;
}

}  // namespace layer_alone
