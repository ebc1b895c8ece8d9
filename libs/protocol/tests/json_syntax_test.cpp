// The reader's syntax texts and positions, and the writer's escaping.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/json/json.hpp"
#include "test_support.hpp"

namespace protocol::json {
namespace {

using testing::Path;

// One table row: the bytes to parse and the whole outcome folded into one string. Success and
// failure share a field, so a single comparison covers the value, the error text and its position.
struct SyntaxCase {
    std::string input;
    std::string expected;  // "ok <json>" or "error: <text>"
};

class SyntaxTest : public ::testing::TestWithParam<SyntaxCase> {};

// A successful parse is written back out by to_json, so the "ok" rows pin the writer's form too:
// -0 comes back as -0.0 and 1e3 as 1000.0.
TEST_P(SyntaxTest, ValueTreeFromBytes) {
    const auto& c = GetParam();
    auto r = parse_tree(c.input);
    // The error is asked for only when no value is present.
    std::string got = r ? "ok " + to_json(*r) : "error: " + r.error().text();
    EXPECT_EQ(got, c.expected) << "input: " << c.input;
}

// nested(2) gives "[[]]". The parentheses pick the count-and-character constructor; depth must not
// be negative, since it becomes an unsigned length.
std::string nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

INSTANTIATE_TEST_SUITE_P(
    Texts, SyntaxTest,
    ::testing::Values(
        SyntaxCase{"", "error: EOF while parsing a value at line 1 column 0"},
        SyntaxCase{"   \n ", "error: EOF while parsing a value at line 2 column 1"},
        SyntaxCase{"[1,]", "error: trailing comma at line 1 column 4"},
        SyntaxCase{"{\"a\":1,}", "error: trailing comma at line 1 column 8"},
        SyntaxCase{"[1 2]", "error: expected `,` or `]` at line 1 column 4"},
        SyntaxCase{"{\"a\":1 \"b\":2}", "error: expected `,` or `}` at line 1 column 8"},
        SyntaxCase{"{\"a\" 1}", "error: expected `:` at line 1 column 6"},
        SyntaxCase{"{1:2}", "error: key must be a string at line 1 column 2"},
        SyntaxCase{"tru", "error: EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"trve", "error: expected ident at line 1 column 3"},
        SyntaxCase{"nul", "error: EOF while parsing a value at line 1 column 3"},
        SyntaxCase{"x", "error: expected value at line 1 column 1"},
        SyntaxCase{"\"\\q\"", "error: invalid escape at line 1 column 3"},
        SyntaxCase{"\"\\u12G4\"", "error: invalid escape at line 1 column 6"},
        SyntaxCase{"\"\\u12", "error: EOF while parsing a string at line 1 column 5"},
        SyntaxCase{"01", "error: invalid number at line 1 column 2"},
        SyntaxCase{"-", "error: EOF while parsing a value at line 1 column 1"},
        SyntaxCase{"-a", "error: invalid number at line 1 column 2"},
        SyntaxCase{"1.", "error: EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1.a", "error: invalid number at line 1 column 3"},
        SyntaxCase{"1e", "error: EOF while parsing a value at line 1 column 2"},
        SyntaxCase{"1e+x", "error: invalid number at line 1 column 4"},
        SyntaxCase{"1e400", "error: number out of range at line 1 column 5"},
        SyntaxCase{"1e-400", "ok 0.0"},
        SyntaxCase{"\"\\uDC00\"", "error: lone leading surrogate in hex escape at line 1 column 7"},
        SyntaxCase{"\"\\uD800\"", "error: unexpected end of hex escape at line 1 column 8"},
        SyntaxCase{"\"\\uD800\\n\"", "error: unexpected end of hex escape at line 1 column 9"},
        SyntaxCase{"\"\\uD800\\u0041\"",
                   "error: lone leading surrogate in hex escape at line 1 column 13"},
        SyntaxCase{"\"\\uD83D\\uDE00\"", "ok \"\xF0\x9F\x98\x80\""},
        SyntaxCase{"\"a\tb\"",
                   "error: control character (\\u0000-\\u001F) found while parsing a string at "
                   "line 1 column 3"},
        SyntaxCase{"\"a\\tb\"", "ok \"a\\tb\""},
        SyntaxCase{"\"\xff\"", "error: invalid unicode code point at line 1 column 3"},
        SyntaxCase{"\"abc", "error: EOF while parsing a string at line 1 column 4"},
        SyntaxCase{"[", "error: EOF while parsing a list at line 1 column 1"},
        SyntaxCase{"{", "error: EOF while parsing an object at line 1 column 1"},
        SyntaxCase{"{\"a\"", "error: EOF while parsing an object at line 1 column 4"},
        SyntaxCase{"{\"a\":", "error: EOF while parsing a value at line 1 column 5"},
        SyntaxCase{"[1] x", "error: trailing characters at line 1 column 5"},
        SyntaxCase{"[1]\n\n", "ok [1]"},
        SyntaxCase{"[1]\n[2]", "error: trailing characters at line 2 column 1"},
        SyntaxCase{"[\n1,\n]", "error: trailing comma at line 3 column 1"},
        SyntaxCase{"-0", "ok -0.0"},
        SyntaxCase{"-9223372036854775808", "ok -9223372036854775808"},
        SyntaxCase{"18446744073709551616", "ok 1.8446744073709552e19"},
        SyntaxCase{"0.1", "ok 0.1"},
        SyntaxCase{"1e3", "ok 1000.0"},
        SyntaxCase{"{\"b\":1,\"a\":2,\"b\":3}", "ok {\"a\":2,\"b\":3}"},
        SyntaxCase{nested(127), "ok " + nested(127)},
        SyntaxCase{nested(128), "error: recursion limit exceeded at line 1 column 128"},
        SyntaxCase{"[" + std::string(200, '{'), "error: key must be a string at line 1 column 3"}));

// Numbers of up to nineteen digits are taken a word at a time when enough input follows
// them; the outcome, error texts and positions included, must not depend on that.
TEST(ReaderTest, NumbersReadTheSameWithInputAfterThem) {
    // Leading zeros, unfinished numbers and the 64-bit edges: the largest unsigned value and the
    // lowest signed one, each followed by its neighbour just out of range.
    std::vector<std::string> numbers = {"0",
                                        "00",
                                        "01",
                                        "-0",
                                        "-01",
                                        "0.5",
                                        "-",
                                        "1.",
                                        "1e",
                                        "18446744073709551615",
                                        "18446744073709551616",
                                        "-9223372036854775808",
                                        "-9223372036854775809"};
    // Twenty-three digits starting with 9. The first nineteen still fit an unsigned 64-bit integer
    // but not a negative signed one, and the first twenty fit neither.
    const std::string digits = "98765432109876543210987";
    // Lengths 1 to 23 run across the nineteen-digit boundary from both sides.
    for (std::size_t len = 1; len <= digits.size(); ++len) {
        const std::string d = digits.substr(0, len);
        // The suffixes end the digits, continue them as a fraction or exponent, break them, or add
        // one more digit.
        for (const char* suffix : {"", ".25", "e3", "E-2", "x", "-", "0"}) {
            numbers.push_back(d + suffix);
            numbers.push_back("-" + d + suffix);
        }
    }
    for (const std::string& n : numbers) {
        // Alone, the reader meets the end right after the number; padded, 24 bytes follow.
        const std::string alone = "[" + n + "]";
        // The padding is white space after the closing bracket, which a document may carry, so it
        // adds no error of its own.
        const std::string padded = "[" + n + "]" + std::string(24, ' ');
        for (Path path : {Path::Bytes, Path::Text}) {
            // The two runs are compared with each other, so none of the generated numbers needs a
            // hand-written expectation.
            EXPECT_EQ(testing::decode<Value>(padded, path), testing::decode<Value>(alone, path))
                << n;
            // The same numbers as unsigned elements: 98 fits, while -98 or 98.25 does not, so the
            // refusals must match as well.
            EXPECT_EQ(testing::decode<std::vector<std::uint64_t>>(padded, path),
                      testing::decode<std::vector<std::uint64_t>>(alone, path))
                << n;
        }
    }
    // The loop would also pass if both runs were wrong in the same way; this pins one
    // nineteen-digit value exactly.
    EXPECT_EQ(
        testing::decode<std::uint64_t>("1234567890123456789" + std::string(24, ' '), Path::Bytes),
        "ok 1234567890123456789");
}

// Building a tree counts depth and skipping does not, so the same input fails the first way and
// passes the second.
TEST(ReaderTest, SkippedValuesHaveNoDepthLimit) {
    // Unknown keys are stepped over however deep their values nest.
    std::string deep = "{\"unknown\":" + nested(5000) + ",\"x\":1}";
    auto r = from_bytes<Value>(deep);
    EXPECT_FALSE(r.has_value());  // read into a tree it counts
    Reader rd(deep, true);
    // Looking at the brace does not consume it, so ignore_value below still steps over the whole
    // object.
    ASSERT_EQ(rd.peek_ws(), '{');
    EXPECT_TRUE(rd.ignore_value().ok());
    // Shows that the skip went to the end of the object and did not stop early inside it.
    EXPECT_TRUE(rd.end().ok());
}

// A skipped 1e400 succeeds where reading it is out of range. Other rows differ from reading in
// text or column: the raw tab is reported at column 2 here and at column 3 there.
TEST(ReaderTest, SkippingReportsItsOwnTexts) {
    // An empty text stands for a skip that succeeds.
    struct Case {
        std::string input;
        std::string text;
    };
    // Skipping does not look for trailing commas, as reading does.
    for (const auto& c : std::vector<Case>{
             {"[1,]", "expected value at line 1 column 4"},
             {"{\"a\":1,}", "key must be a string at line 1 column 8"},
             {"1e400", ""},
             {"\"a\tb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 2"},
             {"[1 2]", "expected `,` or `]` at line 1 column 4"},
             {"1.", "invalid number at line 1 column 2"},
         }) {
        Reader rd(c.input, true);
        // Only the value is skipped and end() is not called, so the texts come from skipping
        // alone.
        Status st = rd.ignore_value();
        EXPECT_EQ(st.failed() ? st.error().text() : "", c.text) << c.input;
    }
}

// Quotes, backslashes and bytes below 0x20 are escaped, with the short form where JSON has one and
// four lower-case hex digits otherwise. The slash, 0x7f and UTF-8 bytes pass through as they are.
TEST(WriterTest, MinimalEscaping) {
    std::string out;
    // A C++ hex escape takes in every hex digit after it, so do not put a letter a to f or a digit
    // right behind one when extending this literal.
    Writer(out).string("a/b\n\x01\x7f\xc3\xa9\"\\\t\b\f\r\x1f");
    EXPECT_EQ(out, "\"a/b\\n\\u0001\x7f\xc3\xa9\\\"\\\\\\t\\b\\f\\r\\u001f\"");
}

TEST(TextTest, FloatsAndStringsAsErrorTextsNameThem) {
    // A whole number keeps ".0", so it still reads as floating point.
    EXPECT_EQ(format_double(1.0), "1.0");
    EXPECT_EQ(format_double(1e300), "1e300");
    EXPECT_EQ(format_double(1.5e-7), "1.5e-7");
    EXPECT_EQ(format_double(0.001234), "0.001234");
    EXPECT_EQ(format_double(123456.75), "123456.75");
    EXPECT_EQ(format_double(-0.0), "-0.0");
    // The switch to exponent form lies between 1e15, written in full below, and 1e16.
    EXPECT_EQ(format_double(1e16), "1e16");
    EXPECT_EQ(format_double(1234e13), "1.234e16");
    EXPECT_EQ(format_double(1e15), "1000000000000000.0");
    EXPECT_EQ(debug_quote("a\"b\\c\n\x01\xc2\xa0\xc3\xa9'"), "\"a\\\"b\\\\c\\n\\u{1}\\u{a0}\xc3\xa9'\"");
}

}  // namespace
}  // namespace protocol::json
