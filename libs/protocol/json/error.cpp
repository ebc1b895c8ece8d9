/*
 * Builds the texts of decode errors and the number and string forms quoted inside them. The
 * helpers that report a problem format one message and pass it to `fail`, which puts it in a
 * heap-allocated `Error` owned by the returned `Status`. Errors start without a position; `text`
 * appends line and column once one is set. Both float formatters share one layout routine and
 * differ only in the limits where exponent form begins.
 */
#include "protocol/json/error.hpp"

#include <charconv>
#include <cstring>

#include <fmt/format.h>

#include "protocol/json/reader.hpp"
#include "protocol/json/unicode_tables.hpp"
#include "protocol/text.hpp"

namespace protocol::json {

std::string Error::text() const {
    if (!has_position()) return message_;
    return fmt::format("{} at line {} column {}", message_, line_, column_);
}

Status fail(std::string message) { return Status(std::make_unique<Error>(std::move(message))); }

namespace found {
std::string boolean(bool value) { return value ? "boolean `true`" : "boolean `false`"; }
std::string integer(std::uint64_t value) { return fmt::format("integer `{}`", value); }
std::string integer(std::int64_t value) { return fmt::format("integer `{}`", value); }
std::string floating(double value) { return fmt::format("floating point `{}`", format_double(value)); }
std::string string(std::string_view value) { return "string " + debug_quote(value); }
}  // namespace found

Status invalid_type(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid type: {}, expected {}", found, expected));
}

Status invalid_value(std::string_view found, std::string_view expected) {
    return fail(fmt::format("invalid value: {}, expected {}", found, expected));
}

Status invalid_length(std::size_t length, std::string_view expected) {
    return fail(fmt::format("invalid length {}, expected {}", length, expected));
}

Status missing_field(std::string_view key) { return fail(fmt::format("missing field `{}`", key)); }

Status duplicate_field(std::string_view key) {
    return fail(fmt::format("duplicate field `{}`", key));
}

std::string one_of(const std::string_view* names, std::size_t count) {
    if (count == 1) return fmt::format("`{}`", names[0]);
    if (count == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
    std::string out = "one of ";
    for (std::size_t i = 0; i < count; ++i) {
        if (i) out += ", ";
        out += '`';
        out += names[i];
        out += '`';
    }
    return out;
}

Status unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    // Handled first because `one_of` with no names would return just "one of ".
    if (count == 0) return fail(fmt::format("unknown variant `{}`, there are no variants", name));
    return fail(fmt::format("unknown variant `{}`, expected {}", name, one_of(names, count)));
}

namespace {

// Splits the shortest scientific form ("d.ddde+XX") into digits and the
// exponent of the last digit, then lays it out in the peers' pretty form.
template <class F>
std::string pretty_float(F value, int max_int_digits, int min_frac_exp) {
    // NaN is the one value unequal to itself. It and the infinities must leave here, since their
    // `to_chars` output has no exponent to split at.
    if (value != value) return "NaN";
    if (value == F(1) / F(0)) return "inf";
    if (value == -F(1) / F(0)) return "-inf";
    char buf[64];
    // Without a precision argument this yields the fewest digits that read back to the same `F`,
    // so float and double need their own instantiations.
    auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    std::string out;
    if (sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    std::size_t e = sci.find('e');
    std::string digits;
    for (char c : sci.substr(0, e)) {
        if (c != '.') digits += c;
    }
    int exp10 = 0;
    // `from_chars` rejects a leading plus sign, so it is stepped over; a minus is left for it to
    // parse.
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+'), sci.data() + sci.size(), exp10);
    // Trailing zeros of the mantissa carry no digits of their own.
    while (digits.size() > 1 && digits.back() == '0') {
        digits.pop_back();
    }
    // Negative zero keeps the sign added above and gives "-0.0".
    if (digits == "0") return out + "0.0";
    const int length = static_cast<int>(digits.size());
    const int kk = exp10 + 1;  // 10^(kk-1) <= v < 10^kk
    // `k` counts the zeros missing before the decimal point; negative means some digits are
    // fractional. 1500 has digits "15", `kk` 4 and `k` 2, giving "1500.0".
    const int k = kk - length;
    if (k >= 0 && kk <= max_int_digits) {
        out += digits;
        out.append(static_cast<std::size_t>(k), '0');
        out += ".0";
    } else if (kk > 0 && kk <= max_int_digits) {
        // The point falls inside the digits: 12.5 has digits "125" and `kk` 2.
        out += digits.substr(0, static_cast<std::size_t>(kk));
        out += '.';
        out += digits.substr(static_cast<std::size_t>(kk));
    } else if (kk > min_frac_exp && kk <= 0) {
        // 0.001 has digits "1" and `kk` -2, so two zeros follow the point.
        out += "0.";
        out.append(static_cast<std::size_t>(-kk), '0');
        out += digits;
    } else if (length == 1) {
        out += digits;
        out += 'e';
        // The scientific exponent is one below `kk`: 1e300 has `kk` 301.
        out += std::to_string(kk - 1);
    } else {
        out += digits[0];
        out += '.';
        out += digits.substr(1);
        out += 'e';
        out += std::to_string(kk - 1);
    }
    return out;
}

}  // namespace

// Doubles stay positional from 1e-5 up to, but not including, 1e16; floats from 1e-6 up to 1e13.
std::string format_double(double value) { return pretty_float(value, 16, -5); }
std::string format_float(float value) { return pretty_float(value, 13, -6); }

std::string debug_quote(std::string_view value) {
    std::string out = "\"";
    out.reserve(value.size() + 2);
    for (std::size_t i = 0; i < value.size();) {
        // Steps by whole code points, so a multi-byte character is tested and escaped as one unit.
        const auto [c, length] = ::protocol::text::decode(value, i);
        i += length;
        switch (c) {
            case 0: out += "\\0"; continue;
            case '\t': out += "\\t"; continue;
            case '\r': out += "\\r"; continue;
            case '\n': out += "\\n"; continue;
            case '\\': out += "\\\\"; continue;
            case '"': out += "\\\""; continue;
            default: break;
        }
        if (unicode::needs_debug_escape(c)) {
            out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
            push_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

}  // namespace protocol::json
