/*
 * Decides for each processed frame whether the microphone transmits, by the rule of the current
 * mode. The level-driven modes share `open_now` and `release`: a voiced frame refills a 40-frame
 * hold, and quiet frames run it down until the gate closes. Push-to-talk keeps its own hold from
 * the key. Automatic mode also learns a noise floor and judges a frame against the floor as it
 * stood before that frame.
 */
#include "media_engine/audio/gate.hpp"

#include <algorithm>
#include <variant>

namespace media_engine::audio {
namespace {

constexpr float kHysteresisDb = 3.0f;
constexpr float kFloorMin = -90.0f;
constexpr float kFloorMax = -25.0f;
constexpr float kQuietAbove = 6.0f;  // below floor + 6 dB re-arms, and the open margin with voice
constexpr float kLevelOnlyAbove = 12.0f;
constexpr float kLoudAbove = 15.0f;
constexpr float kStayAboveWithVad = 3.0f;
constexpr float kVadOpen = 0.6f;
constexpr float kVadStay = 0.3f;
constexpr float kVadBurst = 0.5f;
constexpr float kLevelOnlyMin = -65.0f;
constexpr std::uint32_t kBurstFrames = 4;
constexpr float kSilence = -100.0f;

}  // namespace

void VoiceGate::set_mode(const GateMode& mode) noexcept {
    // Applying equal settings again must not cut off a user in mid-speech, so an unchanged mode
    // leaves the gate as it is.
    if (mode == mode_) return;
    mode_ = mode;
    close();
}

// `voiced_` and `max_vad_` may stay stale, since `open_now` sets both before `release` can read
// them.
void VoiceGate::close() noexcept {
    open_ = false;
    armed_ = true;
    hold_ = 0;
}

GateChange VoiceGate::process(const GateInput& in) noexcept {
    switch (mode_.mode.index()) {
        case 0:
            return automatic(in);
        case 1:
            return manual(std::get<GateMode::Manual>(mode_.mode).threshold_db, in.level_db);
        default:
            return push_to_talk(std::get<GateMode::PushToTalk>(mode_.mode).release_ms, in.ptt);
    }
}

GateChange VoiceGate::push_to_talk(std::uint32_t release_ms, bool key_down) noexcept {
    if (key_down) {
        // In 64 bits: release_ms + 9 does not fit in 32 near the top of the range.
        hold_ = static_cast<std::uint32_t>((std::uint64_t{release_ms} + 9) / 10);
        if (open_) return GateChange::Unchanged;
        open_ = true;
        return GateChange::Opened;
    }
    // A release of 25 ms gives a hold of 3, so the gate closes on the third frame with the key up;
    // 0 ms closes on the first.
    if (!open_) return GateChange::Unchanged;
    const std::uint32_t h = hold_;
    hold_ = h > 0 ? h - 1 : 0;
    if (h >= 2) return GateChange::Unchanged;
    open_ = false;
    return GateChange::Closed;
}

GateChange VoiceGate::open_now(float max_vad) noexcept {
    open_ = true;
    hold_ = kHoldFrames;
    voiced_ = 1;
    max_vad_ = max_vad;
    return GateChange::Opened;
}

GateChange VoiceGate::release() noexcept {
    const std::uint32_t h = hold_;
    // Without a voice probability `max_vad_` stays 0, so the count alone decides: up to four
    // voiced frames make a burst.
    if (voiced_ <= kBurstFrames && max_vad_ < kVadBurst) {
        // A short burst (a click, a knock) closes on its second quiet frame and disarms.
        hold_ = h >= 2 ? 1 : 0;  // min(h, 2) - 1, never below 0
        if (h >= 2) return GateChange::Unchanged;
        open_ = false;
        armed_ = false;
        return GateChange::Closed;
    }
    hold_ = h > 0 ? h - 1 : 0;
    if (h >= 2) return GateChange::Unchanged;
    open_ = false;
    return GateChange::Closed;
}

GateChange VoiceGate::manual(float threshold_db, float level) noexcept {
    if (!open_) {
        if (level >= threshold_db) return open_now(0.0f);
        return GateChange::Unchanged;
    }
    if (level >= threshold_db - kHysteresisDb) {
        ++voiced_;
        hold_ = kHoldFrames;
        return GateChange::Unchanged;
    }
    return release();
}

GateChange VoiceGate::automatic(const GateInput& in) noexcept {
    const float l = in.level_db;
    const float f = floor_db_;
    if (l < f + kQuietAbove) armed_ = true;

    bool open_condition;
    bool stay_condition;
    if (in.has_vad) {
        // At a floor of -60 dB, likely speech opens from -54, while sound with a low voice
        // probability needs -45 and an armed gate.
        open_condition =
            (l >= f + kQuietAbove && in.vad >= kVadOpen) || (armed_ && l >= f + kLoudAbove);
        stay_condition = l >= f + kStayAboveWithVad && in.vad >= kVadStay;
    } else {
        // A floor of -60 opens at -48 and holds down to -51. At a floor of -90 the fixed -65
        // replaces -78, so faint sounds in a very quiet room do not open the gate.
        const float t = std::max(f + kLevelOnlyAbove, kLevelOnlyMin);
        open_condition = armed_ && l >= t;
        stay_condition = l >= t - kHysteresisDb;
    }

    // Digital silence says nothing about the room's noise.
    if (l > kSilence) update_floor(l);

    if (!open_) {
        if (open_condition) return open_now(in.has_vad ? in.vad : 0.0f);
        return GateChange::Unchanged;
    }
    if (in.has_vad) max_vad_ = std::max(max_vad_, in.vad);
    if (stay_condition) {
        ++voiced_;
        hold_ = kHoldFrames;
        return GateChange::Unchanged;
    }
    return release();
}

void VoiceGate::update_floor(float level) noexcept {
    block_min_[block_] = std::min(block_min_[block_], level);
    if (++block_frames_ == kBlockFrames) {
        block_frames_ = 0;
        block_ = (block_ + 1) % kBlocks;
        block_min_[block_] = kEmptyBlock;
    }
    // This frame's level is in the window, even if its block was just completed, so the minimum is
    // never `kEmptyBlock`.
    const float m = *std::min_element(block_min_.begin(), block_min_.end());
    const float f = floor_db_;
    // The floor falls faster than it rises: from -60, a minimum of -70 moves it to -61, one of -50
    // only to -59.5.
    const float r = m < f ? 0.1f : 0.05f;
    floor_db_ = std::clamp(f + (m - f) * r, kFloorMin, kFloorMax);
}

}  // namespace media_engine::audio
