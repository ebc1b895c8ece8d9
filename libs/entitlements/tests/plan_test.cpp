/*
 * Checks that limit names survive a round trip through the parser and that near misses are refused
 * with their text intact.
 */
#include <gtest/gtest.h>

#include "entitlements/limit.hpp"
#include "entitlements/plan.hpp"

namespace entitlements {
namespace {

TEST(LimitKeyTest, EveryNameParsesBackToItsVariant) {
    for (std::size_t i = 0; i < kLimitKeyNames.size(); ++i) {
        auto key = parse_limit_key(kLimitKeyNames[i]);
        ASSERT_TRUE(key.has_value()) << kLimitKeyNames[i];
        EXPECT_EQ(static_cast<std::size_t>(*key), i);
        EXPECT_EQ(to_string(*key), kLimitKeyNames[i]);
    }
    // The loop compares the table with itself and would pass with two names swapped; these lines
    // tie a name to its enumerator.
    EXPECT_EQ(parse_limit_key("max_bots"), LimitKey::MaxBots);
    EXPECT_EQ(debug_name(LimitKey::MaxBots), "MaxBots");
}

TEST(LimitKeyTest, NearMissesHandTheTextBack) {
    // Wrong case, stray spaces on either side, the empty text and the CamelCase name must all
    // fail.
    for (std::string_view text : {"MAX_BOTS", "max_bots ", "", "MaxBots", " max_bots"}) {
        auto key = parse_limit_key(text);
        ASSERT_FALSE(key.has_value()) << text;
        EXPECT_EQ(key.error(), text);
    }
}

}  // namespace
}  // namespace entitlements
