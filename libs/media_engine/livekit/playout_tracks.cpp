#include "media_engine/livekit/playout_tracks.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

#include "media_engine/livekit/log.hpp"

namespace media_engine::livekit {

namespace {

using namespace std::chrono_literals;

// How often the idle decoding thread looks at its stop request.
constexpr auto kIdle = 50ms;

}  // namespace

class PlayoutTracks::Decoded final : public rtc::RemoteAudioVisitor {
  public:
    explicit Decoded(const Table& table) : table_(table) {}
    // The pull that the blocks decoded next are for.
    std::uint64_t pull = 0;
    void on_audio(std::string_view track_id,
                  std::span<const std::int16_t, rtc::kAudioFrameSamples> mono) noexcept override {
        for (const auto& slot : table_) {
            if (slot->track_id != track_id) continue;
            const auto w = slot->written.load(std::memory_order_relaxed);
            // A full slot (the output stopped taking) keeps what it has.
            if (w - slot->read.load(std::memory_order_acquire) < kSlotBlocks) {
                std::ranges::copy(mono, slot->blocks[w % kSlotBlocks].begin());
                slot->for_pull[w % kSlotBlocks] = pull;
                slot->written.store(w + 1, std::memory_order_release);
            }
            slot->track->decoded(mono);
            return;
        }
    }

  private:
    const Table& table_;
};

PlayoutTracks::PlayoutTracks(Decode decode, std::shared_ptr<audio::RealtimeScheduler> realtime)
    : decode_(std::move(decode)),
      realtime_(std::move(realtime)),
      owned_(std::make_unique<const Table>()),
      table_(owned_.get()),
      thread_([this](std::stop_token stop) { run(std::move(stop)); }) {}

PlayoutTracks::~PlayoutTracks() {
    thread_.request_stop();
    wake();
    thread_.join();
}

void PlayoutTracks::add(std::string track_id, std::shared_ptr<PlayoutTrack> track) {
    std::lock_guard lock(mutex_);
    auto next = std::make_unique<Table>(*owned_);
    std::erase_if(*next, [&](const auto& slot) { return slot->track_id == track_id; });
    auto slot = std::make_shared<Slot>();
    slot->track_id = std::move(track_id);
    slot->track = std::move(track);
    next->push_back(std::move(slot));
    publish(std::move(next));
}

void PlayoutTracks::remove(const PlayoutTrack* track) {
    std::lock_guard lock(mutex_);
    auto next = std::make_unique<Table>(*owned_);
    if (std::erase_if(*next, [&](const auto& slot) { return slot->track.get() == track; }) == 0)
        return;
    publish(std::move(next));
}

void PlayoutTracks::clear() {
    std::lock_guard lock(mutex_);
    if (owned_->empty()) return;
    publish(std::make_unique<const Table>());
}

void PlayoutTracks::publish(std::unique_ptr<const Table> next) {
    table_.store(next.get(), std::memory_order_seq_cst);
    auto old = std::exchange(owned_, std::move(next));
    // A read that took the old table before the store may still hold it. The store and the
    // readers' count are both sequentially consistent, so a read counted after this load sees
    // the new table.
    while (readers_.load(std::memory_order_seq_cst) != 0) std::this_thread::yield();
}

PlayoutTracks::Reading::Reading(PlayoutTracks& tracks) noexcept : tracks_(tracks) {
    tracks_.readers_.fetch_add(1, std::memory_order_seq_cst);
    table_ = tracks_.table_.load(std::memory_order_seq_cst);
}

PlayoutTracks::Reading::~Reading() {
    tracks_.readers_.fetch_sub(1, std::memory_order_release);
}

void PlayoutTracks::wake() noexcept {
    if (!wake_pending_.exchange(true, std::memory_order_acq_rel)) wake_.release();
}

void PlayoutTracks::pull(PlayoutVisitor& out) noexcept {
    const std::uint64_t pull = pacing_.pulls();
    {
        const Reading reading(*this);
        for (const auto& slot : reading.table()) {
            auto r = slot->read.load(std::memory_order_relaxed);
            const auto w = slot->written.load(std::memory_order_acquire);
            while (r != w && slot->for_pull[r % kSlotBlocks] < pull) ++r;  // too late to play
            if (r != w && slot->for_pull[r % kSlotBlocks] == pull) {
                out.on_audio(slot->track->playout_sid(), slot->track->playout_volume(),
                             slot->blocks[r % kSlotBlocks]);
                ++r;
            }
            // Without a block for this pull the track is silent for it.
            slot->read.store(r, std::memory_order_release);
        }
    }
    pacing_.pulled(std::chrono::steady_clock::now());
    wake();
}

void PlayoutTracks::run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kestro-playout");
    // Held until the thread ends. A refusal is the common case (no grant, no RealtimeKit) and
    // changes nothing but the odds of a late block, so it is only noted at debug level.
    std::unique_ptr<audio::RealtimeScheduler::Grant> grant;
    if (realtime_) {
        if (auto got = realtime_->promote_current_thread())
            grant = std::move(*got);
        else
            log()->debug("playout: the decoding thread stays at normal priority: {}", got.error());
    }
    std::optional<std::chrono::steady_clock::time_point> until;
    // A line a second at debug level: how the pacing fares on this machine.
    std::uint64_t traced_at = 0, traced_late = 0;
    std::chrono::nanoseconds oversleep{0}, decoding{0};
    while (!stop.stop_requested()) {
        const bool woken = until ? wake_.try_acquire_until(*until) : wake_.try_acquire_for(kIdle);
        if (!woken) (void)wake_.try_acquire();  // a wake just too late
        // Only now may `wake` release again, so the semaphore never exceeds one.
        wake_pending_.store(false, std::memory_order_release);
        const auto now = std::chrono::steady_clock::now();
        if (!woken && until)
            oversleep = std::max<std::chrono::nanoseconds>(oversleep, now - *until);
        const auto plan = pacing_.plan(now);
        until = plan.wait_until;
        if (plan.count == 0) continue;
        const Reading reading(*this);
        Decoded visitor(reading.table());
        for (std::uint64_t i = 0; i < plan.count && !stop.stop_requested(); ++i) {
            visitor.pull = plan.first + i;
            decode_(visitor);
            pacing_.decoded(plan.first + i + 1, std::chrono::steady_clock::now());
        }
        decoding =
            std::max<std::chrono::nanoseconds>(decoding, std::chrono::steady_clock::now() - now);
        if (plan.first >= traced_at + 100 && log()->should_log(spdlog::level::debug)) {
            const auto late = pacing_.late();
            log()->debug(
                "playout: margin {} us, lead {}, {} late, woke up to {} us late, decoded in up to "
                "{} us",
                pacing_.margin().count() / 1000, pacing_.lead(), late - traced_late,
                oversleep.count() / 1000, decoding.count() / 1000);
            traced_at = plan.first;
            traced_late = late;
            oversleep = decoding = {};
        }
    }
}

}  // namespace media_engine::livekit
