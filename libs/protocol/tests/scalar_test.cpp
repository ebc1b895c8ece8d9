// Ids, timestamps and permission sets: text forms and JSON forms.
#include <gtest/gtest.h>

#include <map>

#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"
#include "test_support.hpp"

namespace protocol {
namespace {

using testing::Path;

// A set value means the parse must succeed, and error is then ignored; its default lets such rows
// leave it out.
struct ParseCase {
    std::string text;
    std::optional<std::uint64_t> value;
    ParseIntError error = ParseIntError::Empty;
};

// Overflow and a bad digit compete by position. Twenty nines already exceed 18446744073709551615
// before the `a` is reached, giving PosOverflow, whereas in `1a` the letter comes second and wins
// over the 21 nines after it. A lone sign is a bad digit rather than empty, and the Arabic-Indic
// digit one, given as two bytes, is refused like a letter.
TEST(SnowflakeTest, ParseDecidesTheFirstProblemFromTheLeft) {
    const std::vector<ParseCase> cases = {
        {"0", 0},
        {"+007", 7},
        {"18446744073709551615", 18446744073709551615ULL},
        {"1234567890123456", 1234567890123456ULL},
        {"", std::nullopt, ParseIntError::Empty},
        {"+", std::nullopt, ParseIntError::InvalidDigit},
        {"-", std::nullopt, ParseIntError::InvalidDigit},
        {"++1", std::nullopt, ParseIntError::InvalidDigit},
        {"-1", std::nullopt, ParseIntError::InvalidDigit},
        {" 1", std::nullopt, ParseIntError::InvalidDigit},
        {"1 ", std::nullopt, ParseIntError::InvalidDigit},
        {"1.0", std::nullopt, ParseIntError::InvalidDigit},
        {"0x10", std::nullopt, ParseIntError::InvalidDigit},
        {"1_000", std::nullopt, ParseIntError::InvalidDigit},
        {"\xd9\xa1", std::nullopt, ParseIntError::InvalidDigit},
        {"18446744073709551616", std::nullopt, ParseIntError::PosOverflow},
        {std::string(20, '9') + "a", std::nullopt, ParseIntError::PosOverflow},
        {"1a" + std::string(21, '9'), std::nullopt, ParseIntError::InvalidDigit},
    };
    for (const auto& c : cases) {
        auto r = Snowflake::parse(c.text);
        if (c.value) {
            // ASSERT leaves the test at once, which matters because dereferencing a result that
            // holds an error is undefined.
            ASSERT_TRUE(r.has_value()) << c.text;
            EXPECT_EQ(r->value(), *c.value) << c.text;
        } else {
            ASSERT_FALSE(r.has_value()) << c.text;
            EXPECT_EQ(r.error(), c.error) << c.text;
        }
    }
}

TEST(SnowflakeTest, TextForms) {
    EXPECT_EQ(to_string(Snowflake(0)), "0");
    // A plus sign and leading zeros are accepted on input but not kept, so one id has one text
    // form.
    EXPECT_EQ(to_string(*Snowflake::parse("+007")), "7");
    EXPECT_EQ(debug_string(Snowflake(42)), "Snowflake(42)");
    EXPECT_EQ(fmt::format("/v1/guilds/{}", Snowflake(9)), "/v1/guilds/9");
}

struct JsonCase {
    std::string input;
    Path path;
    std::string expected;
};

// Ids and permission sets share this text, as both travel as decimal strings; timestamps are plain
// numbers and expect a u64.
const std::string kExpect = "expected an unsigned 64-bit integer as a decimal string";

TEST(SnowflakeTest, JsonForm) {
    const std::vector<JsonCase> cases = {
        {"\"42\"", Path::Bytes, "ok \"42\""},
        {"\"+42\"", Path::Tree, "ok \"42\""},
        {"\"0042\"", Path::Buffered, "ok \"42\""},
        {"\"\\u0034\\u0032\"", Path::Text, "ok \"42\""},
        {"42", Path::Bytes, "error: invalid type: integer `42`, " + kExpect + " at line 1 column 2"},
        {"42", Path::Tree, "error: invalid type: integer `42`, " + kExpect},
        {"null", Path::Bytes, "error: invalid type: null, " + kExpect + " at line 1 column 4"},
        {"\"\"", Path::Bytes, "error: invalid value: string \"\", " + kExpect + " at line 1 column 2"},
        {"\"-1\"", Path::Buffered, "error: invalid value: string \"-1\", " + kExpect},
        {"\" 1\"", Path::Bytes, "error: invalid value: string \" 1\", " + kExpect + " at line 1 column 4"},
        {"\"1.0\"", Path::Tree, "error: invalid value: string \"1.0\", " + kExpect},
        {"\"0x10\"", Path::Text, "error: invalid value: string \"0x10\", " + kExpect + " at line 1 column 6"},
        {"[\"1\"]", Path::Bytes, "error: invalid type: sequence, " + kExpect + " at line 1 column 0"},
        {"true", Path::Tree, "error: invalid type: boolean `true`, " + kExpect},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::decode<Snowflake>(c.input, c.path), c.expected)
            << testing::path_name(c.path) << ": " << c.input;
    }
}

TEST(SnowflakeTest, OptionalsListsAndKeys) {
    using Opt = std::optional<Snowflake>;
    using List = std::vector<Snowflake>;
    using Map = std::map<Snowflake, std::uint32_t>;
    // Only null means absent for an optional id; an empty string is still a bad id.
    EXPECT_EQ(testing::decode<Opt>("null", Path::Bytes), "ok null");
    EXPECT_EQ(testing::decode<Opt>("\"\"", Path::Bytes),
              "error: invalid value: string \"\", " + kExpect + " at line 1 column 2");
    EXPECT_EQ(testing::decode<List>("[]", Path::Bytes), "ok []");
    EXPECT_EQ(testing::decode<List>("null", Path::Bytes),
              "error: invalid type: null, expected a sequence at line 1 column 4");
    EXPECT_EQ(testing::decode<List>("[null]", Path::Tree), "error: invalid type: null, " + kExpect);
    // Keys come out in numeric order: 9 before 10.
    EXPECT_EQ(testing::decode<Map>(R"({"10":1,"9":2})", Path::Bytes), R"(ok {"9":2,"10":1})");
    // Keys obey the same rules as id values; the error sits at the key's closing quote, column 4.
    EXPECT_EQ(testing::decode<Map>(R"({"x":1})", Path::Bytes),
              "error: invalid value: string \"x\", " + kExpect + " at line 1 column 4");
}

TEST(TimestampTest, JsonForm) {
    // A whole number written as 1.0 or 1e3 is still floating point and refused by type, while -1
    // is an integer and fails by value. 18446744073709551616 is one past the u64 limit; it becomes
    // floating point on parsing, so it too fails by type.
    const std::vector<JsonCase> cases = {
        {"0", Path::Bytes, "ok 0"},
        {"18446744073709551615", Path::Bytes, "ok 18446744073709551615"},
        {"1.0", Path::Bytes, "error: invalid type: floating point `1.0`, expected u64 at line 1 column 3"},
        {"1e3", Path::Tree, "error: invalid type: floating point `1000.0`, expected u64"},
        {"\"5\"", Path::Bytes, "error: invalid type: string \"5\", expected u64 at line 1 column 3"},
        {"-1", Path::Bytes, "error: invalid value: integer `-1`, expected u64 at line 1 column 2"},
        {"18446744073709551616", Path::Buffered,
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(testing::decode<Timestamp>(c.input, c.path), c.expected)
            << testing::path_name(c.path) << ": " << c.input;
    }
    EXPECT_EQ(testing::decode<std::optional<Timestamp>>("null", Path::Bytes), "ok null");
    EXPECT_EQ(debug_string(Timestamp{5}), "Timestamp(5)");
}

TEST(PermissionsTest, TextForms) {
    struct Case {
        std::uint64_t bits;
        std::string text;
    };
    // Named bits come first, joined by bars, and what has no name follows as one hex number: 1 |
    // (1 << 30) gives VIEW_CHANNEL and then 0x40000000.
    const std::vector<Case> cases = {
        {0, ""},
        {0b11, "VIEW_CHANNEL | SEND_MESSAGES"},
        {1 | (1ULL << 30), "VIEW_CHANNEL | 0x40000000"},
        {1ULL << 40, "0x10000000000"},
        {1ULL << 24, "ADMINISTRATOR"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_string(Permissions(c.bits)), c.text) << c.bits;

    std::string all_names;
    for (auto name : kPermissionNames) all_names += (all_names.empty() ? "" : " | ") + std::string(name);
    // The names cover the 25 lowest bits, so taking 0x1ffffff from a full 64-bit value leaves
    // 0xfffffffffe000000.
    EXPECT_EQ(to_string(Permissions(~0ULL)), all_names + " | 0xfffffffffe000000");
    EXPECT_EQ(to_string(Permissions::all()), all_names);
    EXPECT_EQ(debug_string(Permissions()), "Permissions(0x0)");
    EXPECT_EQ(debug_string(Permissions::SPEAK), "Permissions(SPEAK)");
}

TEST(PermissionsTest, SetOperationsKeepUnnamedBits) {
    Permissions p = Permissions::VIEW_CHANNEL | Permissions(1ULL << 40);
    EXPECT_TRUE(p.contains(Permissions::VIEW_CHANNEL));
    // contains wants every bit of its argument, intersects just one, so the same pair gives
    // opposite answers.
    EXPECT_FALSE(p.contains(Permissions::VIEW_CHANNEL | Permissions::SPEAK));
    EXPECT_TRUE(p.intersects(Permissions::VIEW_CHANNEL | Permissions::SPEAK));
    // Bit 40 has no name and must survive the subtraction, otherwise a permission without a name
    // here would be lost.
    EXPECT_EQ((p - Permissions::VIEW_CHANNEL).value(), 1ULL << 40);
    EXPECT_EQ(Permissions::all().value(), 33554431u);
}

TEST(PermissionsTest, JsonForm) {
    EXPECT_EQ(testing::decode<Permissions>("\"3\"", Path::Bytes), "ok \"3\"");
    // All 64 bits survive the round trip, the unnamed ones too; a string avoids the rounding that
    // large JSON numbers suffer in readers that use doubles.
    EXPECT_EQ(testing::decode<Permissions>("\"18446744073709551615\"", Path::Bytes),
              "ok \"18446744073709551615\"");
    EXPECT_EQ(json::to_json(Permissions::all()), "\"33554431\"");
    EXPECT_EQ(json::to_json(Permissions()), "\"0\"");
    EXPECT_EQ(testing::decode<Permissions>("3", Path::Bytes),
              "error: invalid type: integer `3`, " + kExpect + " at line 1 column 1");
}

}  // namespace
}  // namespace protocol
