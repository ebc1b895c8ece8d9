/*
 * Appends compact JSON text to a string owned by the caller, which therefore has to outlive the
 * Writer. Text already in that string is kept. value() walks a tree recursively, placing brackets
 * and commas itself and handing scalars and keys to the other methods.
 */
#include "protocol/json/writer.hpp"

#include <charconv>
#include <cmath>

#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"

namespace protocol::json {

void Writer::u64(std::uint64_t v) {
    // The longest result is 20 characters, as in 18446744073709551615, so to_chars cannot run out
    // of room and its error code needs no check.
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::i64(std::int64_t v) {
    char buf[24];
    auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
}

void Writer::f64(double v) {
    // JSON has no literal for NaN or infinity.
    if (!std::isfinite(v)) return null();
    out_ += format_double(v);
}

void Writer::f32(float v) {
    if (!std::isfinite(v)) return null();
    out_ += format_float(v);
}

namespace {
// 0: as is; 'u': \u00xx; other: the letter after the backslash.
constexpr auto kEscape = [] {
    struct Table {
        char v[256];
    } t{};
    // Marks all control characters first, so the short forms below must come after it to replace
    // their entries. Bytes from 0x80 up stay 0, which lets UTF-8 through unchanged.
    for (int c = 0; c < 0x20; ++c) t.v[c] = 'u';
    t.v['\b'] = 'b';
    t.v['\t'] = 't';
    t.v['\n'] = 'n';
    t.v['\f'] = 'f';
    t.v['\r'] = 'r';
    t.v['"'] = '"';
    t.v['\\'] = '\\';
    return t;
}();
}  // namespace

// Copies unescaped runs whole; `start` is the first byte not yet written. For a"b the quote at
// index 1 flushes a, writes \" and sets `start` to 2, and the append after the loop writes b.
void Writer::string(std::string_view s) {
    out_ += '"';
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Where char is signed, bytes from 0x80 up would give a negative index without the cast.
        char esc = kEscape.v[static_cast<unsigned char>(s[i])];
        if (!esc) [[likely]]
            continue;
        out_.append(s.data() + start, i - start);
        out_ += '\\';
        if (esc == 'u') {
            static constexpr char kHex[] = "0123456789abcdef";
            auto c = static_cast<unsigned char>(s[i]);
            out_ += "u00";
            out_ += kHex[c >> 4];
            out_ += kHex[c & 0xF];
        } else {
            out_ += esc;
        }
        start = i + 1;
    }
    out_.append(s.data() + start, s.size() - start);
    out_ += '"';
}

void Writer::value(const Value& v) {
    switch (v.kind()) {
        case Value::Kind::Null: return null();
        case Value::Kind::Bool: return boolean(v.as_bool());
        case Value::Kind::Number: {
            const Number& n = v.as_number();
            if (n.kind == Number::Kind::U64) return u64(n.u);
            if (n.kind == Number::Kind::I64) return i64(n.i);
            return f64(n.f);
        }
        case Value::Kind::String: return string(v.as_string());
        case Value::Kind::Array: {
            out_ += '[';
            bool first = true;
            for (const auto& e : v.as_array()) {
                if (!first) out_ += ',';
                first = false;
                value(e);
            }
            out_ += ']';
            return;
        }
        case Value::Kind::Object: {
            out_ += '{';
            bool first = true;
            for (const auto& [k, e] : v.as_object()) {
                if (!first) out_ += ',';
                first = false;
                // key() writes the colon too, so the value follows directly.
                key(k);
                value(e);
            }
            out_ += '}';
            return;
        }
    }
}

}  // namespace protocol::json
