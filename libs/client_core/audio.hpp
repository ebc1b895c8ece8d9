// Audio control of the core: what the level meter reports to the page.
#pragma once

#include <string_view>
#include <tuple>

#include "protocol/json/record.hpp"

namespace client_core {

// One level-meter reading of the microphone, sent every 50 ms while the engine runs.
struct AudioLevels {
    float input_db = 0;  // level before the gate
    float voice_db = 0;  // level of what the gate lets through
    bool speaking = false;
    friend bool operator==(const AudioLevels&, const AudioLevels&) = default;
};

}  // namespace client_core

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
