// Decimal texts up to nineteen digits are read several digits at a time; every
// length, every value width and a bad byte at every position must read as the
// plain digit-by-digit rule says.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "protocol/json/u64_string.hpp"
#include "protocol/snowflake.hpp"
#include "test_support.hpp"

namespace protocol::json {
namespace {

TEST(DecimalU64Test, ReadsEveryLengthAndWidth) {
    std::mt19937_64 rng(7);
    for (int digits = 1; digits <= 20; ++digits) {
        for (int round = 0; round < 200; ++round) {
            std::uint64_t v = rng();
            std::string text = std::to_string(v);
            if (static_cast<int>(text.size()) > digits) text.resize(digits);
            std::uint64_t expected = std::stoull(text);
            EXPECT_EQ(parse_decimal_u64(text), expected) << text;
            EXPECT_EQ(parse_decimal_u64("+" + text), expected) << text;
            // Leading zeros up to nineteen characters and beyond.
            std::string padded = std::string(19 - std::min<std::size_t>(19, text.size()), '0') + text;
            EXPECT_EQ(parse_decimal_u64(padded), expected) << padded;
            EXPECT_EQ(parse_decimal_u64("00" + padded), expected) << padded;
        }
    }
    EXPECT_EQ(parse_decimal_u64("9999999999999999999"), 9999999999999999999ULL);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), 18446744073709551615ULL);
    EXPECT_EQ(parse_decimal_u64("18446744073709551616"), std::unexpected(ParseIntError::PosOverflow));
}

TEST(DecimalU64Test, ABadByteAnywhereIsABadDigit) {
    // Neighbours of the digits, bytes whose low nibble is a digit, and bytes
    // that carry when six is added.
    const std::string bad = std::string("/: a\x00\xb0\xb9\xfa\xff", 9);
    for (std::size_t len = 1; len <= 19; ++len) {
        for (std::size_t at = 0; at < len; ++at) {
            for (char c : bad) {
                std::string text(len, '7');
                text[at] = c;
                EXPECT_EQ(parse_decimal_u64(text), std::unexpected(ParseIntError::InvalidDigit))
                    << "len=" << len << " at=" << at << " byte=" << int(static_cast<unsigned char>(c));
            }
        }
    }
}

// Ids in a document take a word-at-a-time path when enough input follows them; whatever
// the text, the outcome must be the one the rule above gives it.
TEST(DecimalU64Test, IdsInADocumentReadAsTheRuleSays) {
    std::vector<std::string> texts = {"",
                                      "+",
                                      "+7",
                                      "-7",
                                      "18446744073709551615",
                                      "18446744073709551616",
                                      "00000000000000000000042"};
    for (std::size_t len = 1; len <= 20; ++len) {
        std::string digits = std::string("98765432109876543210").substr(0, len);
        texts.push_back(digits);
        for (std::size_t at = 0; at < len; ++at) {
            // Neighbours of the digits, bytes with a digit's low nibble.
            for (char c : std::string_view("/: aE\x7f")) {
                std::string bad = digits;
                bad[at] = c;
                texts.push_back(bad);
            }
        }
    }
    for (const std::string& text : texts) {
        std::string quoted = "\"" + text + "\"";
        auto v = parse_decimal_u64(text);
        std::string expected =
            v ? "ok [\"" + std::to_string(*v) + "\"]"
              : "error: invalid value: string " + debug_quote(text) +
                    ", expected an unsigned 64-bit integer as a decimal string at line 1 column " +
                    std::to_string(quoted.size() + 1);
        // Trailing white space leaves room for the word loads after the id.
        std::string input = "[" + quoted + "]" + std::string(32, ' ');
        EXPECT_EQ(testing::decode<std::vector<Snowflake>>(input, testing::Path::Bytes), expected)
            << input;
    }
}

}  // namespace
}  // namespace protocol::json
