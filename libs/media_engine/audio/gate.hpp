// The transmit gate: for every processed 10 ms microphone frame, whether the user is
// transmitting. Auto follows a running noise floor (and the noise suppressor's voice probability
// when it runs), Manual a fixed threshold with 3 dB of hysteresis, PushToTalk the key with a
// release hold. All times are counted in frames.
//
// Threading: owned by the engine's processor and touched only by the engine thread. `process`
// neither allocates nor locks.
#pragma once

#include <array>
#include <cstdint>
#include <limits>

#include "media_engine/audio/engine.hpp"

namespace media_engine::audio {

struct GateInput {
    bool has_vad = false;      // the noise suppressor ran on this frame, so `vad` is valid
    float vad = 0;             // voice probability in [0, 1]
    float level_db = -100.0f;  // level of the processed frame, -100 for silence
    bool ptt = false;          // the push-to-talk key is down
};

enum class GateChange : std::uint8_t { Unchanged = 0, Opened = 1, Closed = 2 };

class VoiceGate {
  public:
    static constexpr std::uint32_t kHoldFrames = 40;  // 400 ms after speech
    static constexpr std::uint32_t kBlockFrames = 15;
    static constexpr std::size_t kBlocks = 10;  // a 1.5 s floor window
    static constexpr float kEmptyBlock = std::numeric_limits<float>::max();

    explicit VoiceGate(GateMode mode = {}) : mode_(mode) {}

    // One decision per frame; afterwards `is_open` tells whether this frame is transmitted.
    GateChange process(const GateInput& in) noexcept;

    // A different mode (tag or payload) closes the gate without reporting it and re-arms it;
    // the floor estimate and its window are kept.
    void set_mode(const GateMode& mode) noexcept;
    // Closes the gate without reporting it and re-arms it, as a mode change does: the input
    // it decided on is gone.
    void close() noexcept;

    const GateMode& mode() const noexcept { return mode_; }
    bool is_open() const noexcept { return open_; }
    bool armed() const noexcept { return armed_; }
    float floor_db() const noexcept { return floor_db_; }
    std::uint32_t hold() const noexcept { return hold_; }
    std::uint32_t voiced() const noexcept { return voiced_; }
    float max_vad() const noexcept { return max_vad_; }

  private:
    GateChange push_to_talk(std::uint32_t release_ms, bool key_down) noexcept;
    GateChange manual(float threshold_db, float level) noexcept;
    GateChange automatic(const GateInput& in) noexcept;
    GateChange open_now(float max_vad) noexcept;
    GateChange release() noexcept;
    void update_floor(float level) noexcept;

    GateMode mode_;
    std::array<float, kBlocks> block_min_ = [] {
        std::array<float, kBlocks> a;
        a.fill(kEmptyBlock);
        return a;
    }();
    std::uint32_t block_ = 0;
    float floor_db_ = -60.0f;
    std::uint32_t block_frames_ = 0;
    std::uint32_t hold_ = 0;
    std::uint32_t voiced_ = 0;
    float max_vad_ = 0;
    bool open_ = false;
    bool armed_ = true;
};

}  // namespace media_engine::audio
