// Administration replies, the plan change body and the availability check.
#include <gtest/gtest.h>

#include "protocol/rest/admin.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Feeds JSON text to the reply types and compares the outcome as one string: "ok " plus the value
// written back out, or "error: " plus the message with line and column. A success row therefore
// checks reading, default values and written key order at once. Most tables cover both the object
// form and the positional array form. Two checks go the other way, for a request body and a query
// path.
const std::string kAdmin = R"({"id":"7","username":"ayse"})";
// The written form of the user above: absent optional values come out as null and an absent bot
// flag as false, so expected texts need this string and not the short input.
const std::string kAdminOut =
    R"({"id":"7","username":"ayse","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";
const std::string kPlanGuild = R"({"id":"1","name":"G","ownerId":"7","plan":"pro"})";
const std::string kGuildOut =
    R"({"id":"1","name":"G","ownerId":"7","plan":"pro","icon":null,"banner":null})";

// An error on a number gives the column of its last character: in {"users":-1} the value begins at
// column 10 and the error says 11. Missing counters are looked for when the object closes: with
// `files` and `fileBytes` both absent, the first is named at column 69, the closing brace.
TEST(AdminOverviewTest, ReadsTheSevenCounters) {
    const std::string all =
        R"({"users":1,"onlineUsers":2,"guilds":3,"messages":4,"files":5,"fileBytes":6,"databaseBytes":7})";
    // The second row reverses the keys and adds an unknown one, yet is written in the fixed order.
    // 18446744073709551615 is the largest u64; one more is read as floating point, so the message
    // speaks of a type, not a value. The eight-element array fails at column 16, where the 8
    // stands.
    testing::expect_decodes<AdminOverview>({
        {all, Path::Bytes, "ok " + all},
        {R"({"version":"1.2","databaseBytes":7,"fileBytes":6,"files":5,"messages":4,"guilds":3,"onlineUsers":2,"users":1,"x":[{}]})",
         Path::Bytes, "ok " + all},
        {R"({"users":18446744073709551615,"onlineUsers":0,"guilds":0,"messages":0,"files":0,"fileBytes":0,"databaseBytes":0})",
         Path::Bytes,
         R"(ok {"users":18446744073709551615,"onlineUsers":0,"guilds":0,"messages":0,"files":0,"fileBytes":0,"databaseBytes":0})"},
        {R"({"users":1,"onlineUsers":2,"guilds":3,"messages":4,"databaseBytes":7})", Path::Bytes,
         "error: missing field `files` at line 1 column 69"},
        {R"({"users":-1})", Path::Bytes,
         "error: invalid value: integer `-1`, expected u64 at line 1 column 11"},
        {R"({"users":1.5})", Path::Bytes,
         "error: invalid type: floating point `1.5`, expected u64 at line 1 column 12"},
        {R"({"users":"3"})", Path::Bytes,
         "error: invalid type: string \"3\", expected u64 at line 1 column 12"},
        {R"({"users":null})", Path::Bytes,
         "error: invalid type: null, expected u64 at line 1 column 13"},
        {R"({"users":18446744073709551616})", Path::Bytes,
         "error: invalid type: floating point `1.8446744073709552e19`, expected u64 at line 1 "
         "column 29"},
        {"[1,2,3,4,5,6,7]", Path::Bytes, "ok " + all},
        {"[1,2,3,4,5,6]", Path::Bytes,
         "error: invalid length 6, expected struct AdminOverview with 7 elements at line 1 column "
         "13"},
        {"[1,2,3,4,5,6,7,8]", Path::Bytes, "error: trailing characters at line 1 column 16"},
        {"{} x", Path::Bytes, "error: missing field `users` at line 1 column 2"},
    });
}

TEST(AdminUserTest, RowsWithSessionsAndLastAction) {
    // No comma at either end, so the rows below can place it in the middle or at the end of an
    // object.
    const std::string counts =
        R"("status":"doNotDisturb","guildsOwned":1,"guildsJoined":2,"uploadBytes":3)";
    const std::string minimal = R"({"user":)" + kAdmin + R"(,"createdAt":10,)" + counts + "}";
    const std::string minimal_out = R"({"user":)" + kAdminOut +
                                    R"(,"email":null,"createdAt":10,"lastSeenAt":null,)" + counts +
                                    R"(,"sessions":[],"lastAction":null})";
    // Has all keys in written order, so the same text serves as input and as expected output.
    const std::string session =
        R"({"createdAt":1,"lastUsedAt":2,"ip":"::1","port":65535,"userAgent":"Kestro/0.1.21"})";
    const std::string action = R"({"at":5,"action":"login","ip":"10.0.0.1","port":null})";
    const std::string full = R"({"user":)" + kAdmin +
                             R"(,"email":"a@b.c","createdAt":10,"lastSeenAt":11,)" + counts +
                             R"(,"sessions":[)" + session + R"(],"lastAction":)" + action + "}";
    const std::string full_out = R"({"user":)" + kAdminOut +
                                 R"(,"email":"a@b.c","createdAt":10,"lastSeenAt":11,)" + counts +
                                 R"(,"sessions":[)" + session + R"(],"lastAction":)" + action + "}";
    // Sessions may be left out and become an empty list, but an explicit null is an error.
    // 4294967296 is one above u32, 65536 one above u16. Bad values are reported before missing
    // keys, because a value is checked as it is read. In the array form sessions and lastAction
    // may be dropped, so 8 values pass, yet the message for 7 still names 10 elements.
    testing::expect_decodes<AdminUser>({
        {minimal, Path::Bytes, "ok " + minimal_out},
        {full, Path::Bytes, "ok " + full_out},
        {R"({"user":)" + kAdmin + R"(,"createdAt":10,"sessions":null,)" + counts + "}", Path::Bytes,
         "error: invalid type: null, expected a sequence at line 1 column 67"},
        {R"({"user":)" + kAdmin + R"(,"createdAt":10,"status":"away"})", Path::Bytes,
         "error: unknown variant `away`, expected one of `online`, `idle`, `doNotDisturb`, "
         "`offline` at line 1 "
         "column 67"},
        {R"({"user":)" + kAdmin + R"(,"createdAt":10,"status":"online","guildsOwned":4294967296})",
         Path::Bytes,
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 94"},
        {R"({"user":)" + kAdmin +
             R"(,"createdAt":10,"lastAction":{"at":1,"action":"x","port":65536}})",
         Path::Bytes, "error: invalid value: integer `65536`, expected u16 at line 1 column 98"},
        {R"({"user":)" + kAdmin + R"(,"createdAt":10,"sessions":[{"createdAt":1,"createdAt":2}]})",
         Path::Bytes, "error: duplicate field `createdAt` at line 1 column 90"},
        {R"({"createdAt":10})", Path::Bytes, "error: missing field `user` at line 1 column 16"},
        // Array form: 8, 9 or 10 values.
        {"[" + kAdmin + R"(,null,10,null,"doNotDisturb",1,2,3])", Path::Bytes, "ok " + minimal_out},
        {"[" + kAdmin + R"(,null,10,null,"doNotDisturb",1,2,3,[],null])", Path::Bytes,
         "ok " + minimal_out},
        {"[" + kAdmin + R"(,null,10,null,"doNotDisturb",1,2])", Path::Bytes,
         "error: invalid length 7, expected struct AdminUser with 10 elements at line 1 column 62"},
        {"[" + kAdmin + R"(,null,10,null,"doNotDisturb",1,2,3,[],null,1])", Path::Bytes,
         "error: trailing characters at line 1 column 73"},
    });
}

// The list is all or nothing: one row with an unknown status fails the read even though the row
// before it is good.
TEST(AdminUserTest, TheUserListFailsWholeOnOneBadRow) {
    const std::string row =
        R"({"user":)" + kAdmin +
        R"(,"createdAt":1,"status":"offline","guildsOwned":0,"guildsJoined":0,"uploadBytes":0})";
    auto empty = json::from_bytes<std::vector<AdminUser>>(" [] ");
    ASSERT_TRUE(empty.has_value());
    EXPECT_EQ(json::to_json(*empty), "[]");
    auto two = json::from_bytes<std::vector<AdminUser>>("[" + row + "," + row + "]");
    ASSERT_TRUE(two.has_value());
    EXPECT_EQ(two->size(), 2u);
    // Changing a copy of the good row leaves the status as the sole difference, so nothing else
    // can cause the failure.
    std::string bad = row;
    bad.replace(bad.find("offline"), 7, "gone");
    EXPECT_FALSE(json::from_bytes<std::vector<AdminUser>>("[" + row + "," + bad + "]").has_value());
}

// Unlike the user row, a session in array form needs all 5 values, with null written out for
// absent ones. Port 0 is a real value and stays distinct from null.
TEST(AdminSessionTest, ExactArrayLengthsAndPorts) {
    testing::expect_decodes<AdminSession>({
        {R"({"createdAt":1,"lastUsedAt":2,"port":null})", Path::Bytes,
         R"(ok {"createdAt":1,"lastUsedAt":2,"ip":null,"port":null,"userAgent":null})"},
        {R"([1,2,null,0,null])", Path::Bytes,
         R"(ok {"createdAt":1,"lastUsedAt":2,"ip":null,"port":0,"userAgent":null})"},
        {R"([1,2,null,0])", Path::Bytes,
         "error: invalid length 4, expected struct AdminSession with 5 elements at line 1 column "
         "12"},
        {R"({"createdAt":1,"lastUsedAt":2,"port":-1})", Path::Bytes,
         "error: invalid value: integer `-1`, expected u16 at line 1 column 39"},
    });
    testing::expect_decodes<AdminAction>({
        {R"([1,"a",null,null])", Path::Bytes, R"(ok {"at":1,"action":"a","ip":null,"port":null})"},
        {R"([1,"a",null])", Path::Bytes,
         "error: invalid length 3, expected struct AdminAction with 4 elements at line 1 column "
         "12"},
        {R"({"at":1})", Path::Bytes, "error: missing field `action` at line 1 column 8"},
    });
}

// The upper limits must survive unchanged: 4294967295 members fills a u32 and 18446744073709551615
// messages fills a u64, so a narrower or floating type on the way would break the first row.
TEST(AdminGuildTest, GuildRowsAndThePlanChange) {
    const std::string row =
        R"({"guild":)" + kPlanGuild +
        R"(,"ownerUsername":"ayse","members":4294967295,"messages":18446744073709551615,"fileBytes":0,"createdAt":3})";
    const std::string row_out =
        R"({"guild":)" + kGuildOut +
        R"(,"ownerUsername":"ayse","members":4294967295,"messages":18446744073709551615,"fileBytes":0,"createdAt":3})";
    // In the row ending 1,2,3,4,5 the first four fill members, messages, fileBytes and createdAt,
    // and the 5 is a seventh value where six fit. An unknown plan in the nested guild fails the
    // whole row, with its column counted from the start of the outer text.
    testing::expect_decodes<AdminGuild>({
        {row, Path::Bytes, "ok " + row_out},
        {R"({"guild":)" + kPlanGuild + R"(,"ownerUsername":"a","members":4294967296})", Path::Bytes,
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 98"},
        {"[" + kPlanGuild + R"(,"ayse",4294967295,18446744073709551615,0,3])", Path::Bytes,
         "ok " + row_out},
        {"[" + kPlanGuild + R"(,"ayse",1,2,3,4,5])", Path::Bytes,
         "error: trailing characters at line 1 column 66"},
        {"[" + kPlanGuild + R"(,"ayse",1,2,3])", Path::Bytes,
         "error: invalid length 5, expected struct AdminGuild with 6 elements at line 1 column 63"},
        {R"({"guild":{"id":"1","name":"G","ownerId":"7","plan":"gold"}})", Path::Bytes,
         "error: unknown variant `gold`, expected one of `free`, `standard`, `pro`, `community`, "
         "`internal` at "
         "line 1 column 57"},
    });
    EXPECT_EQ(json::to_json(SetGuildPlanRequest{entitlements::PlanId::Community}),
              R"({"plan":"community"})");
}

// Null and absent both mean no answer and are written as null, distinct from false. The array form
// needs both places: [true,null] passes, [true] fails.
TEST(AvailabilityTest, EachAnswerMayBeMissing) {
    testing::expect_decodes<Availability>({
        {"{}", Path::Bytes, R"(ok {"username":null,"email":null})"},
        {R"({"username":true,"email":false})", Path::Bytes,
         R"(ok {"username":true,"email":false})"},
        {R"({"email":null,"username":false})", Path::Bytes,
         R"(ok {"username":false,"email":null})"},
        {R"({"username":"yes"})", Path::Bytes,
         "error: invalid type: string \"yes\", expected a boolean at line 1 column 17"},
        {R"([true,null])", Path::Bytes, R"(ok {"username":true,"email":null})"},
        {R"([true])", Path::Bytes,
         "error: invalid length 1, expected struct Availability with 2 elements at line 1 column "
         "6"},
    });
}

// Both keys stay in the path even when a value is empty. Trimming comes before encoding, and marks
// a URL could carry unescaped, such as . - _ ~, are encoded too. A space becomes %20, not a plus
// sign.
TEST(AvailabilityTest, QueryIsTrimmedAndStrictlyEncoded) {
    // Entries are username, email and expected path. "\0a" is given with its length because a
    // plain C string would end at the zero byte; that byte does not count as white space and comes
    // out as %00.
    const std::vector<std::tuple<std::string, std::string, std::string>> cases = {
        {"ayse", "", "/v1/auth/availability?username=ayse&email="},
        {"", " a.b@c.d ", "/v1/auth/availability?username=&email=a%2Eb%40c%2Ed"},
        // Query syntax in a name cannot add a key or change the path.
        {"x&email=y#z", "", "/v1/auth/availability?username=x%26email%3Dy%23z&email="},
        {"a/../b?c", "", "/v1/auth/availability?username=a%2F%2E%2E%2Fb%3Fc&email="},
        {"a b+c-d_e~f%", "", "/v1/auth/availability?username=a%20b%2Bc%2Dd%5Fe%7Ef%25&email="},
        // UTF-8 bytes are encoded one by one; Unicode white space around is trimmed, inside kept.
        {"\xe3\x80\x80\xc2\xa0\tğü\xc2\xa0x\n\r \xe2\x80\xa8", "",
         "/v1/auth/availability?username=%C4%9F%C3%BC%C2%A0x&email="},
        {std::string("\0a", 2), "", "/v1/auth/availability?username=%00a&email="},
        {" \t ", "\xe2\x80\x83", "/v1/auth/availability?username=&email="},
    };
    for (const auto& [user, email, path] : cases)
        EXPECT_EQ(availability_path(user, email), path) << user;
}

}  // namespace
}  // namespace protocol::rest
