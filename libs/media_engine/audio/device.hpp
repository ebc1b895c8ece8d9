// Naming and finding audio devices: the inputs (the server's sources, monitors of outputs left
// out) and outputs (its sinks) with a stable id, a name and the default flag, and an id resolved
// back to its device. An id is "pulse:" followed by the server's device name; the host word is
// compared without regard to case, the name byte for byte.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "media_engine/audio/pulse.hpp"
#include "media_engine/error.hpp"

namespace media_engine::audio::device {

inline constexpr std::string_view kHost = "pulse";

struct AudioDeviceInfo {
    std::string id;
    std::string name;
    bool is_default = false;  // the server's default of the listed direction
    friend bool operator==(const AudioDeviceInfo&, const AudioDeviceInfo&) = default;
};

enum class Direction : std::uint8_t { Input, Output };

std::string make_id(std::string_view device_name);
// The device name of an id, or none when it has no ':' or another host.
std::optional<std::string> parse_id(std::string_view id);

// Each device in the server's order; `default_name` is the server's default of its direction.
std::optional<AudioDeviceInfo> describe(const pulse::Device& device,
                                        const std::optional<std::string>& default_name);

// On their own short connection; a failure is `Device`.
Result<std::vector<AudioDeviceInfo>> input_devices();
Result<std::vector<AudioDeviceInfo>> output_devices();
Result<std::vector<AudioDeviceInfo>> list(pulse::Connection& connection, Direction direction);

// The system default of a direction: none when the server has none, or when its default source
// is a monitor (what the speakers play is never a microphone).
Result<std::optional<pulse::Device>> default_device(pulse::Connection& connection,
                                                    Direction direction);
// Fails only with `DeviceNotFound` carrying `id` unchanged.
Result<pulse::Device> find_by_id(pulse::Connection& connection, std::string_view id,
                                 Direction direction);

}  // namespace media_engine::audio::device
