/*
 * Turns captured playback into a steady stream of 10 ms stereo frames for a sink. Capture code
 * appends float samples, which are queued as interleaved 16-bit pairs; the pacer thread takes
 * whole frames from that queue and adds silent ones when input has stopped and the clock shows a
 * shortfall. The queue and the time of the last input have separate mutexes that are never held
 * together. Separate helpers choose which playback streams to record, leaving out the process's
 * own.
 */
#include "media_engine/audio/loopback.hpp"

#include <pthread.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <optional>
#include <string>

#include <fmt/format.h>

namespace media_engine::audio::loopback {
namespace {

using Clock = std::chrono::steady_clock;

std::int16_t to_i16(float sample) {
    // NaN passes through `clamp` unchanged, and converting it to an integer is undefined, so it
    // becomes silence first.
    if (std::isnan(sample)) return 0;
    const float scaled = std::clamp(sample, -1.0f, 1.0f) * 32767.0f;
    return static_cast<std::int16_t>(std::clamp(std::trunc(scaled), -32768.0f, 32767.0f));
}

}  // namespace

std::uint64_t silent_frames_due(Clock::duration since_start,
                                std::optional<Clock::duration> since_input, std::uint64_t sent) {
    // A short gap is not filled at once, but it stays owed: `sent` lags behind the clock and the
    // shortfall goes out once the input has been quiet long enough. With no input yet, silence is
    // due from the start.
    if (since_input && *since_input < kSilenceAfter) return 0;
    const auto us = std::chrono::duration_cast<std::chrono::microseconds>(since_start).count();
    const std::uint64_t due = std::uint64_t(us) * 48'000 / 1'000'000;
    // One second after the start with 47,000 samples sent, 1,000 are owed: two frames go now and
    // the other 40 samples wait. The comparison keeps the unsigned difference from wrapping when
    // input has run ahead of the clock.
    return due > sent ? (due - sent) / 480 : 0;
}

namespace {

// The parent of a process, from /proc.
std::optional<std::uint32_t> parent_of(std::uint32_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (!line.starts_with("PPid:")) continue;
        std::uint32_t parent = 0;
        // `from_chars` does not skip leading whitespace, so the padding after the key is stepped
        // over here.
        const char* at = line.data() + 5;
        while (*at == ' ' || *at == '\t') ++at;
        if (std::from_chars(at, line.data() + line.size(), parent).ec != std::errc())
            return std::nullopt;
        return parent;
    }
    return std::nullopt;
}

}  // namespace

bool descends_from(std::uint32_t pid, std::uint32_t ancestor) {
    // A process counts as its own descendant. The walk checks it and at most seven ancestors, and
    // stops before pid 1, so an `ancestor` of 1 never matches.
    for (int depth = 0; depth < 8 && pid > 1; ++depth) {
        if (pid == ancestor) return true;
        auto parent = parent_of(pid);
        if (!parent) return false;
        pid = *parent;
    }
    return false;
}

LoopbackTarget choose_target(StreamAudioChoice choice, bool window,
                             std::optional<std::uint32_t> owner) {
    // A target without a pid makes `select_inputs` take every stream but our own, so an unknown
    // window owner falls back to that.
    if (choice == StreamAudioChoice::App && window && owner) return {owner};
    return {};
}

std::vector<std::uint32_t> select_inputs(std::span<const SinkInput> inputs,
                                         const LoopbackTarget& target, std::uint32_t own_pid) {
    std::vector<std::uint32_t> out;
    for (const auto& input : inputs) {
        // Kestro's own playback (the room's voices, a watched stream) never goes out again,
        // also not when the shared window is one of Kestro's own.
        if (input.pid == own_pid) continue;
        if (!target.app_pid || input.pid == target.app_pid) out.push_back(input.index);
    }
    return out;
}

void Shared::append_planar(std::span<const float> left, std::span<const float> right) {
    // An empty right channel means mono, which is doubled to both sides; unequal lengths are cut
    // to the shorter.
    const std::span<const float> r = right.empty() ? left : right;
    const std::size_t frames = std::min(left.size(), r.size());
    {
        std::lock_guard lock(pending_mutex_);
        pending_.reserve(pending_.size() + frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            pending_.push_back(to_i16(left[i]));
            pending_.push_back(to_i16(r[i]));
        }
    }
    // `trim_and_mark` locks `pending_mutex_` itself, so the block above has to release it first.
    trim_and_mark();
}

void Shared::append_interleaved(std::span<const float> samples, unsigned channels) {
    // Zero channels is read as mono, which avoids a division by zero. With more than two channels
    // only the first two are kept, and an incomplete last group is dropped: 7 stereo samples give
    // 3 frames.
    const std::size_t c = std::max(channels, 1u);
    const std::size_t frames = samples.size() / c;
    {
        std::lock_guard lock(pending_mutex_);
        pending_.reserve(pending_.size() + frames * 2);
        for (std::size_t i = 0; i < frames; ++i) {
            pending_.push_back(to_i16(samples[i * c]));
            pending_.push_back(to_i16(samples[i * c + (c > 1 ? 1 : 0)]));
        }
    }
    trim_and_mark();
}

void Shared::trim_and_mark() {
    {
        std::lock_guard lock(pending_mutex_);
        const std::size_t len = pending_.size();
        // Keep the newest values, an even count, so that left and right stay paired.
        if (len > kMaxPending)
            pending_.erase(pending_.begin(),
                           pending_.begin() + std::ptrdiff_t(len + len % 2 - kMaxPending));
    }
    // Even an append without samples counts as input here and holds back the silence.
    std::lock_guard lock(input_mutex_);
    last_input_ = clock_->now();
}

bool Shared::take_frame(std::span<std::int16_t, kFrameValues> frame) {
    std::lock_guard lock(pending_mutex_);
    // A partial frame is neither padded nor lost; it stays queued ahead of the next input, even
    // while silence is being sent.
    if (pending_.size() < kFrameValues) return false;
    std::copy_n(pending_.begin(), kFrameValues, frame.begin());
    pending_.erase(pending_.begin(), pending_.begin() + kFrameValues);
    return true;
}

std::size_t Shared::pending() const {
    std::lock_guard lock(pending_mutex_);
    return pending_.size();
}

std::optional<Clock::time_point> Shared::last_input() const {
    std::lock_guard lock(input_mutex_);
    return last_input_;
}

void pace(Shared& shared, const std::atomic<bool>& stop, const FrameSink& sink) {
    PaceClock& clock = shared.clock();
    const std::array<std::int16_t, kFrameValues> silence{};
    std::array<std::int16_t, kFrameValues> frame{};
    const auto start = clock.now();
    std::uint64_t sent = 0;  // samples per channel handed on
    while (!stop.load(std::memory_order_acquire)) {
        clock.sleep_for(std::chrono::milliseconds(5));
        while (shared.take_frame(frame)) {
            sink(frame);
            sent += 480;
        }
        const auto now = clock.now();
        std::optional<Clock::duration> since_input;
        // Input that arrives after `now` was read makes this negative, which still counts as
        // recent, so no silence is sent.
        if (const auto last = shared.last_input()) since_input = now - *last;
        for (auto n = silent_frames_due(now - start, since_input, sent); n > 0; --n) {
            sink(silence);
            sent += 480;
        }
    }
}

error::Result<std::unique_ptr<Pacer>> Pacer::start(std::shared_ptr<Shared> shared, FrameSink sink) {
    std::unique_ptr<Pacer> pacer(new Pacer);
    try {
        // The thread keeps a raw pointer to the pacer, which stays valid because moving the
        // `unique_ptr` does not move the object and the destructor joins before `stop_` goes away.
        // The thread holds its own reference to `shared`.
        pacer->thread_ = std::thread([p = pacer.get(), shared, sink = std::move(sink)] {
            pthread_setname_np(pthread_self(), "kestro-stream-audio");
            pace(*shared, p->stop_, sink);
        });
    } catch (const std::system_error& e) {
        return std::unexpected(
            error::Error::video(fmt::format("stream audio thread: {}", e.what())));
    }
    return pacer;
}

Pacer::~Pacer() {
    // The join waits out the current sleep and any sink call in progress, so a pacer must not be
    // destroyed from inside its own sink.
    stop_.store(true, std::memory_order_release);
    if (thread_.joinable()) thread_.join();
}

error::Result<std::unique_ptr<LoopbackCapture>> LoopbackCapture::start(
    std::unique_ptr<StreamCapture> capture, std::shared_ptr<Shared> shared, FrameSink sink) {
    auto pacer = Pacer::start(std::move(shared), std::move(sink));
    // A failed start drops the capture here, which stops it.
    if (!pacer) return std::unexpected(pacer.error());
    std::unique_ptr<LoopbackCapture> out(new LoopbackCapture);
    out->capture_ = std::move(capture);
    out->pacer_ = std::move(*pacer);
    return out;
}

LoopbackCapture::~LoopbackCapture() {
    // The capture ends first, so nothing is still appending when the pacer stops; a remainder in
    // the queue at that point is not handed to the sink.
    capture_.reset();
    pacer_.reset();
}

}  // namespace media_engine::audio::loopback
