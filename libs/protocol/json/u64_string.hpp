// The decimal-string form of unsigned 64-bit values, shared by ids and
// permission sets: written as a JSON string of digits, read from a string only.
#pragma once

#include <cstdint>
#include <expected>
#include <string_view>

#include "protocol/json/codec.hpp"

namespace protocol::json {

enum class ParseIntError : std::uint8_t { Empty, InvalidDigit, PosOverflow };

// At most one leading '+', then ASCII digits up to 18446744073709551615; the
// first problem from the left decides the kind.
std::expected<std::uint64_t, ParseIntError> parse_decimal_u64(std::string_view text);

inline constexpr std::string_view kU64StringExpected =
    "an unsigned 64-bit integer as a decimal string";

// Codec for a type `T` built from and reduced to a u64 by `T{v}` and `v.value()`.
template <class T>
struct U64StringCodec {
    static std::string expected() { return std::string(kU64StringExpected); }
    static Status from_string(std::string_view s, T& out) {
        auto v = parse_decimal_u64(s);
        if (!v) return invalid_value(found::string(s), kU64StringExpected);
        out = T{*v};
        return Status::success();
    }
    static Status read(Reader& r, T& out) {
        // Ids are plain digit strings almost always; the general path decides the rest.
        if (std::uint64_t v; r.peek_ws() == '"' && r.plain_digits(v)) {
            out = T{v};
            return Status::success();
        }
        return detail::read_str(r, kU64StringExpected,
                                [&](std::string_view s) { return from_string(s, out); });
    }
    static Status read(const Value& v, Mode, T& out) {
        if (v.kind() != Value::Kind::String) return invalid_type(v.describe(), kU64StringExpected);
        return from_string(v.as_string(), out);
    }
    static void write(Writer& w, const T& v) {
        w.raw('"');
        w.u64(v.value());
        w.raw('"');
    }
    // As an object key.
    static Status from_key(std::string_view s, T& out) { return from_string(s, out); }
};

}  // namespace protocol::json
