// The one error type of the media engine. It has no code and no wire form: what leaves the
// engine is its display text, which callers log or put into errors of their own.
#pragma once

#include <cstdint>
#include <expected>
#include <iosfwd>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace media_engine::error {

class Error {
  public:
    // Declaration order is part of the contract with the callers that match on it.
    enum class Kind : std::uint8_t {
        NoDevice,           // payload: "input" or "output"
        DeviceNotFound,     // payload: the device id asked for
        Device,             // payload: the device layer's own error text
        UnsupportedFormat,  // payload: the sample format's name
        Resampler,          // payload: the converter's failure
        EngineNotRunning,   // no payload
        Connection,         // payload: the room error's own text
        Voice,
        Video,
    };

    static Error no_device(std::string_view direction) {
        return {Kind::NoDevice, std::string(direction)};
    }
    static Error device_not_found(std::string id) { return {Kind::DeviceNotFound, std::move(id)}; }
    static Error device(std::string text) { return {Kind::Device, std::move(text)}; }
    static Error unsupported_format(std::string format) {
        return {Kind::UnsupportedFormat, std::move(format)};
    }
    static Error resampler(std::string text) { return {Kind::Resampler, std::move(text)}; }
    static Error engine_not_running() { return {Kind::EngineNotRunning, {}}; }
    static Error connection(std::string text) { return {Kind::Connection, std::move(text)}; }
    static Error voice(std::string text) { return {Kind::Voice, std::move(text)}; }
    static Error video(std::string text) { return {Kind::Video, std::move(text)}; }

    Kind kind() const noexcept { return kind_; }
    const std::string& payload() const noexcept { return payload_; }
    // The display text: the kind's fixed words with the payload in place of the braces.
    std::string text() const;

  private:
    Error(Kind kind, std::string payload) : kind_(kind), payload_(std::move(payload)) {}

    Kind kind_;
    std::string payload_;
};

std::ostream& operator<<(std::ostream& os, const Error& e);

template <class T>
using Result = std::expected<T, Error>;

}  // namespace media_engine::error

namespace media_engine {
using error::Error;
template <class T>
using Result = error::Result<T>;
}  // namespace media_engine

template <>
struct fmt::formatter<media_engine::error::Error> : fmt::formatter<std::string_view> {
    auto format(const media_engine::error::Error& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
