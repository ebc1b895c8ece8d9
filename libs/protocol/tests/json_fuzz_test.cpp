// Seeded mutations of a small corpus through every decode path: bad input may
// fail, but never crash, hang or leave the paths disagreeing about success.
#include <gtest/gtest.h>

#include <chrono>
#include <random>

#include "protocol/permissions.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"
#include "test_support.hpp"

namespace protocol {
namespace {

struct Probe {
    std::string text;
    std::optional<Snowflake> id;
    std::vector<Permissions> perms;
    std::optional<Timestamp> at;
    std::map<Snowflake, double> volumes;
    json::Value extra;
};

}  // namespace
}  // namespace protocol

template <>
struct protocol::json::Record<protocol::Probe> {
    static constexpr std::string_view name = "Probe";
    static constexpr auto fields = std::tuple{
        field("text", &Probe::text),
        field("id", &Probe::id, In::Optional),
        field("perms", &Probe::perms, In::Defaulted),
        field("at", &Probe::at, In::Optional),
        field("volumes", &Probe::volumes, In::Defaulted),
        field("extra", &Probe::extra, In::Defaulted),
    };
};

namespace protocol {
namespace {

const std::vector<std::string> kCorpus = {
    R"({"text":"h\u00e9llo \"x\" \n","id":"12","perms":["3","0"],"at":17,"volumes":{"5":0.5},"extra":[1,-2,3.5e3,{"a":[true,false,null]}]})",
    R"(["t",null,[],null,{},{"deep":[[[[[]]]]]}])",
    R"({"skip":{"a":[1,2,{"b":"\ud83d\ude00"}]},"text":""})",
    R"([1e308, -0, 0.000001, 18446744073709551616, "\u0000"])",
};

std::string mutate(std::string s, std::mt19937_64& rng) {
    static const std::string kBytes = "{}[]\",:\\0123456789.eE+-truefalsn \t\n\x01\xff\xc3";
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < edits && !s.empty(); ++i) {
        std::size_t pos = rng() % s.size();
        switch (rng() % 4) {
            case 0: s[pos] = kBytes[rng() % kBytes.size()]; break;
            case 1: s.insert(pos, 1, kBytes[rng() % kBytes.size()]); break;
            case 2: s.erase(pos, 1 + rng() % 3); break;
            default: s = s.substr(0, pos); break;
        }
    }
    return s;
}

TEST(JsonFuzzTest, MutatedInputNeverBreaksTheReader) {
    std::mt19937_64 rng(20261215);
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    int runs = 0;
    for (; runs < 40000 && std::chrono::steady_clock::now() < deadline; ++runs) {
        std::string input = mutate(kCorpus[static_cast<std::size_t>(runs) % kCorpus.size()], rng);
        auto bytes = json::from_bytes<Probe>(input);
        auto tree = json::parse_tree(input);
        auto buffered = json::parse_buffered(input);
        EXPECT_EQ(tree.has_value(), buffered.has_value()) << input;
        if (tree) {
            // Whatever reads from bytes reads from the buffered form too, and
            // the tree written again parses. (Skipped strings are not checked
            // for surrogates, so bytes may succeed where the tree fails.)
            if (bytes) {
                EXPECT_TRUE(json::from_buffered<Probe>(*buffered).has_value()) << input;
            }
            (void)json::from_tree<Probe>(*tree);
            EXPECT_TRUE(json::parse_tree(json::to_json(*tree)).has_value()) << input;
        } else {
            EXPECT_TRUE(tree.error().has_position()) << input;
        }
        if (bytes) {
            EXPECT_TRUE(json::from_bytes<Probe>(json::to_json(*bytes)).has_value()) << input;
        }
    }
    EXPECT_GT(runs, 1000);
}

}  // namespace
}  // namespace protocol
