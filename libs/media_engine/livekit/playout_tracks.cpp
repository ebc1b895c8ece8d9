#include "media_engine/livekit/playout_tracks.hpp"

#include <pthread.h>

#include <algorithm>
#include <utility>

namespace media_engine::livekit {

namespace {

using namespace std::chrono_literals;

constexpr std::uint32_t kMaxLead = 4;
// Pulls closer together than this came in one device callback.
constexpr auto kBackToBack = 2ms;
// How often the idle decoding thread looks at its stop request.
constexpr auto kIdle = 50ms;

}  // namespace

class PlayoutTracks::Decoded final : public rtc::RemoteAudioVisitor {
  public:
    explicit Decoded(const Table& table) : table_(table) {}
    void on_audio(std::string_view track_id,
                  std::span<const std::int16_t, rtc::kAudioFrameSamples> mono) noexcept override {
        for (const auto& slot : table_) {
            if (slot->track_id != track_id) continue;
            const auto w = slot->written.load(std::memory_order_relaxed);
            // A full slot (the output stopped taking) keeps what it has.
            if (w - slot->read.load(std::memory_order_acquire) < kSlotBlocks) {
                std::ranges::copy(mono, slot->blocks[w % kSlotBlocks].begin());
                slot->written.store(w + 1, std::memory_order_release);
            }
            slot->track->decoded(mono);
            return;
        }
    }

  private:
    const Table& table_;
};

PlayoutTracks::PlayoutTracks(Decode decode)
    : decode_(std::move(decode)),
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
    const auto now = std::chrono::steady_clock::now();
    run_ = now - last_pull_ < kBackToBack ? run_ + 1 : 1;
    last_pull_ = now;
    if (run_ > burst_.load(std::memory_order_relaxed))
        burst_.store(run_, std::memory_order_relaxed);
    {
        const Reading reading(*this);
        for (const auto& slot : reading.table()) {
            const auto r = slot->read.load(std::memory_order_relaxed);
            if (r == slot->written.load(std::memory_order_acquire)) continue;  // silence
            out.on_audio(slot->track->playout_sid(), slot->track->playout_volume(),
                         slot->blocks[r % kSlotBlocks]);
            slot->read.store(r + 1, std::memory_order_release);
        }
    }
    pulls_.fetch_add(1, std::memory_order_release);
    wake();
}

void PlayoutTracks::run(std::stop_token stop) {
    pthread_setname_np(pthread_self(), "kestro-playout");
    std::uint64_t decoded = 0;  // blocks decoded, counted as the pulls they are meant for
    while (!stop.stop_requested()) {
        if (!wake_.try_acquire_for(kIdle)) (void)wake_.try_acquire();  // a wake just too late
        // Only now may `wake` release again, so the semaphore never exceeds one.
        wake_pending_.store(false, std::memory_order_release);
        const auto pulls = pulls_.load(std::memory_order_acquire);
        if (pulls == 0) continue;  // no output yet: nothing is decoded for nobody
        const std::uint64_t lead =
            std::clamp<std::uint32_t>(burst_.load(std::memory_order_relaxed), 1, kMaxLead);
        // Behind the output (a late wake-up): the missed blocks played as silence; decoding
        // them now would only add latency.
        decoded = std::max(decoded, pulls);
        const Reading reading(*this);
        Decoded visitor(reading.table());
        for (; decoded < pulls + lead && !stop.stop_requested(); ++decoded) decode_(visitor);
    }
}

}  // namespace media_engine::livekit
