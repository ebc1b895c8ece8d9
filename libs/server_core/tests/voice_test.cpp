/*
 * Checks that `parse_room_name` accepts exactly one spelling for a pair of ids, a guild and a
 * channel, and returns them in that order. Anything else must give `nullopt`, including ids that
 * do not fit in 64 bits.
 */
#include "server_core/voice.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace {

using protocol::Snowflake;

struct RoomCase {
    std::string_view name;
    std::uint64_t guild;
    std::uint64_t channel;
};

TEST(RoomName, ParsesCanonicalIds) {
    const RoomCase cases[] = {
        {"v_1_2", 1, 2},
        {"v_0_0", 0, 0},
        {"v_18446744073709551615_7", UINT64_MAX, 7},
        {"v_7_18446744073709551615", 7, UINT64_MAX},
        {"v_1234567890123_9876543210", 1234567890123, 9876543210},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto ids = server_core::parse_room_name(c.name);
        // ASSERT, because the lines below dereference the optional.
        ASSERT_TRUE(ids.has_value());
        EXPECT_EQ(ids->first, Snowflake(c.guild));
        EXPECT_EQ(ids->second, Snowflake(c.channel));
    }
}

// A single 0 is a valid id, but 01 and 00 are refused, so no two names stand for the same pair.
TEST(RoomName, RefusesAnythingElse) {
    const std::string_view cases[] = {
        "",
        "v",
        "v_",
        "v_1",
        "v__2",
        "v_1_",
        "v___",
        "V_1_2",
        "x_1_2",
        "v-1_2",
        " v_1_2",
        "v_18446744073709551616_7",  // one past the largest id
        "v_7_18446744073709551616",
        "v_99999999999999999999_1",
        "v_01_2",
        "v_1_02",
        "v_00_1",
        "v_1_2_3",
        "v_1_2x",
        "v_1_2 ",
        "v_1 _2",
        "v_+1_2",
        "v_-1_2",
        "v_1_+2",
        "v_\xef\xbc\x91_2",  // full-width digit one
        "v_1_\xd9\xa2",      // Arabic-Indic digit two
    };
    for (auto name : cases) {
        SCOPED_TRACE(std::string(name));
        EXPECT_EQ(server_core::parse_room_name(name), std::nullopt);
    }
}

TEST(RoomName, StopsAtEmbeddedNul) {
    // The text is judged by its length, not by a terminator.
    using namespace std::string_view_literals;
    // The `sv` suffix keeps the NUL, giving six characters. A plain literal would end at the NUL
    // and read as the valid `v_1_2`.
    EXPECT_EQ(server_core::parse_room_name("v_1_2\0"sv), std::nullopt);
    EXPECT_EQ(server_core::parse_room_name("v_1\0_2"sv), std::nullopt);
}

}  // namespace
