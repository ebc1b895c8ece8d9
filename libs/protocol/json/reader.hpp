// Pull reader over JSON bytes or text. Its steps, positions and texts are the
// wire contract: the first problem met in reading order is the one reported,
// and a position (line, byte column) is computed only when an error happens.
#pragma once

#include <bit>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/error.hpp"

namespace protocol::json {

// A number as the reader met it.
struct Number {
    enum class Kind : std::uint8_t { U64, I64, F64 };
    Kind kind = Kind::U64;
    union {
        std::uint64_t u;
        std::int64_t i;
        double f;
    };
    Number() : u(0) {}
    static Number of_u64(std::uint64_t v) { Number n; n.kind = Kind::U64; n.u = v; return n; }
    static Number of_i64(std::int64_t v) { Number n; n.kind = Kind::I64; n.i = v; return n; }
    static Number of_f64(double v) { Number n; n.kind = Kind::F64; n.f = v; return n; }
    // How an error text names this number.
    std::string describe() const;
    friend bool operator==(const Number& a, const Number& b);
};

class Reader {
public:
    // `validate_utf8`: decoded strings must be valid UTF-8 (the bytes path);
    // text input is valid by construction.
    Reader(std::string_view input, bool validate_utf8)
        : data_(input.data()), size_(input.size()), validate_utf8_(validate_utf8) {}

    // Skips whitespace and peeks at the next byte; -1 at the end.
    int peek_ws() {
        while (pos_ < size_) {
            char c = data_[pos_];
            if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return static_cast<unsigned char>(c);
            ++pos_;
        }
        return -1;
    }
    int peek() const { return pos_ < size_ ? static_cast<unsigned char>(data_[pos_]) : -1; }
    void eat() { ++pos_; }
    std::size_t offset() const { return pos_; }

    // Errors at the position after the last byte read, or at the next byte.
    [[nodiscard]] Status error(std::string_view message) const;
    [[nodiscard]] Status peek_error(std::string_view message) const;
    // Gives a position to an error made without one, from where reading stands now.
    void fix(Status& st) const {
        if (st.failed() && !st.error().has_position()) [[unlikely]]
            position_here(st.error());
    }

    // Strings: the opening quote has been eaten. The view points into the
    // input or into the reader's scratch buffer and lives until the next string.
    [[nodiscard]] Status parse_str(std::string_view& out);
    [[nodiscard]] Status ignore_str();

    // The rest of true/false/null after its first letter.
    [[nodiscard]] Status parse_ident(std::string_view rest);
    // A number; for a negative one the '-' has been eaten.
    [[nodiscard]] Status parse_integer(bool positive, Number& out);
    // Steps over one value of any kind, without a depth limit.
    [[nodiscard]] Status ignore_value();

    // The invalid-type error for the value ahead, reading it far enough to name it.
    [[nodiscard]] Status peek_invalid_type(std::string_view expected);

    // Nesting: every array or object read into a value counts, the outermost included.
    [[nodiscard]] Status enter() {
        if (--remaining_depth_ == 0) [[unlikely]] {
            ++remaining_depth_;
            return peek_error(text::kRecursionLimit);
        }
        return Status::success();
    }
    void leave() { ++remaining_depth_; }

    // Sequence and map stepping. `has` tells whether an element or key follows.
    [[nodiscard]] Status next_element(bool& first, bool& has);
    [[nodiscard]] Status next_key(bool& first, std::string_view& key, bool& has);
    // As next_key, but stops after the key's opening quote, so that a caller that knows
    // which keys to expect can match the raw bytes before decoding the string.
    [[nodiscard]] Status next_key_open(bool& first, bool& has);
    // The sixteen bytes ahead as two words in memory order (as memcpy loads them);
    // false when fewer remain.
    bool ahead16(std::uint64_t& lo, std::uint64_t& hi) const {
        if (size_ - pos_ < 16) return false;
        std::memcpy(&lo, data_ + pos_, 8);
        std::memcpy(&hi, data_ + pos_ + 8, 8);
        return true;
    }
    // Steps over bytes already matched by the caller.
    void skip(std::size_t n) { pos_ += n; }
    // At an opening quote: a string of one to nineteen ASCII digits (never out of range,
    // nothing to unescape or check) is read whole into `out`; anything else, or too little
    // input left for the word loads, leaves the reader where it was and returns false.
    bool plain_digits(std::uint64_t& out);
    // How many ASCII digits start at p (24 when the 24 bytes there all are), with their
    // value when there are at most nineteen; p must have 24 bytes readable.
    static std::size_t lead_digits(const char* p, std::uint64_t& value);
    [[nodiscard]] Status object_colon();
    [[nodiscard]] Status end_seq();
    [[nodiscard]] Status end_map();
    // After the top-level value: only whitespace may follow.
    [[nodiscard]] Status end();

private:
    void position_here(Error& e) const { set_position(e, pos_); }
    void set_position(Error& e, std::size_t index) const;
    // Returns whether a byte above 0x7F was passed.
    bool skip_to_escape();
    // Strings with escapes, or near the end of the input; kept apart so that
    // the common case stays a small function.
    [[gnu::noinline]] Status parse_str_general(std::string_view& out);
    [[nodiscard]] Status parse_escape(std::string& scratch);
    [[nodiscard]] Status ignore_escape();
    [[nodiscard]] Status decode_hex_escape(std::uint16_t& out);
    [[nodiscard]] Status parse_number_tail(bool positive, std::uint64_t significand, Number& out);
    [[nodiscard]] Status parse_decimal(bool positive, std::uint64_t significand, int exponent, double& out);
    [[nodiscard]] Status parse_exponent(bool positive, std::uint64_t significand, int starting, double& out);
    [[nodiscard]] Status parse_long_integer(bool positive, std::uint64_t significand, double& out);
    [[nodiscard]] Status f64_from_parts(bool positive, std::uint64_t significand, int exponent, double& out);
    [[nodiscard]] Status ignore_integer();
    [[nodiscard]] Status ignore_decimal();
    [[nodiscard]] Status ignore_exponent();

    const char* data_;
    std::size_t size_;
    std::size_t pos_ = 0;
    int remaining_depth_ = 128;
    bool validate_utf8_;
    std::string scratch_;
};

bool valid_utf8(std::string_view s);
// Appends one code point (at most U+10FFFF) as UTF-8.
void push_utf8(std::string& out, std::uint32_t code_point);

inline std::size_t Reader::lead_digits(const char* p, std::uint64_t& value) {
    if constexpr (std::endian::native != std::endian::little) {
        return 24;
    } else {
        // Three scalar loads, not an array: the words stay in registers.
        std::uint64_t w0, w1, w2;
        std::memcpy(&w0, p, 8);
        std::memcpy(&w1, p + 8, 8);
        std::memcpy(&w2, p + 16, 8);
        // A byte is a digit when its high nibble is 3 before and after adding 6. A carry
        // out of a byte only comes from a non-digit, so it cannot hide the first of them.
        constexpr std::uint64_t kHigh = 0xF0F0F0F0F0F0F0F0ULL;
        constexpr std::uint64_t kThrees = 0x3030303030303030ULL;
        auto non_digits = [](std::uint64_t v) {
            return ((v & kHigh) ^ kThrees) | (((v + 0x0606060606060606ULL) & kHigh) ^ kThrees);
        };
        // The value of eight digits, the first byte the most significant; zero bytes in
        // front read as leading zeros.
        auto eight = [](std::uint64_t v) {
            v = ((v & 0x0F0F0F0F0F0F0F0FULL) * 2561) >> 8;
            v = ((v & 0x00FF00FF00FF00FFULL) * 6553601) >> 16;
            return ((v & 0x0000FFFF0000FFFFULL) * 42949672960001ULL) >> 32;
        };
        // The first k (0..7) digits of a word, moved up so that they are its last ones.
        auto first = [&](std::uint64_t v, unsigned k) { return k ? eight(v << (64 - 8 * k)) : 0; };
        constexpr std::uint64_t kScale[8] = {1,      10,      100,       1'000,
                                             10'000, 100'000, 1'000'000, 10'000'000};
        if (std::uint64_t f0 = non_digits(w0)) {
            auto k = static_cast<unsigned>(__builtin_ctzll(f0)) / 8;
            value = first(w0, k);
            return k;
        }
        if (std::uint64_t f1 = non_digits(w1)) {
            auto k = static_cast<unsigned>(__builtin_ctzll(f1)) / 8;
            value = eight(w0) * kScale[k] + first(w1, k);
            return 8 + k;
        }
        if (std::uint64_t f2 = non_digits(w2)) {
            auto k = static_cast<unsigned>(__builtin_ctzll(f2)) / 8;
            value = (eight(w0) * 100'000'000 + eight(w1)) * kScale[k] + first(w2, k);
            return 16 + k;
        }
        return 24;
    }
}

inline bool Reader::plain_digits(std::uint64_t& out) {
    // The quote, nineteen digits and the quote fit the three words after the first quote.
    if (size_ - pos_ < 25) return false;
    const char* p = data_ + pos_ + 1;
    std::uint64_t v;
    std::size_t n = lead_digits(p, v);
    if (n == 0 || n > 19 || p[n] != '"') return false;
    out = v;
    pos_ += n + 2;
    return true;
}

// Stepping through sequences and maps is on every path of every record, so
// it is inlined into the record codecs.
inline Status Reader::next_element(bool& first, bool& has) {
    int c = peek_ws();
    if (c == ']') {
        has = false;
        return Status::success();
    }
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c != -1) {
        if (!first) return peek_error(text::kExpectedListCommaOrEnd);
        first = false;
    } else {
        return peek_error(text::kEofList);
    }
    if (c == ']') return peek_error(text::kTrailingComma);
    if (c == -1) return peek_error(text::kEofValue);
    has = true;
    return Status::success();
}

inline Status Reader::next_key(bool& first, std::string_view& key, bool& has) {
    KESTRO_JSON_TRY(next_key_open(first, has));
    if (has) KESTRO_JSON_TRY(parse_str(key));
    return Status::success();
}

inline Status Reader::next_key_open(bool& first, bool& has) {
    int c = peek_ws();
    if (c == '}') {
        has = false;
        return Status::success();
    }
    if (c == ',' && !first) {
        eat();
        c = peek_ws();
    } else if (c != -1) {
        if (!first) return peek_error(text::kExpectedObjectCommaOrEnd);
        first = false;
    } else {
        return peek_error(text::kEofObject);
    }
    if (c == '"') {
        eat();
        has = true;
        return Status::success();
    }
    if (c == '}') return peek_error(text::kTrailingComma);
    if (c == -1) return peek_error(text::kEofValue);
    return peek_error(text::kKeyMustBeString);
}

inline Status Reader::object_colon() {
    int c = peek_ws();
    if (c == ':') {
        eat();
        return Status::success();
    }
    return peek_error(c == -1 ? text::kEofObject : text::kExpectedColon);
}

}  // namespace protocol::json
