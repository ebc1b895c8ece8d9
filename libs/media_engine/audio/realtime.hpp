// Real-time scheduling for the engine thread, so that a busy desktop does not delay its 10 ms
// frames. The system's scheduler first asks the kernel for SCHED_FIFO directly (allowed with
// CAP_SYS_NICE or an RLIMIT_RTPRIO grant), then RealtimeKit on the system bus, which is how an
// ordinary desktop session gets it. A refusal is a value: the caller logs it and runs at normal
// priority.
//
// Threading: `promote_current_thread` changes the calling thread only; it may block for a
// bus round trip, so it is called once when the thread starts, never on the audio path. A
// `Grant` may be released from any thread.
#pragma once

#include <expected>
#include <memory>
#include <string>

namespace media_engine::audio {

class RealtimeScheduler {
  public:
    // Real-time scheduling held for one thread; releasing it returns that thread to the
    // scheduling it had before (errors ignored).
    class Grant {
      public:
        virtual ~Grant() = default;
    };

    virtual ~RealtimeScheduler() = default;
    // The refusal's text when the thread stays at normal priority.
    virtual std::expected<std::unique_ptr<Grant>, std::string> promote_current_thread() = 0;
};

// The operating system's scheduler: SCHED_FIFO at a modest priority, else RealtimeKit.
std::shared_ptr<RealtimeScheduler> system_realtime_scheduler();

}  // namespace media_engine::audio
