// Decode errors of the JSON layer and the texts shared by every decoder.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

namespace protocol::json {

class Error {
public:
    explicit Error(std::string message) : message_(std::move(message)) {}

    // The message without a position.
    const std::string& message() const { return message_; }
    bool has_position() const { return line_ != 0; }
    std::size_t line() const { return line_; }
    std::size_t column() const { return column_; }
    void set_position(std::size_t line, std::size_t column) {
        line_ = line;
        column_ = column;
    }
    // The full text: the message, followed by " at line {} column {}" when positioned.
    std::string text() const;

    friend bool operator==(const Error&, const Error&) = default;

private:
    std::string message_;
    std::size_t line_ = 0;  // 0: no position
    std::size_t column_ = 0;
};

// Internal result of a decode step: success, or the error that ends the decode. Every step of
// the reader returns one, so it stays one pointer wide (null on success) and a success costs
// no allocation.
class Status {
public:
    // Success.
    Status() = default;
    static Status success() { return Status(); }
    explicit Status(std::unique_ptr<Error> error) : error_(std::move(error)) {}

    bool ok() const { return error_ == nullptr; }
    bool failed() const { return error_ != nullptr; }
    // Only when failed.
    Error& error() { return *error_; }
    const Error& error() const { return *error_; }

private:
    std::unique_ptr<Error> error_;
};

#define KESTRO_JSON_TRY(expr)                             \
    do {                                                  \
        if (auto _st = (expr); _st.failed()) [[unlikely]] \
            return _st;                                   \
    } while (0)

[[nodiscard]] Status fail(std::string message);

// Syntax texts.
namespace text {
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kInvalidUnicode = "invalid unicode code point";
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace text

// How a found value is named in "invalid type" and "invalid value" texts.
namespace found {
inline constexpr std::string_view kNull = "null";
inline constexpr std::string_view kSequence = "sequence";
inline constexpr std::string_view kMap = "map";
std::string boolean(bool value);
std::string integer(std::uint64_t value);
std::string integer(std::int64_t value);
std::string floating(double value);
std::string string(std::string_view value);
}  // namespace found

[[nodiscard]] Status invalid_type(std::string_view found, std::string_view expected);
[[nodiscard]] Status invalid_value(std::string_view found, std::string_view expected);
[[nodiscard]] Status invalid_length(std::size_t length, std::string_view expected);
[[nodiscard]] Status missing_field(std::string_view key);
[[nodiscard]] Status duplicate_field(std::string_view key);
// `names` is the declaration-ordered list of variant names.
[[nodiscard]] Status unknown_variant(std::string_view name, const std::string_view* names,
                                     std::size_t count);

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string one_of(const std::string_view* names, std::size_t count);

// Shortest round-trip form of a double, as JSON writers of our peers print it:
// "1.0", "0.001", "1e300", "1.5e-7".
std::string format_double(double value);
std::string format_float(float value);

// The quoted, escaped form used when a string is named in an error text.
std::string debug_quote(std::string_view value);

}  // namespace protocol::json
