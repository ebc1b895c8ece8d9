// Audio control of the core: the records in which audio settings, devices, the push-to-talk
// binding, sound-effect requests and meter readings travel between the page, the core and the
// preferences file, with the rule that brings settings from the page into the engine's ranges.
// Plain data with their JSON forms: no threads, no locks, no I/O.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>
#include <vector>

#include "protocol/json/record.hpp"

namespace client_core {

// Numbered 0 to 3; the engine takes the level by this number.
enum class NoiseSuppressionLevel : std::uint8_t { Off, Light, Standard, Strong };

// How the transmit gate opens.
struct GateSetting {
    struct Auto {  // the engine finds the noise floor itself
        friend bool operator==(Auto, Auto) = default;
    };
    struct Manual {
        float threshold_db = 0;  // opens above this level, dBFS
        friend bool operator==(Manual, Manual) = default;
    };
    struct PushToTalk {
        std::uint32_t release_ms = 0;  // stays open this long after the key is released
        friend bool operator==(PushToTalk, PushToTalk) = default;
    };
    std::variant<Auto, Manual, PushToTalk> mode;
    friend bool operator==(const GateSetting&, const GateSetting&) = default;
};

struct AudioSettings {
    std::optional<std::string> input_device;   // none: the system's default input
    std::optional<std::string> output_device;  // none: the system's default output
    bool echo_cancellation = true;
    NoiseSuppressionLevel noise_suppression = NoiseSuppressionLevel::Standard;
    bool auto_gain = true;
    bool high_pass = true;
    GateSetting gate;
    float input_gain = 1.0f;
    float output_volume = 1.0f;
    float effects_volume = 0.6f;

    // Settings from the page brought into the ranges the engine accepts: gains clamped (a value
    // that is not finite first takes its default), an empty device id becomes none, a manual
    // threshold lies in -100..0 dBFS. Never fails.
    static AudioSettings sanitized(AudioSettings settings);

    friend bool operator==(const AudioSettings&, const AudioSettings&) = default;
};

struct PttBinding {
    std::string code;   // a keyboard-event code name, or "Mouse4" / "Mouse5"
    std::string label;  // what the page shows
    friend bool operator==(const PttBinding&, const PttBinding&) = default;
};

// The interface sounds, numbered 0 to 7; the number picks the synthesised sound.
enum class SoundEffect : std::uint8_t {
    Join,
    Leave,
    UserJoin,
    UserLeave,
    Mute,
    Unmute,
    Message,
    Nudge
};

struct AudioDevice {
    std::string id;  // what `input_device` and `output_device` hold
    std::string name;
    bool is_default = false;  // the system's current default of its direction
    friend bool operator==(const AudioDevice&, const AudioDevice&) = default;
};

struct AudioDevices {
    std::vector<AudioDevice> inputs;
    std::vector<AudioDevice> outputs;
    friend bool operator==(const AudioDevices&, const AudioDevices&) = default;
};

// One level-meter reading of the microphone, sent every 50 ms while the engine runs.
struct AudioLevels {
    float input_db = 0;  // level before the gate
    float voice_db = 0;  // level of what the gate lets through
    bool speaking = false;
    friend bool operator==(const AudioLevels&, const AudioLevels&) = default;
};

}  // namespace client_core

template <>
struct protocol::json::EnumNames<client_core::NoiseSuppressionLevel> {
    static constexpr std::array<std::string_view, 4> names = {"off", "light", "standard",
                                                              "strong"};
};

template <>
struct protocol::json::EnumNames<client_core::SoundEffect> {
    static constexpr std::array<std::string_view, 8> names = {
        "join", "leave", "userJoin", "userLeave", "mute", "unmute", "message", "nudge"};
};

// Tagged by "mode", which may stand anywhere among the keys; the array form is the mode name
// followed by the payload.
template <>
struct protocol::json::Codec<client_core::GateSetting> {
    static std::string expected() { return "internally tagged enum GateSetting"; }
    static Status read(Reader& r, client_core::GateSetting& out);
    static Status read(const Value& v, Mode m, client_core::GateSetting& out);
    static void write(Writer& w, const client_core::GateSetting& gate);
};

// Every key may be absent and then takes its default, so {} and [] read as the defaults.
template <>
struct protocol::json::Record<client_core::AudioSettings> {
    using S = client_core::AudioSettings;
    static constexpr std::string_view name = "AudioSettings";
    static constexpr auto fields = std::tuple{
        field("inputDevice", &S::input_device, In::Defaulted),
        field("outputDevice", &S::output_device, In::Defaulted),
        field("echoCancellation", &S::echo_cancellation, In::Defaulted),
        field("noiseSuppression", &S::noise_suppression, In::Defaulted),
        field("autoGain", &S::auto_gain, In::Defaulted),
        field("highPass", &S::high_pass, In::Defaulted),
        field("gate", &S::gate, In::Defaulted),
        field("inputGain", &S::input_gain, In::Defaulted),
        field("outputVolume", &S::output_volume, In::Defaulted),
        field("effectsVolume", &S::effects_volume, In::Defaulted),
    };
};

template <>
struct protocol::json::Record<client_core::PttBinding> {
    using S = client_core::PttBinding;
    static constexpr std::string_view name = "PttBinding";
    static constexpr auto fields = std::tuple{
        field("code", &S::code),
        field("label", &S::label),
    };
};

template <>
struct protocol::json::Record<client_core::AudioDevice> {
    using S = client_core::AudioDevice;
    static constexpr std::string_view name = "AudioDevice";
    static constexpr auto fields = std::tuple{
        field("id", &S::id),
        field("name", &S::name),
        field("isDefault", &S::is_default),
    };
};

template <>
struct protocol::json::Record<client_core::AudioDevices> {
    using S = client_core::AudioDevices;
    static constexpr std::string_view name = "AudioDevices";
    static constexpr auto fields = std::tuple{
        field("inputs", &S::inputs),
        field("outputs", &S::outputs),
    };
};

template <>
struct protocol::json::Record<client_core::AudioLevels> {
    using AudioLevels = client_core::AudioLevels;
    static constexpr std::string_view name = "AudioLevels";
    static constexpr auto fields = std::tuple{
        field("inputDb", &AudioLevels::input_db),
        field("voiceDb", &AudioLevels::voice_db),
        field("speaking", &AudioLevels::speaking),
    };
};
