// The time the media engine's paced loops run on (the virtual devices' 10 ms ticks, the stream
// audio's pacer): the steady clock in the product, a driven one in tests, so that a test counts
// ticks and frames exactly instead of sleeping and hoping.
//
// Threading: `now` may be called from any thread; `sleep_until` blocks only its caller.
#pragma once

#include <chrono>

namespace media_engine::audio {

class PaceClock {
  public:
    using time_point = std::chrono::steady_clock::time_point;
    using duration = std::chrono::steady_clock::duration;

    virtual time_point now() = 0;
    virtual void sleep_until(time_point t) = 0;
    void sleep_for(duration d) { sleep_until(now() + d); }

  protected:
    ~PaceClock() = default;
};

// The steady clock, sleeping for real.
PaceClock& steady_pace_clock();

}  // namespace media_engine::audio
