// Invite creation options from the page and the invite preview reply.
#include <gtest/gtest.h>

#include "protocol/rest/invite.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::DecodeCase;
using testing::Path;

// Covers two directions of invite traffic: options read from the page's argument tree and written
// as a request body, and a preview reply read from raw bytes. Option cases use the tree path,
// whose errors carry no position; preview cases use the bytes path, whose errors end in line and
// column. The tests after the option table read the same type through the command arguments, where
// the options as a whole may be missing.
const std::string kNoOptions = R"({"maxUses":null,"maxAgeSecs":null,"channelId":null})";

// Each option may be absent, and absence is written as null. Zero is a real value and must stay 0,
// since a body with null says that no limit was given.
TEST(CreateInviteRequestTest, ReadsThePageOptionsAndSendsEveryKey) {
    // `maxUses` is unsigned 32-bit and `maxAgeSecs` unsigned 64-bit, both plain numbers, while
    // `channelId` is decimal text that loses its plus sign and leading zero: "+07" becomes "7".
    // The tree hands out keys in sorted order, so a bad `channelId` is reported before a bad
    // `maxUses` even when it comes second in the text.
    testing::expect_decodes<CreateInviteRequest>({
        {"{}", Path::Tree, "ok " + kNoOptions},
        {R"({"maxAgeSecs":3600})", Path::Tree,
         R"(ok {"maxUses":null,"maxAgeSecs":3600,"channelId":null})"},
        {R"({"maxAgeSecs":0,"maxUses":0})", Path::Tree,
         R"(ok {"maxUses":0,"maxAgeSecs":0,"channelId":null})"},
        {R"({"maxUses":4294967295,"maxAgeSecs":18446744073709551615,"channelId":"+07"})",
         Path::Tree,
         R"(ok {"maxUses":4294967295,"maxAgeSecs":18446744073709551615,"channelId":"7"})"},
        {R"({"maxUses":null,"channelId":null})", Path::Tree, "ok " + kNoOptions},
        // Keys are case-sensitive; unlisted ones are skipped whatever they hold.
        {R"({"MaxUses":3,"extra":{"a":[1]}})", Path::Tree, "ok " + kNoOptions},
        // A repeated key keeps its last value in the page's tree.
        {R"({"maxUses":1,"maxUses":2})", Path::Tree,
         R"(ok {"maxUses":2,"maxAgeSecs":null,"channelId":null})"},
        {R"({"maxAgeSecs":-1})", Path::Tree, "error: invalid value: integer `-1`, expected u64"},
        {R"({"maxAgeSecs":1.5})", Path::Tree,
         "error: invalid type: floating point `1.5`, expected u64"},
        {R"({"maxUses":4294967296})", Path::Tree,
         "error: invalid value: integer `4294967296`, expected u32"},
        {R"({"channelId":5})", Path::Tree,
         "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        // With two wrong values the key that sorts first is reported.
        {R"({"maxUses":-1,"channelId":true})", Path::Tree,
         "error: invalid type: boolean `true`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        // Array form: any length up to one value per key.
        {"[]", Path::Tree, "ok " + kNoOptions},
        {"[3]", Path::Tree, R"(ok {"maxUses":3,"maxAgeSecs":null,"channelId":null})"},
        {R"([1,2,"3"])", Path::Tree, R"(ok {"maxUses":1,"maxAgeSecs":2,"channelId":"3"})"},
        {R"([1,2,"3",4])", Path::Tree, "error: invalid length 4, expected fewer elements in array"},
        {R"("x")", Path::Tree,
         "error: invalid type: string \"x\", expected struct CreateInviteRequest"},
        {"null", Path::Tree, "error: invalid type: null, expected struct CreateInviteRequest"},
    });
}

// The argument name is passed in explicitly because this command uses `options` instead of the
// helper's default `request`; the error has to repeat that name.
TEST(CreateInviteRequestTest, AnUnreadableOptionFailsTheCommandNamingTheArgument) {
    EXPECT_EQ(
        testing::page_body<CreateInviteRequest>("create_invite", R"({"maxUses":-1})", "options"),
        "error: invalid args `options` for command `create_invite`: invalid value: integer `-1`, "
        "expected u32");
}

// Absent and null options are a success without a value, not an error. The request built in their
// place must equal the body for an empty object.
TEST(CreateInviteRequestTest, AbsentOrNullOptionsGiveTheAllNoneRequest) {
    for (std::string_view args_json : {R"({})", R"({"options":null})"}) {
        auto args = *json::parse_tree(args_json);
        // The result has two layers: the outer one says whether reading worked, the inner one
        // whether options were given.
        auto options =
            json::Args::json("create_invite", args).optional<CreateInviteRequest>("options");
        ASSERT_TRUE(options.has_value()) << args_json;
        // Needs the assertion above it, because the inner layer exists only when the outer one
        // holds a value.
        EXPECT_FALSE(options->has_value()) << args_json;
        EXPECT_EQ(json::to_json(options->value_or(CreateInviteRequest{})), kNoOptions);
    }
}

// Leaves out `expiresAt` on purpose, so that each successful use also shows the missing key being
// filled in as null. It is 60 characters long, which puts anything appended directly at column 61.
constexpr std::string_view kPreview =
    R"({"code":"abc","guildId":"1","guildName":"G","memberCount":3})";
const std::string kPreviewOut =
    R"(ok {"code":"abc","guildId":"1","guildName":"G","memberCount":3,"expiresAt":null})";

// A missing key is noticed at the closing brace, so `{"guildName":"G"}` reports column 17, its
// last character. A wrong value is reported at its own last character: the null in `{"code":null}`
// ends at column 12.
TEST(InvitePreviewTest, ReadsTheReplyBytes) {
    // Reading from bytes refuses a repeated key as soon as its second name ends, column 18 in the
    // `code` case, before looking at the value. Whitespace after the document is accepted, other
    // text is not. Object form may omit `expiresAt`, but array form may not: four values fail at
    // the closing bracket, and a sixth is reported as trailing characters where it starts.
    testing::expect_decodes<InvitePreview>({
        {std::string(kPreview), Path::Bytes, kPreviewOut},
        {R"({"code":"abc","guildId":"1","guildName":"G","memberCount":3,"expiresAt":null,"uses":{"x":1}})",
         Path::Bytes, kPreviewOut},
        {R"({"expiresAt":18446744073709551615,"memberCount":0,"guildName":"","guildId":"2","code":"c"})",
         Path::Bytes,
         R"(ok {"code":"c","guildId":"2","guildName":"","memberCount":0,"expiresAt":18446744073709551615})"},
        {std::string(kPreview) + " \r\n\t", Path::Bytes, kPreviewOut},
        // Missing keys are named in declaration order.
        {R"({"guildName":"G"})", Path::Bytes, "error: missing field `code` at line 1 column 17"},
        {R"({"code":"abc","GuildId":"1","guildName":"G","memberCount":3})", Path::Bytes,
         "error: missing field `guildId` at line 1 column 60"},
        {R"({"code":"abc","guildId":"1","guildName":"G"})", Path::Bytes,
         "error: missing field `memberCount` at line 1 column 44"},
        {R"({"code":null})", Path::Bytes,
         "error: invalid type: null, expected a string at line 1 column 12"},
        {R"({"code":"abc","guildId":"1","guildName":"G","memberCount":"3"})", Path::Bytes,
         "error: invalid type: string \"3\", expected u64 at line 1 column 61"},
        {R"({"code":"abc","guildId":1})", Path::Bytes,
         "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal "
         "string at "
         "line 1 column 25"},
        {R"({"code":"a","code":"b"})", Path::Bytes,
         "error: duplicate field `code` at line 1 column 18"},
        {std::string(kPreview) + "x", Path::Bytes,
         "error: trailing characters at line 1 column 61"},
        // Array form: exactly five values.
        {R"(["abc","1","G",3,null])", Path::Bytes, kPreviewOut},
        {R"(["abc","1","G",3])", Path::Bytes,
         "error: invalid length 4, expected struct InvitePreview with 5 elements at line 1 column "
         "17"},
        {R"(["abc","1","G",3,null,1])", Path::Bytes,
         "error: trailing characters at line 1 column 23"},
        {"true", Path::Bytes,
         "error: invalid type: boolean `true`, expected struct InvitePreview at line 1 column 4"},
    });
}

}  // namespace
}  // namespace protocol::rest
