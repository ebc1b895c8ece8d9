// Bodies the client writes for messages, friend requests and conversations.
#include <gtest/gtest.h>

#include "protocol/json/json.hpp"
#include "protocol/rest/dm.hpp"
#include "protocol/rest/message.hpp"
#include "protocol/rest/relationship.hpp"

namespace protocol::rest {
namespace {

using json::to_json;

// Builds request objects in C++ and compares their JSON exactly, then reads two of the bodies
// back. The cases separate two ways of writing "nothing": a missing nonce becomes null, while an
// empty attachment list or a missing conversation name removes its key.
TEST(CreateMessageRequestTest, AttachmentIdsAreLeftOutOnlyWhenThereAreNone) {
    struct Case {
        CreateMessageRequest request;
        std::string expected;
    };
    // The input is an ordinary literal, so `\x01` is a single control byte; the space after it
    // ends the hex escape. The expected side is raw and shows the escapes as sent.
    const std::vector<Case> cases = {
        {{"hi", "01HZX3", {}}, R"({"content":"hi","nonce":"01HZX3"})"},
        {{"hi", std::nullopt, {}}, R"({"content":"hi","nonce":null})"},
        {{"", "n", {Snowflake(9), Snowflake(18446744073709551615ULL)}},
         R"({"content":"","nonce":"n","attachmentIds":["9","18446744073709551615"]})"},
        // Text goes out escaped, never trimmed.
        {{" \"a\\b\"\n\x01 ", "n", {}}, R"({"content":" \"a\\b\"\n\u0001 ","nonce":"n"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(to_json(c.request), c.expected);
}

TEST(MessageBodiesTest, SingleKeyBodies) {
    EXPECT_EQ(to_json(UpdateMessageRequest{"edited \"text\""}), R"({"content":"edited \"text\""})");
    EXPECT_EQ(to_json(FriendRequest{"ayşe"}), R"({"username":"ayşe"})");
}

// An empty recipient list keeps its key and is written as `[]`, unlike empty attachments in a
// message.
TEST(CreateDmRequestTest, NameIsLeftOutWhenNone) {
    EXPECT_EQ(to_json(CreateDmRequest{{Snowflake(1)}, std::nullopt}), R"({"recipientIds":["1"]})");
    EXPECT_EQ(to_json(CreateDmRequest{{}, std::nullopt}), R"({"recipientIds":[]})");
    EXPECT_EQ(to_json(CreateDmRequest{{Snowflake(1), Snowflake(2)}, "ekip"}),
              R"({"recipientIds":["1","2"],"name":"ekip"})");
    // An empty name is a name: only none leaves the key out.
    EXPECT_EQ(to_json(CreateDmRequest{{Snowflake(1)}, ""}), R"({"recipientIds":["1"],"name":""})");
}

TEST(CreateMessageRequestTest, WrittenBodyReadsBackEqual) {
    CreateMessageRequest request{
        "merhaba", "01J0000000000000000000000Z", {Snowflake(3), Snowflake(4)}};
    // Compares the read result itself with the request, so a failed read fails the check too.
    EXPECT_EQ(json::from_bytes<CreateMessageRequest>(to_json(request)), request);
    CreateDmRequest dm{{Snowflake(5)}, "x"};
    EXPECT_EQ(json::from_bytes<CreateDmRequest>(to_json(dm)), dm);
}

}  // namespace
}  // namespace protocol::rest
