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
#include <vector>

#include "media_engine/rtc/peer.hpp"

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

// The delays of `clicks` clicks in milliseconds, empty on a failure.
inline std::vector<double> measure(int frame_ms, int clicks) {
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
    for (int n = 0; n < clicks; ++n) {
        Ear ear;
        tick(click, ear);
        for (int i = 0; i < 49 && ear.found < 0; ++i) tick(silence, ear);
        if (ear.found >= 0) delays.push_back(static_cast<double>(ear.found) / 48.0);
        while (ear.heard < 48'000 / 2) tick(silence, ear);  // half a second between clicks
    }
    return delays;
}

}  // namespace layer_alone
