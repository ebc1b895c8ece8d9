#include "media_engine/audio/engine_thread.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "media_engine/logger.hpp"

namespace media_engine::audio {

namespace {
constexpr auto kPark = std::chrono::milliseconds(20);
constexpr auto kFrame = std::chrono::milliseconds(10);
constexpr std::string_view kLogTarget = "media_engine::audio::engine";
}

EngineThread::EngineThread(std::shared_ptr<Shared> shared, events::EventSender events,
                           std::shared_ptr<ModuleFactory> factory,
                           const ProcessingSettings& settings,
                           std::shared_ptr<RealtimeScheduler> realtime)
    : shared_(std::move(shared)),
      events_(std::move(events)),
      realtime_(std::move(realtime)),
      processor_(std::move(factory), settings) {}

void EngineThread::run(Receiver<Command>& commands, Wakeup& wake) {
    // Held until the loop ends, which returns the thread to normal priority.
    std::unique_ptr<RealtimeScheduler::Grant> grant;
    if (realtime_) {
        if (auto got = realtime_->promote_current_thread())
            grant = std::move(*got);
        else
            logger(kLogTarget)->warn("engine thread stays at normal priority: {}", got.error());
    }
    for (;;) {
        while (auto command = commands.try_receive())
            if (!apply(*command)) return;
        if (capture_ring_ && run_frames() > 0) continue;
        // A backlog that is not due yet wakes the loop when its next frame is.
        auto park = std::chrono::duration_cast<std::chrono::nanoseconds>(kPark);
        if (waiting_)
            park = std::clamp<std::chrono::nanoseconds>(
                wake_at_ - std::chrono::steady_clock::now(), {}, park);
        wake.wait_for(park);
    }
}

bool EngineThread::apply(Command& command) {
    return std::visit(
        [this](auto& m) -> bool {
            using M = std::decay_t<decltype(m)>;
            if constexpr (std::is_same_v<M, Command::Stop>) {
                source_.reset();
                return false;
            } else if constexpr (std::is_same_v<M, Command::AttachSource>) {
                source_ = std::move(m.source);
            } else if constexpr (std::is_same_v<M, Command::Configure>) {
                processor_.configure(m.settings);
            } else if constexpr (std::is_same_v<M, Command::CaptureRing>) {
                capture_ring_ = std::move(m.ring);
                pace_ = std::move(m.pace);
                read_ = 0;
                waiting_ = false;
                resampler_.reset();
                resampler_failed_ = false;
                // A converter that cannot be built leaves the input taken as 48 kHz: the pitch
                // is then wrong, but nothing else fails.
                auto made = CaptureResampler::make(m.rate);
                if (!made)
                    logger(kLogTarget)
                        ->error("capture resampler for {} Hz: {}", m.rate, made.error());
                else if (*made)
                    resampler_ = std::move(**made);
            } else if constexpr (std::is_same_v<M, Command::RenderRings>) {
                reference_ring_ = std::move(m.echo_reference);
                mic_ring_ = std::move(m.mic_test);
            } else if constexpr (std::is_same_v<M, Command::InputLost>) {
                // What the dead stream left in its ring is not run: it could open the gate again.
                capture_ring_.reset();
                pace_.reset();
                waiting_ = false;
                const bool was_open = processor_.gate().is_open();
                processor_.close_gate();
                if (was_open) {
                    shared_->speaking.store(false);
                    events_.send(events::VoiceActivity{false});
                }
            }
            return true;
        },
        command.message);
}

std::size_t EngineThread::due(std::size_t most, std::chrono::nanoseconds ahead) noexcept {
    if (!pace_) return most;
    const auto now = std::chrono::steady_clock::now();
    const auto n =
        static_cast<std::size_t>(std::min<std::uint64_t>(pace_->due(read_, now + ahead), most));
    waiting_ = n < most;
    if (waiting_) wake_at_ = pace_->due_at(read_ + n) - ahead;
    return n;
}

bool EngineThread::next_frame() noexcept {
    RingConsumer& ring = *capture_ring_;
    waiting_ = false;
    if (!resampler_) {
        // A frame goes once its first sample is due.
        if (ring.available() < kFrameSamples || due(1, {}) == 0) return false;
        read_ += ring.pop(frame_);
        return true;
    }
    while (resampler_->available() < kFrameSamples) {
        // The input of the frame whose first sample is due.
        const std::size_t n = ring.pop(std::span<float>(
            scratch_.data(), due(std::min(scratch_.size(), ring.available()), kFrame)));
        read_ += n;
        if (n == 0) return false;
        if (auto failed = resampler_->push(std::span<const float>(scratch_.data(), n))) {
            // Said once per converter: a failing one fails again on every pass.
            if (!std::exchange(resampler_failed_, true))
                logger(kLogTarget)->error("capture resampler: {}", *failed);
            return false;
        }
    }
    resampler_->take(frame_);
    return true;
}

std::size_t EngineThread::run_frames() noexcept {
    std::size_t ran = 0;
    while (next_frame()) {
        ++ran;
        if (reference_ring_) processor_.drain_reference(*reference_ring_);
        // The converter's delay changes with what it holds, so it is read for every frame.
        const float resampler_delay_ms =
            resampler_ ? static_cast<float>(resampler_->delay_frames() * 1000.0 / kSampleRate)
                       : 0.0f;
        const GateChange change = processor_.process(frame_, *shared_, resampler_delay_ms);
        if (change == GateChange::Opened) {
            shared_->speaking.store(true);
            events_.send(events::VoiceActivity{true});
        } else if (change == GateChange::Closed) {
            shared_->speaking.store(false);
            events_.send(events::VoiceActivity{false});
        }
        if (source_) source_->capture_frame(processor_.outgoing(shared_->muted.load()));
        if (shared_->mic_test.load() && mic_ring_) processor_.write_mic_test(frame_, *mic_ring_);
    }
    return ran;
}

}  // namespace media_engine::audio
