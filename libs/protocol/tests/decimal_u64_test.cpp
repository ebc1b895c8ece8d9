// Decimal texts up to nineteen digits are read several digits at a time; every
// length, every value width and a bad byte at every position must read as the
// plain digit-by-digit rule says.
#include <gtest/gtest.h>

#include <random>
#include <string>

#include "protocol/json/u64_string.hpp"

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

}  // namespace
}  // namespace protocol::json
