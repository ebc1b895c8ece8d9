// Tables of decode cases for REST bodies: one document, one path, the outcome
// as `testing::decode` prints it ("ok <json>" or "error: <text>").
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/json/args.hpp"
#include "test_support.hpp"

namespace protocol::testing {

struct DecodeCase {
    std::string input;
    Path path;
    std::string expected;
};

template <class T>
void expect_decodes(const std::vector<DecodeCase>& cases) {
    for (const auto& c : cases) {
        EXPECT_EQ(decode<T>(c.input, c.path), c.expected) << path_name(c.path) << ": " << c.input;
    }
}

// A body the page sends whole as the argument `request` of `command`: read it
// the way the command does, and write what would be sent.
template <class T>
std::string page_body(std::string_view command, std::string_view request_json,
                      std::string_view key = "request") {
    auto args =
        json::parse_tree("{\"" + std::string(key) + "\":" + std::string(request_json) + "}");
    if (!args) return "parse error: " + args.error().text();
    auto body = json::Args::json(command, *args).required<T>(key);
    if (!body) return "error: " + body.error();
    return json::to_json(*body);
}

}  // namespace protocol::testing
