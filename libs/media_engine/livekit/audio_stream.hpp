// A remote audio track's decoded frames for one reader (the speaking watcher), handed over from
// the playout without a lock or an allocation on the producing side: the frames go into a ring
// made with the track, before any audio plays. A reader that falls behind loses the newest
// frames, never blocks the playout.
//
// Threading: one producer (the thread that pulls the playout) calls `AudioFeed::push`; one
// reader at a time holds the `AudioStream`. `open` and `end` come from any other thread.
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <semaphore>
#include <span>
#include <vector>

namespace media_engine::livekit {

// Decoded remote audio: 10 ms frames of 16-bit samples.
struct AudioFrame {
    std::vector<std::int16_t> samples;  // interleaved
    std::uint32_t sample_rate = 48'000;
    std::uint32_t channels = 1;
};

namespace detail {
struct FeedState {
    static constexpr std::size_t kFrames = 64;         // 640 ms
    static constexpr std::size_t kFrameSamples = 480;  // 10 ms of 48 kHz
    static constexpr std::uint32_t kMaxChannels = 2;
    std::array<std::array<std::int16_t, kFrameSamples * kMaxChannels>, kFrames> frames{};
    alignas(64) std::atomic<std::uint64_t> written{0};
    alignas(64) std::atomic<std::uint64_t> read{0};
    // Which reader is current (0: none); a reader whose number is no longer here has ended.
    std::atomic<std::uint64_t> reader{0};
    std::atomic<std::uint64_t> next_reader{0};
    std::atomic<std::uint32_t> channels{1};
    std::atomic<bool> waiting_signal{false};
    std::binary_semaphore arrived{0};
    void signal() noexcept {
        if (!waiting_signal.exchange(true, std::memory_order_acq_rel)) arrived.release();
    }
};
}  // namespace detail

class AudioStream {
  public:
    AudioStream(AudioStream&& other) noexcept
        : state_(std::move(other.state_)), number_(other.number_) {}
    AudioStream& operator=(AudioStream&& other) noexcept {
        if (this != &other) {
            close();
            state_ = std::move(other.state_);
            number_ = other.number_;
        }
        return *this;
    }
    ~AudioStream() { close(); }

    // The next frame; none when `limit` passes first or the stream has ended.
    template <class Rep, class Period>
    std::optional<AudioFrame> receive_for(std::chrono::duration<Rep, Period> limit) {
        const auto until = std::chrono::steady_clock::now() + limit;
        while (!ended()) {
            if (auto frame = take()) return frame;
            const auto now = std::chrono::steady_clock::now();
            if (now >= until) return std::nullopt;
            if (!state_->arrived.try_acquire_for(until - now))
                (void)state_->arrived.try_acquire();  // a signal that came just too late
            // Only now may the producer signal again, so the semaphore never exceeds one.
            state_->waiting_signal.store(false, std::memory_order_release);
        }
        return std::nullopt;
    }
    // True once the track went or another reader took its place.
    bool senders_gone() const noexcept { return ended(); }

  private:
    friend class AudioFeed;
    AudioStream(std::shared_ptr<detail::FeedState> state, std::uint64_t number)
        : state_(std::move(state)), number_(number) {}
    bool ended() const noexcept {
        return !state_ || state_->reader.load(std::memory_order_acquire) != number_;
    }
    std::optional<AudioFrame> take() {
        auto& s = *state_;
        const auto r = s.read.load(std::memory_order_relaxed);
        if (r == s.written.load(std::memory_order_acquire)) return std::nullopt;
        const std::uint32_t channels = s.channels.load(std::memory_order_relaxed);
        const auto& slot = s.frames[r % detail::FeedState::kFrames];
        AudioFrame frame{{slot.begin(), slot.begin() + detail::FeedState::kFrameSamples * channels},
                         48'000,
                         channels};
        s.read.store(r + 1, std::memory_order_release);
        return frame;
    }
    void close() noexcept {
        if (!state_) return;
        auto mine = number_;
        state_->reader.compare_exchange_strong(mine, 0, std::memory_order_acq_rel);
        state_.reset();
    }

    std::shared_ptr<detail::FeedState> state_;
    std::uint64_t number_ = 0;
};

// The producing side, owned by the track.
class AudioFeed {
  public:
    AudioFeed() : state_(std::make_shared<detail::FeedState>()) {}

    // A reader from the next frame on, with `channels` (1 or 2) copies of each sample; the
    // previous reader, if any, ends.
    AudioStream open(std::uint32_t channels) {
        auto& s = *state_;
        s.channels.store(channels >= 2 ? 2 : 1, std::memory_order_relaxed);
        s.read.store(s.written.load(std::memory_order_acquire), std::memory_order_relaxed);
        const auto number = s.next_reader.fetch_add(1, std::memory_order_relaxed) + 1;
        s.reader.store(number, std::memory_order_release);
        s.signal();  // a reader still waiting learns it has ended
        return AudioStream(state_, number);
    }
    // The track went: the reader ends.
    void end() noexcept {
        state_->reader.store(0, std::memory_order_release);
        state_->signal();
    }
    // One 10 ms block of 48 kHz mono. Neither locks nor allocates; dropped without a reader
    // or when the reader is a whole ring behind.
    void push(std::span<const std::int16_t> mono) noexcept {
        auto& s = *state_;
        if (s.reader.load(std::memory_order_acquire) == 0) return;
        const auto w = s.written.load(std::memory_order_relaxed);
        if (w - s.read.load(std::memory_order_acquire) >= detail::FeedState::kFrames) return;
        const std::uint32_t channels = s.channels.load(std::memory_order_relaxed);
        auto& slot = s.frames[w % detail::FeedState::kFrames];
        const std::size_t n = std::min(mono.size(), detail::FeedState::kFrameSamples);
        for (std::size_t i = 0; i < n; ++i)
            for (std::uint32_t c = 0; c < channels; ++c) slot[i * channels + c] = mono[i];
        for (std::size_t i = n * channels; i < detail::FeedState::kFrameSamples * channels; ++i)
            slot[i] = 0;
        s.written.store(w + 1, std::memory_order_release);
        s.signal();
    }

  private:
    std::shared_ptr<detail::FeedState> state_;
};

}  // namespace media_engine::livekit
