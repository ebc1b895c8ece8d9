/*
 * Synthesises short notification sounds as 48 kHz mono floats. A kind number selects either a row
 * of two notes, which are mixed into one buffer, or a separately built train of pulses. Volume is
 * limited once at the entry point and then applied to each sample. Kind numbers also index the
 * name table, so both tables must keep the order of the kinds.
 */
#include "media_engine/audio/sfx.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <numbers>

// Every step is single-precision and in the written order, so that a sound is the same to the
// sample on every build (this file is compiled without contracting multiply-adds).

namespace media_engine::audio::sfx {
namespace {

constexpr float kRate = 48000.0f;
constexpr float kTau = 2.0f * std::numbers::pi_v<float>;

struct Note {
    float start;     // s from the beginning of the sound
    float duration;  // s
    float from_hz;
    float to_hz;  // reached by a linear glide
    float gain;
};

constexpr std::array<std::array<Note, 2>, 7> kTones = {{
    {{{0.0f, 0.16f, 659.26f, 659.26f, 0.8f}, {0.09f, 0.26f, 880.0f, 880.0f, 1.0f}}},     // join
    {{{0.0f, 0.16f, 880.0f, 880.0f, 0.9f}, {0.09f, 0.26f, 659.26f, 659.26f, 0.8f}}},     // leave
    {{{0.0f, 0.11f, 1046.5f, 1046.5f, 0.55f}, {0.07f, 0.18f, 1318.5f, 1318.5f, 0.6f}}},  // userJoin
    {{{0.0f, 0.11f, 1318.5f, 1318.5f, 0.55f},
      {0.07f, 0.18f, 1046.5f, 1046.5f, 0.5f}}},  // userLeave
    {{{0.0f, 0.07f, 783.99f, 783.99f, 0.8f}, {0.065f, 0.1f, 587.33f, 587.33f, 0.75f}}},  // mute
    {{{0.0f, 0.07f, 587.33f, 587.33f, 0.75f}, {0.065f, 0.1f, 783.99f, 783.99f, 0.8f}}},  // unmute
    {{{0.0f, 0.12f, 1046.5f, 880.0f, 0.7f}, {0.0f, 0.05f, 2093.0f, 1760.0f, 0.12f}}},    // message
}};

constexpr std::array<std::string_view, kKinds> kNames = {"join", "leave",  "userJoin", "userLeave",
                                                         "mute", "unmute", "message",  "nudge"};

// Adds to what is already there, so overlapping notes mix. The buffer must reach the note's end;
// nothing here checks it. A note shorter than one sample adds nothing, which also avoids dividing
// by zero.
void add_note(std::vector<float>& buffer, const Note& note, float volume) {
    const auto n = static_cast<std::size_t>(note.duration * kRate);
    const auto o = static_cast<std::size_t>(note.start * kRate);
    const float count = static_cast<float>(n);
    float phase = 0.0f;
    for (std::size_t i = 0; i < n; ++i) {
        const float fi = static_cast<float>(i);
        const float t = fi / count;
        // Halfway through a glide from 1046.5 to 880 Hz this gives 963.25 Hz.
        const float f = note.from_hz + (note.to_hz - note.from_hz) * t;
        // Summing the phase keeps the wave continuous while the pitch glides, and wrapping it at
        // one turn keeps float precision from fading.
        phase = std::fmod(phase + f * kTau / kRate, kTau);
        const float tone = std::sin(phase) + std::sin(2.0f * phase) * 0.18f;
        const float attack = std::min((fi / kRate) / 0.004f, 1.0f);  // a 4 ms rise
        // Falls from 1 to about 0.01 over the note, whatever its length.
        const float decay = std::exp(t * -4.6f);
        const float value = volume * ((note.gain * (decay * (attack * tone))) * 0.2f);
        buffer[o + i] += value;
    }
}

std::vector<float> tones(const std::array<Note, 2>& notes, float volume) {
    const float end = std::max(std::max(notes[0].start + notes[0].duration, 0.0f),
                               notes[1].start + notes[1].duration);
    // add_note truncates start and length separately; rounding up and adding one leaves room for
    // float error.
    std::vector<float> buffer(static_cast<std::size_t>(std::ceil(end * kRate)) + 1, 0.0f);
    for (const Note& note : notes) add_note(buffer, note, volume);
    return buffer;
}

std::vector<float> nudge(float volume) {
    constexpr std::size_t kLength = 72'000;                   // 1.5 s
    constexpr std::size_t kPulse = 8'640;                     // 0.18 s
    constexpr float kSteps[2] = {0.115191735f, 0.15376264f};  // 880 Hz, 1174.66 Hz
    std::vector<float> buffer(kLength, 0.0f);
    for (int p = 0; p < 6; ++p) {
        // Pulses start every 12,000 samples and last 8,640, so they never overlap and can be
        // assigned rather than added. The last ends at 68,640, inside the buffer.
        const auto b = static_cast<std::size_t>(static_cast<float>(p) / 4.0f * kRate);
        const float step = kSteps[p % 2];
        float phase = 0.0f;
        for (std::size_t j = 0; j < kPulse; ++j) {
            const float t = static_cast<float>(j) / kRate;
            // 6 ms linear fades at both ends.
            const float envelope =
                std::clamp(std::min(std::min(t / 0.006f, 1.0f), (0.18f - t) / 0.006f), 0.0f, 1.0f);
            phase = std::fmod(phase + step, kTau);
            // The first three terms of a square wave. Their sum peaks near 0.933, so after the
            // division and the 0.6 below a sample stays within about 0.61 of the volume.
            const float wave =
                (std::sin(phase) + std::sin(3.0f * phase) / 3.0f + std::sin(5.0f * phase) / 5.0f) /
                0.92f;
            buffer[b + j] = volume * (wave * envelope * 0.6f);
        }
    }
    return buffer;
}

}  // namespace

// An unknown kind gives an empty buffer, while volume 0 gives a silent one of full length.
std::vector<float> samples(std::uint8_t kind, float volume) {
    // Written so that NaN fails the comparison and becomes 0, like negative values.
    volume = volume > 0.0f ? std::min(volume, 1.0f) : 0.0f;
    if (kind < kTones.size()) return tones(kTones[kind], volume);
    if (kind == static_cast<std::uint8_t>(Kind::Nudge)) return nudge(volume);
    return {};
}

// Matches exactly, including case; the position found is the kind's number.
std::optional<Kind> kind_from_name(std::string_view name) {
    for (std::size_t i = 0; i < kNames.size(); ++i) {
        if (kNames[i] == name) return static_cast<Kind>(i);
    }
    return std::nullopt;
}

// The index is unchecked, so the kind must be a real one. The view points at a string literal and
// stays valid.
std::string_view name(Kind kind) {
    return kNames[static_cast<std::size_t>(kind)];
}

}  // namespace media_engine::audio::sfx
