// A point in time as the server states it: milliseconds since the Unix epoch,
// a JSON number on the wire. The client only carries it.
#pragma once

#include <cstdint>
#include <string>

#include <fmt/format.h>

#include "protocol/json/codec.hpp"

namespace protocol {

struct Timestamp {
    std::uint64_t millis = 0;
    friend constexpr bool operator==(Timestamp, Timestamp) = default;
};

// Diagnostic form for logs: "Timestamp(1700000000000)".
inline std::string debug_string(Timestamp t) { return fmt::format("Timestamp({})", t.millis); }

}  // namespace protocol

namespace protocol::json {
template <>
struct Codec<Timestamp> {
    using U64 = Codec<std::uint64_t>;
    static std::string expected() { return U64::expected(); }
    static Status read(Reader& r, Timestamp& out) { return U64::read(r, out.millis); }
    static Status read(const Value& v, Mode m, Timestamp& out) { return U64::read(v, m, out.millis); }
    static void write(Writer& w, Timestamp t) { w.u64(t.millis); }
};
}  // namespace protocol::json
