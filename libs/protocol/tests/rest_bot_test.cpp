// A guild's bots: the list and token replies as read and handed to the page.
#include <gtest/gtest.h>

#include "protocol/rest/bot.hpp"
#include "protocol/rest/guild.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Builds bot replies from nested JSON strings, reads them and compares the value written back, or
// the error text, with the expected one. The user string is placed inside the bot string, and the
// bot string inside the token and list replies, so a change to an inner string shifts the columns
// in the outer error messages. The last tests cover the creation body and where the token may
// appear.
const std::string kBotUser = R"({"id":"9","username":"botty","bot":true})";
const std::string kBotUserOut =
    R"({"id":"9","username":"botty","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":true})";
// Leaves out creatorId, which the written form below shows as null. Both strings use constants
// defined above them, and that order must stay, because initialisation runs from top to bottom.
const std::string kBot = R"({"user":)" + kBotUser + R"(,"guildId":"1","createdAt":5})";
const std::string kBotOut =
    R"({"user":)" + kBotUserOut + R"(,"guildId":"1","creatorId":null,"createdAt":5})";

TEST(BotTest, ReadsABotAndWritesEveryKey) {
    // Ids are decimal strings and createdAt is a number. In the array form creatorId needs its
    // place: with "1",5 the 5 lands there and is refused as an id at column 47, while "1",null
    // reads as three values with createdAt missing. A stray token key on a bot is dropped, not
    // written back.
    testing::expect_decodes<Bot>({
        {kBot, Path::Bytes, "ok " + kBotOut},
        {R"({"user":)" + kBotUser + R"(,"guildId":"1","creatorId":"2","createdAt":5,"token":"x"})",
         Path::Bytes,
         R"(ok {"user":)" + kBotUserOut + R"(,"guildId":"1","creatorId":"2","createdAt":5})"},
        {"[" + kBotUser + R"(,"1",null,5])", Path::Bytes, "ok " + kBotOut},
        {"[" + kBotUser + R"(,"1",5])", Path::Bytes,
         "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal "
         "string at line 1 column 47"},
        {"[" + kBotUser + R"(,"1",null])", Path::Bytes,
         "error: invalid length 3, expected struct Bot with 4 elements at line 1 column 51"},
        {R"({"user":)" + kBotUser + R"(,"guildId":1,"createdAt":5})", Path::Bytes,
         "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal "
         "string at line 1 "
         "column 60"},
        {R"({"user":)" + kBotUser + R"(,"createdAt":5})", Path::Bytes,
         "error: missing field `guildId` at line 1 column 63"},
        {R"({"GuildId":"1"})", Path::Bytes, "error: missing field `user` at line 1 column 15"},
    });
}

TEST(BotTest, TokenAndListReplies) {
    testing::expect_decodes<BotToken>({
        {R"({"bot":)" + kBot + R"(,"token":"Bot.abc\"def"})", Path::Bytes,
         R"(ok {"bot":)" + kBotOut + R"(,"token":"Bot.abc\"def"})"},
        {R"({"bot":)" + kBot + R"(,"token":null})", Path::Bytes,
         "error: invalid type: null, expected a string at line 1 column 97"},
        {"[" + kBot + "]", Path::Bytes,
         "error: invalid length 1, expected struct BotToken with 2 elements at line 1 column 79"},
    });
    // An absent maxBots and a null one are the same, but bots must be present and be a list. The
    // array form needs both places, so [[],null] passes and [[]] fails. Two identical bots are
    // both kept.
    testing::expect_decodes<GuildBots>({
        {R"({"bots":[]})", Path::Bytes, R"(ok {"bots":[],"maxBots":null})"},
        {R"({"bots":[],"maxBots":null})", Path::Bytes, R"(ok {"bots":[],"maxBots":null})"},
        {R"({"bots":[)" + kBot + "," + kBot + R"(],"maxBots":18446744073709551615})", Path::Bytes,
         R"(ok {"bots":[)" + kBotOut + "," + kBotOut + R"(],"maxBots":18446744073709551615})"},
        {R"({"maxBots":3})", Path::Bytes, "error: missing field `bots` at line 1 column 13"},
        {R"({"bots":null})", Path::Bytes,
         "error: invalid type: null, expected a sequence at line 1 column 12"},
        {R"({"bots":[1]})", Path::Bytes,
         "error: invalid type: integer `1`, expected struct Bot at line 1 column 10"},
        {R"([[],null])", Path::Bytes, R"(ok {"bots":[],"maxBots":null})"},
        {R"([[]])", Path::Bytes,
         "error: invalid length 1, expected struct GuildBots with 2 elements at line 1 column 4"},
        {R"({"bots":[],"maxBots":-1})", Path::Bytes,
         "error: invalid value: integer `-1`, expected u64 at line 1 column 23"},
    });
}

TEST(BotTest, CreationBodyHasTheGuildCreationForm) {
    EXPECT_EQ(json::to_json(CreateBotRequest{"Yardımcı"}), R"({"name":"Yardımcı"})");
    // Ties the two request types together: a change to the written form of one alone fails here.
    EXPECT_EQ(json::to_json(CreateBotRequest{"x"}), json::to_json(CreateGuildRequest{"x"}));
}

// The same reply is written in two ways: JSON must carry the token, the debug text must show the
// mark in its place and still name the bot.
TEST(BotTest, TheTokenReachesThePageButNoDebugText) {
    auto reply = json::from_bytes<BotToken>(R"({"bot":)" + kBot + R"(,"token":"BOTSECRET"})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_NE(json::to_json(*reply).find(R"("token":"BOTSECRET")"), std::string::npos);
    const std::string text = debug_string(*reply);
    EXPECT_EQ(text.find("BOTSECRET"), std::string::npos) << text;
    EXPECT_NE(text.find("token: <redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("botty"), std::string::npos) << text;
}

}  // namespace
}  // namespace protocol::rest
