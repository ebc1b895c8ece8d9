// Ids the server assigns to every entity: opaque unsigned 64-bit values,
// written on the wire as decimal strings.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "protocol/json/u64_string.hpp"

namespace protocol {

using ParseIntError = json::ParseIntError;

class Snowflake {
public:
    constexpr Snowflake() = default;
    constexpr explicit Snowflake(std::uint64_t value) : value_(value) {}
    constexpr std::uint64_t value() const { return value_; }

    // The decimal text rule: an optional '+', then digits; leading zeros allowed.
    static std::expected<Snowflake, ParseIntError> parse(std::string_view text) {
        auto v = json::parse_decimal_u64(text);
        if (!v) return std::unexpected(v.error());
        return Snowflake(*v);
    }

    friend constexpr auto operator<=>(Snowflake, Snowflake) = default;

private:
    std::uint64_t value_ = 0;
};

// Display: the decimal digits.
inline std::string to_string(Snowflake id) { return std::to_string(id.value()); }
// Diagnostic form for logs: "Snowflake(42)".
inline std::string debug_string(Snowflake id) { return fmt::format("Snowflake({})", id.value()); }

}  // namespace protocol

template <>
struct std::hash<protocol::Snowflake> {
    std::size_t operator()(protocol::Snowflake id) const noexcept {
        return std::hash<std::uint64_t>{}(id.value());
    }
};

template <>
struct fmt::formatter<protocol::Snowflake> : fmt::formatter<std::uint64_t> {
    auto format(protocol::Snowflake id, format_context& ctx) const {
        return fmt::formatter<std::uint64_t>::format(id.value(), ctx);
    }
};

namespace protocol::json {
template <>
struct Codec<Snowflake> : U64StringCodec<Snowflake> {};
template <>
struct KeyCodec<Snowflake> {
    static Status from_key(std::string_view s, Snowflake& out) {
        return U64StringCodec<Snowflake>::from_string(s, out);
    }
    static void write(Writer& w, Snowflake k) { U64StringCodec<Snowflake>::write(w, k); }
};
}  // namespace protocol::json
