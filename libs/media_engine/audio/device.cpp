/*
 * Turns the sound server's sources and sinks into ids and finds a device again from its id or from
 * the server's default. Listing and both lookups draw on the same monitor-free set, so an id taken
 * from a listing resolves as long as that device stays on the server. The default arrives as a
 * bare name and is matched against that set, which takes a second query to the server. Nothing is
 * cached: each call reflects the server's answer at that time.
 */
#include "media_engine/audio/device.hpp"

#include <algorithm>

namespace media_engine::audio::device {

namespace {

// Only A to Z are folded, whatever the locale. The size check comes first because `std::equal` is
// given no end for `b` and would read past a shorter one.
bool same_ascii_nocase(std::string_view a, std::string_view b) {
    auto lower = [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    };
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                              [&](char x, char y) { return lower(x) == lower(y); });
}

// The devices of a direction that can serve it: monitors never serve as inputs.
Result<std::vector<pulse::Device>> usable(pulse::Connection& connection, Direction direction) {
    auto devices = direction == Direction::Input ? connection.sources() : connection.sinks();
    if (!devices) return devices;
    std::erase_if(*devices, [](const pulse::Device& d) { return d.is_monitor; });
    return devices;
}

std::optional<std::string> default_name(const pulse::Defaults& defaults, Direction direction) {
    const std::string& name = direction == Direction::Input ? defaults.source : defaults.sink;
    // An empty name means the server has no default, so it becomes none and cannot match a device.
    if (name.empty()) return std::nullopt;
    return name;
}

Result<std::vector<AudioDeviceInfo>> list_on_own_connection(Direction direction) {
    auto connection = pulse::Connection::open();
    if (!connection) return std::unexpected(connection.error());
    return list(**connection, direction);
}

}  // namespace

std::string make_id(std::string_view device_name) {
    std::string id(kHost);
    id += ':';
    id += device_name;
    return id;
}

std::optional<std::string> parse_id(std::string_view id) {
    // The split is at the first colon, so a device name may hold more of them: "PULSE:a:b" gives
    // "a:b". "pulse:" gives an empty name, which is not the same as none.
    const auto colon = id.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    if (!same_ascii_nocase(id.substr(0, colon), kHost)) return std::nullopt;
    return std::string(id.substr(colon + 1));
}

std::optional<AudioDeviceInfo> describe(const pulse::Device& device,
                                        const std::optional<std::string>& default_name) {
    // Without a name the id would be a bare "pulse:", which tells no device from another, so
    // `list` leaves such a device out.
    if (device.name.empty()) return std::nullopt;
    return AudioDeviceInfo{make_id(device.name), device.description,
                           default_name.has_value() && *default_name == device.name};
}

Result<std::vector<AudioDeviceInfo>> list(pulse::Connection& connection, Direction direction) {
    // A default that cannot be read only costs the flag.
    std::optional<std::string> current;
    if (auto defaults = connection.defaults()) current = default_name(*defaults, direction);
    auto devices = usable(connection, direction);
    if (!devices) return std::unexpected(devices.error());
    std::vector<AudioDeviceInfo> out;
    for (const auto& d : *devices) {
        if (auto info = describe(d, current)) out.push_back(std::move(*info));
    }
    return out;
}

Result<std::vector<AudioDeviceInfo>> input_devices() {
    return list_on_own_connection(Direction::Input);
}

Result<std::vector<AudioDeviceInfo>> output_devices() {
    return list_on_own_connection(Direction::Output);
}

Result<std::optional<pulse::Device>> default_device(pulse::Connection& connection,
                                                    Direction direction) {
    auto defaults = connection.defaults();
    // Unlike in `list`, unreadable defaults are an error here, since the default is the whole
    // answer.
    if (!defaults) return std::unexpected(defaults.error());
    const auto name = default_name(*defaults, direction);
    if (!name) return std::optional<pulse::Device>();
    auto devices = usable(connection, direction);
    if (!devices) return std::unexpected(devices.error());
    for (auto& d : *devices) {
        if (d.name == *name) return std::optional<pulse::Device>(std::move(d));
    }
    // Reached when the default is a filtered-out monitor or vanished between the two queries: a
    // success without a device, not an error.
    return std::optional<pulse::Device>();
}

Result<pulse::Device> find_by_id(pulse::Connection& connection, std::string_view id,
                                 Direction direction) {
    const auto not_found = [&] {
        return std::unexpected(Error::device_not_found(std::string(id)));
    };
    const auto name = parse_id(id);
    if (!name) return not_found();
    auto devices = usable(connection, direction);
    // A failed listing counts as not found too, so `DeviceSide::resolve` goes on to the default in
    // either case.
    if (!devices) return not_found();
    for (auto& d : *devices) {
        if (d.name == *name) return std::move(d);
    }
    return not_found();
}

}  // namespace media_engine::audio::device
