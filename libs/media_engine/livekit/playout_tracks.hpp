// The room's remote audio on its way to the sound server's thread. libwebrtc decodes with its
// own locks and allocations, so the decoding runs on a thread of its own ("kestro-playout"),
// into one slot per track made when the track comes. The output's pull only copies ready blocks
// out of the slots: it decodes nothing, takes no lock and allocates nothing; a slot without a
// ready block plays silence for it, never a wait.
//
// Each pull wakes the decoding thread through an atomic flag and a semaphore. It decodes as
// many 10 ms blocks as the output takes at once (a device that asks for 20 ms per callback
// takes two back to back, one at 80 ms eight), shortly before the next callback is due
// (`PlayoutPacing`): what it adds to the latency is that margin, not a block.
//
// The decoding thread asks for real-time scheduling when it starts, as the engine thread does
// (SCHED_FIFO where the process may have it, else RealtimeKit); refused, it runs as it is: an
// ordinary thread on a busy machine is not run in time for its callback now and then.
//
// Threading: `add`, `remove` and `clear` from any thread (one mutex orders them; each waits at
// most for the reads in progress); `pull` on the render side; the decoding thread writes the
// slots. Both read the track table without a lock: a replaced table is released only once no
// read can still hold it.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <semaphore>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "media_engine/audio/realtime.hpp"
#include "media_engine/livekit/playout_pacing.hpp"
#include "media_engine/livekit/room.hpp"
#include "media_engine/rtc/peer.hpp"

namespace media_engine::livekit {

// A remote audio track as the playout sees it.
class PlayoutTrack {
  public:
    virtual ~PlayoutTrack() = default;
    virtual std::string_view playout_sid() const noexcept = 0;
    // Read on the render side: an atomic load.
    virtual double playout_volume() const noexcept = 0;
    // Each decoded 10 ms, on the decoding thread, for the track's own readers (the speaking
    // watcher).
    virtual void decoded(std::span<const std::int16_t> mono) noexcept = 0;
};

class PlayoutTracks {
  public:
    // Decodes the next 10 ms of every remote track that plays, handing each to the visitor.
    using Decode = std::function<void(rtc::RemoteAudioVisitor&)>;

    // `realtime`, when given, promotes the decoding thread.
    explicit PlayoutTracks(Decode decode,
                           std::shared_ptr<audio::RealtimeScheduler> realtime = nullptr);
    ~PlayoutTracks();
    PlayoutTracks(const PlayoutTracks&) = delete;
    PlayoutTracks& operator=(const PlayoutTracks&) = delete;

    // The track's slot, by the WebRTC track id its audio comes under.
    void add(std::string track_id, std::shared_ptr<PlayoutTrack> track);
    void remove(const PlayoutTrack* track);
    void clear();

    // The render side: one ready block of every track that has one.
    void pull(PlayoutVisitor& out) noexcept;

  private:
    // The lead and the blocks of the callback in progress.
    static constexpr std::size_t kSlotBlocks = 32;
    static_assert(kSlotBlocks > PlayoutPacing::kMaxLead);
    struct Slot {
        std::string track_id;
        std::shared_ptr<PlayoutTrack> track;
        std::array<std::array<std::int16_t, rtc::kAudioFrameSamples>, kSlotBlocks> blocks{};
        // The pull each block was decoded for: a block whose pull went by is dropped, so that a
        // late decode costs that block alone, never a lasting delay.
        std::array<std::uint64_t, kSlotBlocks> for_pull{};
        // Blocks ever written and read; apart, so that the two ends share no cache line.
        alignas(64) std::atomic<std::uint64_t> written{0};
        alignas(64) std::atomic<std::uint64_t> read{0};
    };
    using Table = std::vector<std::shared_ptr<Slot>>;
    class Decoded;  // the decoding thread's visitor

    // A read of the table for as long as it lives.
    class Reading {
      public:
        explicit Reading(PlayoutTracks& tracks) noexcept;
        ~Reading();
        Reading(const Reading&) = delete;
        Reading& operator=(const Reading&) = delete;
        const Table& table() const noexcept { return *table_; }

      private:
        PlayoutTracks& tracks_;
        const Table* table_;
    };

    void run(std::stop_token stop);
    // Under `mutex_`: publishes `next` and releases the old table once no read holds it.
    void publish(std::unique_ptr<const Table> next);
    void wake() noexcept;

    Decode decode_;
    std::shared_ptr<audio::RealtimeScheduler> realtime_;
    std::mutex mutex_;
    std::unique_ptr<const Table> owned_;  // guarded by `mutex_`
    std::atomic<const Table*> table_;
    std::atomic<int> readers_{0};
    PlayoutPacing pacing_;
    std::atomic<bool> wake_pending_{false};
    std::binary_semaphore wake_{0};
    std::jthread thread_;  // last: it stops before the rest goes
};

}  // namespace media_engine::livekit
