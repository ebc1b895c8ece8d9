/*
 * Reads JSON straight from a byte buffer through one cursor, pos_, which moves forward as bytes
 * are consumed. Strings come back as views, into the input when nothing needed decoding and into
 * scratch_ otherwise; numbers gather a 64-bit significand and a decimal exponent that are turned
 * into a double at the end. A parallel set of skipping functions walks the same grammar without
 * producing values. Failures carry a line and column worked out from the cursor, so where a
 * function stands when it fails is part of its result.
 */
#include "protocol/json/reader.hpp"

#include <algorithm>
#include <climits>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace protocol::json {

namespace {

// Indexed by the absolute decimal exponent, so entry n must be 10^n. 1e308 is the last power of
// ten a double can hold, and the 309 entries match the bound tested in f64_from_parts.
constexpr double kPow10[309] = {
    1e0, 1e1, 1e2, 1e3, 1e4, 1e5, 1e6, 1e7, 1e8, 1e9,
    1e10, 1e11, 1e12, 1e13, 1e14, 1e15, 1e16, 1e17, 1e18, 1e19,
    1e20, 1e21, 1e22, 1e23, 1e24, 1e25, 1e26, 1e27, 1e28, 1e29,
    1e30, 1e31, 1e32, 1e33, 1e34, 1e35, 1e36, 1e37, 1e38, 1e39,
    1e40, 1e41, 1e42, 1e43, 1e44, 1e45, 1e46, 1e47, 1e48, 1e49,
    1e50, 1e51, 1e52, 1e53, 1e54, 1e55, 1e56, 1e57, 1e58, 1e59,
    1e60, 1e61, 1e62, 1e63, 1e64, 1e65, 1e66, 1e67, 1e68, 1e69,
    1e70, 1e71, 1e72, 1e73, 1e74, 1e75, 1e76, 1e77, 1e78, 1e79,
    1e80, 1e81, 1e82, 1e83, 1e84, 1e85, 1e86, 1e87, 1e88, 1e89,
    1e90, 1e91, 1e92, 1e93, 1e94, 1e95, 1e96, 1e97, 1e98, 1e99,
    1e100, 1e101, 1e102, 1e103, 1e104, 1e105, 1e106, 1e107, 1e108, 1e109,
    1e110, 1e111, 1e112, 1e113, 1e114, 1e115, 1e116, 1e117, 1e118, 1e119,
    1e120, 1e121, 1e122, 1e123, 1e124, 1e125, 1e126, 1e127, 1e128, 1e129,
    1e130, 1e131, 1e132, 1e133, 1e134, 1e135, 1e136, 1e137, 1e138, 1e139,
    1e140, 1e141, 1e142, 1e143, 1e144, 1e145, 1e146, 1e147, 1e148, 1e149,
    1e150, 1e151, 1e152, 1e153, 1e154, 1e155, 1e156, 1e157, 1e158, 1e159,
    1e160, 1e161, 1e162, 1e163, 1e164, 1e165, 1e166, 1e167, 1e168, 1e169,
    1e170, 1e171, 1e172, 1e173, 1e174, 1e175, 1e176, 1e177, 1e178, 1e179,
    1e180, 1e181, 1e182, 1e183, 1e184, 1e185, 1e186, 1e187, 1e188, 1e189,
    1e190, 1e191, 1e192, 1e193, 1e194, 1e195, 1e196, 1e197, 1e198, 1e199,
    1e200, 1e201, 1e202, 1e203, 1e204, 1e205, 1e206, 1e207, 1e208, 1e209,
    1e210, 1e211, 1e212, 1e213, 1e214, 1e215, 1e216, 1e217, 1e218, 1e219,
    1e220, 1e221, 1e222, 1e223, 1e224, 1e225, 1e226, 1e227, 1e228, 1e229,
    1e230, 1e231, 1e232, 1e233, 1e234, 1e235, 1e236, 1e237, 1e238, 1e239,
    1e240, 1e241, 1e242, 1e243, 1e244, 1e245, 1e246, 1e247, 1e248, 1e249,
    1e250, 1e251, 1e252, 1e253, 1e254, 1e255, 1e256, 1e257, 1e258, 1e259,
    1e260, 1e261, 1e262, 1e263, 1e264, 1e265, 1e266, 1e267, 1e268, 1e269,
    1e270, 1e271, 1e272, 1e273, 1e274, 1e275, 1e276, 1e277, 1e278, 1e279,
    1e280, 1e281, 1e282, 1e283, 1e284, 1e285, 1e286, 1e287, 1e288, 1e289,
    1e290, 1e291, 1e292, 1e293, 1e294, 1e295, 1e296, 1e297, 1e298, 1e299,
    1e300, 1e301, 1e302, 1e303, 1e304, 1e305, 1e306, 1e307, 1e308,
};

// Takes an int so that the -1 that peek() returns at the end of input counts as a non-digit
// without a separate test.
inline bool is_digit(int c) { return c >= '0' && c <= '9'; }

// a * 10 + b would exceed c.
template <class T>
inline bool overflows(T a, T b, T c) {
    // Compares by division so that the test itself cannot overflow. For UINT64_MAX, c / 10 is
    // 1844674407370955161 and c % 10 is 5: with that a, the digit 5 still fits and 6 does not.
    return a >= c / 10 && (a > c / 10 || b > c % 10);
}

// Gives 0 to 15, or -1 for a byte that is no hex digit; 'b' and 'B' both give 11.
inline int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}


}  // namespace

// The number of bytes follows from the size of c: U+20AC is below 0x10000 and becomes E2 82 AC.
// Surrogates are not filtered here, so callers have to combine or refuse them first.
void push_utf8(std::string& out, std::uint32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Alternates between fast ASCII runs and decoding one multi-byte sequence. An empty view is valid.
bool valid_utf8(std::string_view s) {
    const auto* p = reinterpret_cast<const unsigned char*>(s.data());
    const auto* end = p + s.size();
    while (p < end) {
        // ASCII runs, eight bytes at a time, up to the first byte above 0x7F.
        while (end - p >= 8) {
            std::uint64_t v;
            std::memcpy(&v, p, 8);
            if (std::uint64_t high = v & 0x8080808080808080ULL) {
                // The lowest flagged bit is bit 7 of its byte, so dividing by 8 gives the number
                // of ASCII bytes before it: bit 23 means two bytes to step over.
                p += static_cast<unsigned>(__builtin_ctzll(high)) / 8;
                break;
            }
            p += 8;
        }
        // The word loop may have used up the input exactly, and *p must not be read then.
        if (p == end) break;
        unsigned char b = *p;
        if (b < 0x80) {
            ++p;
            continue;
        }
        // C0 and C1 are left out and end in the rejection below, because they could only spell
        // values under U+0080 in more bytes than needed.
        if (b >= 0xC2 && b <= 0xDF) {
            // Two bytes: with a continuation byte always a scalar in U+0080..U+07FF.
            if (end - p < 2 || (p[1] & 0xC0) != 0x80) return false;
            p += 2;
            continue;
        }
        std::size_t n;
        // Smallest value that needs this many bytes; anything lower is an overlong form.
        std::uint32_t min;
        std::uint32_t c;
        if (b >= 0xE0 && b <= 0xEF) {
            n = 2, min = 0x800, c = b & 0x0F;
        } else if (b >= 0xF0 && b <= 0xF4) {
            n = 3, min = 0x10000, c = b & 0x07;
        } else {
            return false;
        }
        // n counts continuation bytes only, so n + 1 bytes must remain. This has to come before
        // the loop, which reads p[1] to p[n].
        if (static_cast<std::size_t>(end - p) <= n) return false;
        for (std::size_t k = 1; k <= n; ++k) {
            if ((p[k] & 0xC0) != 0x80) return false;
            c = (c << 6) | (p[k] & 0x3F);
        }
        // The lead byte alone does not settle these cases: E0 80 80 decodes to 0 and is overlong,
        // ED A0 80 decodes to the surrogate 0xD800, and F4 90 80 80 decodes to 0x110000, past the
        // last code point.
        if (c < min || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return false;
        p += n + 1;
    }
    return true;
}

// kind says which union member was stored, and only that one may be read.
std::string Number::describe() const {
    switch (kind) {
        case Kind::U64: return found::integer(u);
        case Kind::I64: return found::integer(i);
        case Kind::F64: break;
    }
    return found::floating(f);
}

bool operator==(const Number& a, const Number& b) {
    // Kinds must match before values are compared, so an integer 1 and a floating 1.0 are
    // different numbers here.
    if (a.kind != b.kind) return false;
    switch (a.kind) {
        case Number::Kind::U64: return a.u == b.u;
        case Number::Kind::I64: return a.i == b.i;
        case Number::Kind::F64: break;
    }
    return a.f == b.f;
}

void Reader::set_position(Error& e, std::size_t index) const {
    std::string_view before(data_, index);
    std::size_t nl = before.rfind('\n');
    std::size_t start_of_line = nl == std::string_view::npos ? 0 : nl + 1;
    std::size_t line = 1 + static_cast<std::size_t>(std::count(data_, data_ + start_of_line, '\n'));
    e.set_position(line, index - start_of_line);
}

// pos_ has already passed the offending byte when this is called after a read, so the column names
// that byte counted from 1.
Status Reader::error(std::string_view message) const {
    auto st = fail(std::string(message));
    set_position(st.error(), pos_);
    return st;
}

Status Reader::peek_error(std::string_view message) const {
    auto st = fail(std::string(message));
    // One past the cursor gives the unread byte the column it would have had if read; at the end
    // of input there is no such byte and the position stays at size_.
    set_position(st.error(), std::min(size_, pos_ + 1));
    return st;
}

// Leaves pos_ on the stop byte, or at size_ when there is none, without consuming the stop. The
// callers tell the cases apart by looking at pos_.
bool Reader::skip_to_escape() {
    // Stops at a quotation mark, a backslash or a control character, sixteen
    // or eight bytes at a time while none is in sight. Whether a byte above
    // 0x7F was passed comes for free from the same loads.
    bool non_ascii = false;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i ctrl_max = _mm_set1_epi8(0x1F);
    while (size_ - pos_ >= 16) {
        __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + pos_));
        // SSE2 has no unsigned byte comparison, so a byte is a control character when the minimum
        // of it and 0x1F is the byte itself.
        __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctrl_max), v);
        __m128i stop = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)), ctrl);
        auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
        auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
        if (mask) {
            unsigned n = static_cast<unsigned>(__builtin_ctz(mask));
            pos_ += n;
            // Only bytes before the stop count. With the stop at n = 3 the mask is 0b111, so high
            // bytes after a closing quote do not force a check of this string.
            return non_ascii || (high & ((1u << n) - 1)) != 0;
        }
        non_ascii = non_ascii || high != 0;
        pos_ += 16;
    }
#endif
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
    // After the SSE2 loop fewer than sixteen bytes remain, so this runs at most once there;
    // without SSE2 it carries the bulk of the work.
    while (size_ - pos_ >= 8) {
        std::uint64_t v;
        std::memcpy(&v, data_ + pos_, 8);
        // Leaves the top bit set in a byte below 0x20: 0x1F - 0x20 wraps to 0xFF, while 0x20 gives
        // 0. The ~v term drops bytes that had the top bit set from the start.
        std::uint64_t ctrl = (v - kOnes * 0x20) & ~v;
        // The XOR turns each matching byte into zero, and subtracting one from a zero byte sets
        // its top bit.
        std::uint64_t q = v ^ (kOnes * '"');
        std::uint64_t quote = (q - kOnes) & ~q;
        std::uint64_t b = v ^ (kOnes * '\\');
        std::uint64_t bslash = (b - kOnes) & ~b;
        // A borrow can only flag bytes above a true stop, so the lowest flag is one.
        std::uint64_t masked = (ctrl | quote | bslash) & kHigh;
        if (masked) {
            auto bit = static_cast<unsigned>(__builtin_ctzll(masked));
            pos_ += bit / 8;
            // bit is 8k + 7 for a stop at byte k, so the shift by 8k covers exactly the bytes
            // before it: k = 2 gives bit 23 and the mask 0xFFFF.
            std::uint64_t before = (std::uint64_t{1} << (bit - 7)) - 1;
            return non_ascii || (v & kHigh & before) != 0;
        }
        non_ascii = non_ascii || (v & kHigh) != 0;
        pos_ += 8;
    }
    while (pos_ < size_) {
        auto c = static_cast<unsigned char>(data_[pos_]);
        if (c == '"' || c == '\\' || c < 0x20) return non_ascii;
        non_ascii = non_ascii || c >= 0x80;
        ++pos_;
    }
    return non_ascii;
}

// pos_ stays untouched until the closing quote is found, which is what lets the general loop start
// again from the first byte of the string.
Status Reader::parse_str(std::string_view& out) {
#if defined(__SSE2__)
    // Most strings (keys, ids, short texts) have nothing to decode: when the
    // first stop is the closing quote they are settled here. Anything else
    // starts over in the general loop below, from the same place.
    {
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i bslash = _mm_set1_epi8('\\');
        const __m128i ctrl_max = _mm_set1_epi8(0x1F);
        std::size_t at = pos_;
        unsigned high_seen = 0;
        // Full sixteen-byte loads need that much input left, so a string closing within the last
        // few bytes of the input goes to the general loop.
        while (size_ - at >= 16) {
            __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(data_ + at));
            __m128i quotes = _mm_cmpeq_epi8(v, quote);
            __m128i ctrl = _mm_cmpeq_epi8(_mm_min_epu8(v, ctrl_max), v);
            __m128i stop = _mm_or_si128(_mm_or_si128(quotes, _mm_cmpeq_epi8(v, bslash)), ctrl);
            auto mask = static_cast<unsigned>(_mm_movemask_epi8(stop));
            auto high = static_cast<unsigned>(_mm_movemask_epi8(v));
            if (!mask) {
                high_seen |= high;
                at += 16;
                continue;
            }
            auto n = static_cast<unsigned>(__builtin_ctz(mask));
            if (data_[at + n] != '"') break;
            high_seen |= high & ((1u << n) - 1);
            out = std::string_view(data_ + pos_, at + n - pos_);
            // The cursor moves past the closing quote before the check, so an invalid-Unicode
            // error is placed after the whole string.
            pos_ = at + n + 1;
            if (validate_utf8_ && high_seen && !valid_utf8(out)) [[unlikely]]
                return error(text::kInvalidUnicode);
            return Status::success();
        }
    }
#endif
    return parse_str_general(out);
}

Status Reader::parse_str_general(std::string_view& out) {
    // First raw byte not yet copied or returned. For the text a\tb, "a" is copied at the
    // backslash, the tab is decoded, start moves to "b", and "b" is appended at the closing quote.
    std::size_t start = pos_;
    bool copied = false;
    // Escapes decode to valid UTF-8, so only raw bytes above 0x7F need a check.
    bool non_ascii = false;
    for (;;) {
        // The call has to stand on the left: with non_ascii first, a true value would
        // short-circuit, the cursor would stay put and the loop would not advance.
        non_ascii = skip_to_escape() || non_ascii;
        if (pos_ == size_) return error(text::kEofString);
        char c = data_[pos_];
        if (c == '"') {
            if (!copied) {
                out = std::string_view(data_ + start, pos_ - start);
            } else {
                // Adds the raw run after the last escape; it is empty when the escape stood right
                // before the quote.
                scratch_.append(data_ + start, pos_ - start);
                out = scratch_;
            }
            ++pos_;
            if (validate_utf8_ && non_ascii && !valid_utf8(out)) [[unlikely]]
                return error(text::kInvalidUnicode);
            return Status::success();
        }
        if (c == '\\') {
            if (!copied) {
                // Clearing on the first escape ends the life of a view from an earlier string that
                // was decoded here. Strings without escapes leave scratch_ alone.
                scratch_.clear();
                copied = true;
            }
            scratch_.append(data_ + start, pos_ - start);
            ++pos_;
            KESTRO_JSON_TRY(parse_escape(scratch_));
            start = pos_;
            continue;
        }
        // Steps over the control character so that the reported column includes it.
        ++pos_;
        return error(text::kControlCharacter);
    }
}

Status Reader::decode_hex_escape(std::uint16_t& out) {
    if (pos_ + 4 > size_) {
        // With fewer than four bytes left the error is placed at the end of the input, whatever
        // those bytes are.
        pos_ = size_;
        return error(text::kEofString);
    }
    unsigned n = 0;
    for (int k = 0; k < 4; ++k) {
        int v = hex_value(static_cast<unsigned char>(data_[pos_]));
        ++pos_;
        if (v < 0) return error(text::kInvalidEscape);
        n = (n << 4) + static_cast<unsigned>(v);
    }
    out = static_cast<std::uint16_t>(n);
    return Status::success();
}

Status Reader::parse_escape(std::string& scratch) {
    if (pos_ == size_) return error(text::kEofString);
    char ch = data_[pos_++];
    switch (ch) {
        case '"': scratch += '"'; return Status::success();
        case '\\': scratch += '\\'; return Status::success();
        case '/': scratch += '/'; return Status::success();
        case 'b': scratch += '\b'; return Status::success();
        case 'f': scratch += '\f'; return Status::success();
        case 'n': scratch += '\n'; return Status::success();
        case 'r': scratch += '\r'; return Status::success();
        case 't': scratch += '\t'; return Status::success();
        case 'u': break;
        default: return error(text::kInvalidEscape);
    }
    std::uint16_t n;
    KESTRO_JSON_TRY(decode_hex_escape(n));
    // A trailing surrogate is only legal as the second half of a pair, which is read further down,
    // so meeting one first is an error.
    if (n >= 0xDC00 && n <= 0xDFFF) return error(text::kLoneLeadingSurrogate);
    if (n < 0xD800 || n > 0xDBFF) {
        push_utf8(scratch, n);
        return Status::success();
    }
    // A leading surrogate must be followed by an escaped trailing one.
    if (pos_ == size_) return error(text::kEofString);
    if (data_[pos_] != '\\') {
        // Consumes the byte that should have been a backslash, so that the error column points at
        // it.
        ++pos_;
        return error(text::kUnexpectedEndOfHexEscape);
    }
    ++pos_;
    if (pos_ == size_) return error(text::kEofString);
    if (data_[pos_] != 'u') {
        ++pos_;
        return error(text::kUnexpectedEndOfHexEscape);
    }
    ++pos_;
    std::uint16_t n2;
    KESTRO_JSON_TRY(decode_hex_escape(n2));
    if (n2 < 0xDC00 || n2 > 0xDFFF) return error(text::kLoneLeadingSurrogate);
    // Each half carries ten bits above the 0x10000 offset: D83D DE00 gives 0x3D << 10 | 0x200,
    // which is 0xF600, and plus 0x10000 makes U+1F600.
    std::uint32_t c = ((static_cast<std::uint32_t>(n - 0xD800) << 10) | (n2 - 0xDC00u)) + 0x10000;
    push_utf8(scratch, c);
    return Status::success();
}

Status Reader::ignore_escape() {
    if (pos_ == size_) return error(text::kEofString);
    switch (data_[pos_++]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return Status::success();
        case 'u': {
            std::uint16_t ignored;
            return decode_hex_escape(ignored);
        }
        default: return error(text::kInvalidEscape);
    }
}

// Checks structure only: escapes must be well formed and control characters are refused, but the
// high-byte result is dropped and UTF-8 is not validated.
Status Reader::ignore_str() {
    for (;;) {
        skip_to_escape();
        if (pos_ == size_) return error(text::kEofString);
        char c = data_[pos_];
        if (c == '"') {
            ++pos_;
            return Status::success();
        }
        if (c == '\\') {
            ++pos_;
            KESTRO_JSON_TRY(ignore_escape());
            continue;
        }
        return error(text::kControlCharacter);
    }
}

// A mismatching byte is consumed before the error. What follows the word is not examined, so the x
// in "nullx" is left for the caller's next step.
Status Reader::parse_ident(std::string_view rest) {
    for (char expected : rest) {
        if (pos_ == size_) return error(text::kEofValue);
        if (data_[pos_++] != expected) return error(text::kExpectedIdent);
    }
    return Status::success();
}

Status Reader::parse_integer(bool positive, Number& out) {
    // Up to nineteen digits cannot overflow: when no leading zero is in question they are
    // taken a word at a time, and what follows them is read as below.
    if (size_ - pos_ >= 24) {
        std::uint64_t significand;
        std::size_t n = lead_digits(data_ + pos_, significand);
        // A longer run, no digit at all, or a leading zero as in 012 falls through with pos_
        // unmoved, so the loop below decides the error and its position.
        if (n >= 1 && n <= 19 && (data_[pos_] != '0' || n == 1)) {
            pos_ += n;
            return parse_number_tail(positive, significand, out);
        }
    }
    if (pos_ == size_) return error(text::kEofValue);
    char c = data_[pos_++];
    if (c == '0') {
        if (is_digit(peek())) return peek_error(text::kInvalidNumber);
        return parse_number_tail(positive, 0, out);
    }
    if (c < '1' || c > '9') return error(text::kInvalidNumber);
    std::uint64_t significand = static_cast<std::uint64_t>(c - '0');
    for (;;) {
        int p = peek();
        if (!is_digit(p)) return parse_number_tail(positive, significand, out);
        auto digit = static_cast<std::uint64_t>(p - '0');
        // The digit that does not fit is still unread, and parse_long_integer counts it:
        // 18446744073709551616 goes on with significand 1844674407370955161 and exponent 1.
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            double f;
            KESTRO_JSON_TRY(parse_long_integer(positive, significand, f));
            out = Number::of_f64(f);
            return Status::success();
        }
        ++pos_;
        significand = significand * 10 + digit;
    }
}

// Decides the kind of the number: a fraction or exponent makes it F64 even when the value is
// whole, so 1.0 and 1e2 are not integers.
Status Reader::parse_number_tail(bool positive, std::uint64_t significand, Number& out) {
    int p = peek();
    if (p == '.' || p == 'e' || p == 'E') {
        double f;
        if (p == '.') {
            KESTRO_JSON_TRY(parse_decimal(positive, significand, 0, f));
        } else {
            KESTRO_JSON_TRY(parse_exponent(positive, significand, 0, f));
        }
        out = Number::of_f64(f);
        return Status::success();
    }
    if (positive) {
        out = Number::of_u64(significand);
        return Status::success();
    }
    // The negation wraps in unsigned arithmetic. 5 becomes -5 and 2^63 becomes the lowest i64,
    // while 2^63 + 1 wraps to the positive 2^63 - 1 and 0 stays 0, which the sign test below picks
    // out.
    auto neg = static_cast<std::int64_t>(0 - significand);
    // Beyond the i64 range, and -0, become floating point.
    if (neg >= 0) {
        out = Number::of_f64(-static_cast<double>(significand));
    } else {
        out = Number::of_i64(neg);
    }
    return Status::success();
}

// Called once the significand is full. Each further integer digit is dropped and raises the
// decimal exponent by one to keep the magnitude.
Status Reader::parse_long_integer(bool positive, std::uint64_t significand, double& out) {
    int exponent = 0;
    for (;;) {
        int p = peek();
        if (is_digit(p)) {
            ++pos_;
            ++exponent;
        } else if (p == '.') {
            return parse_decimal(positive, significand, exponent, out);
        } else if (p == 'e' || p == 'E') {
            return parse_exponent(positive, significand, exponent, out);
        } else {
            return f64_from_parts(positive, significand, exponent, out);
        }
    }
}

// Every fraction digit taken in lowers the exponent by one: 12.34 arrives with 12 and leaves with
// 1234 and exponent -2.
Status Reader::parse_decimal(bool positive, std::uint64_t significand, int exponent_before,
                             double& out) {
    ++pos_;  // the '.'
    int exponent_after = 0;
    bool overflowed = false;
    for (;;) {
        int p = peek();
        if (!is_digit(p)) break;
        auto digit = static_cast<std::uint64_t>(p - '0');
        if (overflows<std::uint64_t>(significand, digit, UINT64_MAX)) {
            // Further digits cannot change the significand; they are skipped.
            while (is_digit(peek())) ++pos_;
            overflowed = true;
            break;
        }
        ++pos_;
        significand = significand * 10 + digit;
        --exponent_after;
    }
    // At least one digit must follow the point, so "1." fails. A digit that was met but skipped
    // for lack of room counts too, hence the overflowed flag.
    if (!overflowed && exponent_after == 0) {
        return peek_error(pos_ < size_ ? text::kInvalidNumber : text::kEofValue);
    }
    int exponent = exponent_before + exponent_after;
    int p = peek();
    if (p == 'e' || p == 'E') return parse_exponent(positive, significand, exponent, out);
    return f64_from_parts(positive, significand, exponent, out);
}

// starting is the exponent owed to digits already handled: 1.5e3 arrives with 15 and -1, and
// continues as 15 with exponent 2.
Status Reader::parse_exponent(bool positive, std::uint64_t significand, int starting,
                              double& out) {
    ++pos_;  // the 'e'
    bool positive_exp = true;
    if (peek() == '+') {
        ++pos_;
    } else if (peek() == '-') {
        ++pos_;
        positive_exp = false;
    }
    if (pos_ == size_) return error(text::kEofValue);
    char c = data_[pos_++];
    if (!is_digit(c)) return error(text::kInvalidNumber);
    int exp = c - '0';
    for (;;) {
        int p = peek();
        if (!is_digit(p)) break;
        ++pos_;
        int digit = p - '0';
        if (overflows<int>(exp, digit, INT_MAX)) {
            // An exponent past INT_MAX is only an error when it would make a nonzero number huge.
            // With a zero significand or a negative exponent the result is zero, and the remaining
            // digits are still consumed.
            if (significand != 0 && positive_exp) return error(text::kNumberOutOfRange);
            while (is_digit(peek())) ++pos_;
            out = positive ? 0.0 : -0.0;
            return Status::success();
        }
        exp = exp * 10 + digit;
    }
    // Summed in a wider type, since starting and exp can together leave the int range; the clamp
    // keeps the result on the same far side.
    long long final_exp = positive_exp ? static_cast<long long>(starting) + exp
                                       : static_cast<long long>(starting) - exp;
    final_exp = std::clamp<long long>(final_exp, INT_MIN, INT_MAX);
    return f64_from_parts(positive, significand, static_cast<int>(final_exp), out);
}

// Computes significand * 10^exponent. The conversion and the scaling may each round, so a
// different algorithm here can change the last bits of results.
Status Reader::f64_from_parts(bool positive, std::uint64_t significand, int exponent,
                              double& out) {
    double f = static_cast<double>(significand);
    for (;;) {
        // INT_MIN is tested first because negating it overflows an int.
        bool in_table = exponent != INT_MIN && (exponent < 0 ? -exponent : exponent) < 309;
        if (in_table) {
            double pow = kPow10[exponent < 0 ? -exponent : exponent];
            if (exponent >= 0) {
                f *= pow;
                if (f == __builtin_inf()) return error(text::kNumberOutOfRange);
            } else {
                f /= pow;
            }
            break;
        }
        // Zero stays zero at any exponent, so 0e400 is accepted. This also ends the loop for tiny
        // numbers once the divisions have underflowed.
        if (f == 0.0) break;
        // The significand is at least 1 here and the exponent at least 309, which is beyond the
        // largest double.
        if (exponent >= 0) return error(text::kNumberOutOfRange);
        // Scales down in steps the table can finish: exponent -320 divides by 1e308, leaves -12,
        // and the next round divides by 1e12.
        f /= 1e308;
        exponent += 308;
    }
    out = positive ? f : -f;
    return Status::success();
}

// Checks the number's grammar without computing it, so 1e999 is skipped here although parsing it
// reports out of range. A leading '-' must already be eaten.
Status Reader::ignore_integer() {
    int c = pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : 0;
    if (c == '0') {
        if (is_digit(peek())) return peek_error(text::kInvalidNumber);
    } else if (c >= '1' && c <= '9') {
        while (is_digit(peek())) ++pos_;
    } else {
        return error(text::kInvalidNumber);
    }
    int p = peek();
    if (p == '.') return ignore_decimal();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return Status::success();
}

// Entered with the cursor on the point, which is stepped over before the digits.
Status Reader::ignore_decimal() {
    ++pos_;
    bool any = false;
    while (is_digit(peek())) {
        ++pos_;
        any = true;
    }
    if (!any) return peek_error(text::kInvalidNumber);
    int p = peek();
    if (p == 'e' || p == 'E') return ignore_exponent();
    return Status::success();
}

Status Reader::ignore_exponent() {
    ++pos_;
    if (peek() == '+' || peek() == '-') ++pos_;
    // The 0 used at the end of input is not a digit, so a missing exponent ends in the same error
    // as a wrong byte.
    int c = pos_ < size_ ? static_cast<unsigned char>(data_[pos_++]) : 0;
    if (!is_digit(c)) return error(text::kInvalidNumber);
    while (is_digit(peek())) ++pos_;
    return Status::success();
}

// enclosing holds the innermost open bracket, or 0, and stack holds those around it. In [1,[2]]
// the second '[' pushes the first; closing the inner list pops it back, and closing that one with
// the stack empty ends the value.
Status Reader::ignore_value() {
    // An explicit stack instead of recursion: skipped values have no depth limit.
    std::string stack;
    int enclosing = 0;
    for (;;) {
        // This local hides the member function peek() for the rest of the outer loop body.
        int peek = peek_ws();
        int frame = 0;
        switch (peek) {
            case -1: return peek_error(text::kEofValue);
            case 'n': eat(); KESTRO_JSON_TRY(parse_ident("ull")); break;
            case 't': eat(); KESTRO_JSON_TRY(parse_ident("rue")); break;
            case 'f': eat(); KESTRO_JSON_TRY(parse_ident("alse")); break;
            case '-': eat(); KESTRO_JSON_TRY(ignore_integer()); break;
            case '"': eat(); KESTRO_JSON_TRY(ignore_str()); break;
            case '[':
            case '{':
                // Opening a nested container saves the one around it, so memory grows by a byte
                // per level rather than a call frame.
                if (enclosing) stack += static_cast<char>(enclosing);
                enclosing = 0;
                eat();
                frame = peek;
                break;
            default:
                if (is_digit(peek)) {
                    KESTRO_JSON_TRY(ignore_integer());
                    break;
                }
                return peek_error(text::kExpectedValue);
        }
        bool accept_comma;
        if (frame) {
            // Right after an opening bracket a close is allowed but a comma is not.
            accept_comma = false;
        } else if (enclosing) {
            accept_comma = true;
            frame = enclosing;
            enclosing = 0;
        } else if (!stack.empty()) {
            accept_comma = true;
            frame = stack.back();
            stack.pop_back();
        } else {
            return Status::success();
        }
        for (;;) {
            int c = peek_ws();
            if (c == ',' && accept_comma) {
                eat();
                // A close is no longer accepted after a comma: in [1,] the next round meets ']'
                // where a value must start and fails.
                break;
            }
            if ((c == ']' && frame == '[') || (c == '}' && frame == '{')) {
                eat();
                if (stack.empty()) return Status::success();
                frame = stack.back();
                stack.pop_back();
                // The container just closed was itself a value of the outer one, so a comma or
                // another close may follow.
                accept_comma = true;
                continue;
            }
            if (c == -1) return peek_error(frame == '[' ? text::kEofList : text::kEofObject);
            if (accept_comma) {
                return peek_error(frame == '[' ? text::kExpectedListCommaOrEnd
                                               : text::kExpectedObjectCommaOrEnd);
            }
            break;
        }
        // In an object, the key and colon are consumed here, so the top of the loop starts at a
        // value in both kinds of container.
        if (frame == '{') {
            int c = peek_ws();
            if (c == '"') {
                eat();
            } else if (c == -1) {
                return peek_error(text::kEofObject);
            } else {
                return peek_error(text::kKeyMustBeString);
            }
            KESTRO_JSON_TRY(ignore_str());
            c = peek_ws();
            if (c == ':') {
                eat();
            } else if (c == -1) {
                return peek_error(text::kEofObject);
            } else {
                return peek_error(text::kExpectedColon);
            }
        }
        enclosing = frame;
    }
}

// Whitespace must already be skipped, since this looks at the very next byte. Scalars are read in
// full, and a malformed one reports its own error instead of the type mismatch.
Status Reader::peek_invalid_type(std::string_view expected) {
    int c = peek();
    Status st;
    switch (c) {
        case 'n':
            eat();
            KESTRO_JSON_TRY(parse_ident("ull"));
            st = invalid_type(found::kNull, expected);
            break;
        case 't':
            eat();
            KESTRO_JSON_TRY(parse_ident("rue"));
            st = invalid_type(found::boolean(true), expected);
            break;
        case 'f':
            eat();
            KESTRO_JSON_TRY(parse_ident("alse"));
            st = invalid_type(found::boolean(false), expected);
            break;
        case '"': {
            eat();
            std::string_view s;
            KESTRO_JSON_TRY(parse_str(s));
            st = invalid_type(found::string(s), expected);
            break;
        }
        // Containers are named by their opening bracket alone and not consumed, so the position
        // stays in front of it.
        case '[': st = invalid_type(found::kSequence, expected); break;
        case '{': st = invalid_type(found::kMap, expected); break;
        default: {
            if (c != '-' && !is_digit(c)) return peek_error(text::kExpectedValue);
            bool positive = c != '-';
            if (!positive) eat();
            Number n;
            KESTRO_JSON_TRY(parse_integer(positive, n));
            st = invalid_type(n.describe(), expected);
        }
    }
    // Applies where reading stopped, after a scalar or before a bracket, unless the error already
    // has a position.
    fix(st);
    return st;
}

// For a caller that has taken all the elements it wants; a comma here is an error in either case,
// and the byte after it selects the message.
Status Reader::end_seq() {
    int c = peek_ws();
    if (c == ']') {
        eat();
        return Status::success();
    }
    if (c == ',') {
        eat();
        // The argument is evaluated first, so whitespace after the comma is skipped before the
        // position is taken.
        return peek_error(peek_ws() == ']' ? text::kTrailingComma : text::kTrailingCharacters);
    }
    return peek_error(c == -1 ? text::kEofList : text::kTrailingCharacters);
}

Status Reader::end_map() {
    int c = peek_ws();
    if (c == '}') {
        eat();
        return Status::success();
    }
    // Unlike end_seq, the comma is not eaten and what follows is not examined, so the error points
    // at the comma itself.
    if (c == ',') return peek_error(text::kTrailingComma);
    return peek_error(c == -1 ? text::kEofObject : text::kTrailingCharacters);
}

Status Reader::end() {
    if (peek_ws() == -1) return Status::success();
    return peek_error(text::kTrailingCharacters);
}

}  // namespace protocol::json
