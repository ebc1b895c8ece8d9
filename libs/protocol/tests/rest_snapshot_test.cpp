// The guild snapshot with its member and channel-permission entries, read from
// REST bytes and from a parsed payload, and written for the page.
#include <gtest/gtest.h>

#include "protocol/rest/guild.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Checks the guild snapshot and its nested entries by reading one text over up to three paths and
// comparing what is written back. Small JSON constants are joined into larger ones, `snapshot`
// wraps them into a whole document, and the tables feed that to `expect_decodes`. Errors from the
// bytes path carry columns counted over the joined text, so changing the length of a constant
// moves the expected numbers in the cases built from it. The constants are initialised from top to
// bottom, and each must stay below those it uses.
const std::string kMemberUser =
    R"({"id":"7","username":"ayse","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";
const std::string kMember =
    R"({"userId":"7","guildId":"1","nick":null,"roleIds":["1"],"joinedAt":5})";
// Lists `member` before `user` because the writer does; the cases with the keys swapped expect
// this same text back.
const std::string kGuildMember = R"({"member":)" + kMember + R"(,"user":)" + kMemberUser + "}";
const std::string kGuild =
    R"({"id":"1","name":"G","ownerId":"7","plan":"free","icon":null,"banner":null})";
const std::string kChannel =
    R"({"id":"2","guildId":"1","kind":"text","name":"genel","parentId":null,"position":0,"topic":null,"voice":null,"permissionOverwrites":[]})";
const std::string kRole =
    R"({"id":"1","guildId":"1","name":"@everyone","color":0,"position":0,"permissions":"3","hoist":false,"mentionable":false})";
const std::string kVoiceState =
    R"({"guildId":"1","userId":"7","channelId":"3","selfMute":true,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null})";
const std::string kPresence = R"({"userId":"7","status":"idle","version":4})";

// The nine keys, `members` and the two presence keys supplied by the caller.
std::string snapshot(const std::string& members, const std::string& tail) {
    // `members` must be a complete JSON array, and `tail` must be empty or begin with a comma, as
    // it is placed directly before the closing brace. The guild-wide permissions, 33554435, differ
    // from the channel's 3, so a mix-up of the two would show in the output.
    return R"({"guild":)" + kGuild + R"(,"channels":[)" + kChannel + R"(],"roles":[)" + kRole +
           R"(],"members":)" + members + R"(,"voiceStates":[)" + kVoiceState +
           R"(],"permissions":"33554435","channelPermissions":[{"channelId":"2","permissions":"3"}])" +
           tail + "}";
}

// Calls `snapshot` during static initialisation, so it has to follow the constants that function
// reads; above them it would use strings not yet constructed.
const std::string kFull = snapshot("[" + kGuildMember + "]",
                                   R"(,"presences":[)" + kPresence + R"(],"presenceVersion":9)");
// Written out by hand because `snapshot` puts in one channel, one role and one voice state. It is
// what the short array forms must expand to.
const std::string kEmpty =
    R"({"guild":)" + kGuild +
    R"(,"channels":[],"roles":[],"members":[],"voiceStates":[],"permissions":"0","channelPermissions":[],"presences":[],"presenceVersion":0})";

// Seven keys are required. `presences` and `presenceVersion` may be absent and then become `[]`
// and 0, independently of each other: a version sent without a list is kept.
TEST(GuildSnapshotTest, ReadsAndWritesAllNineKeys) {
    // The defaults show up in the output, so these bodies are longer than the input they come
    // from.
    const std::string no_presence_out =
        snapshot("[" + kGuildMember + "]", R"(,"presences":[],"presenceVersion":0)");
    // The full document goes over all three paths because each has its own reading code to agree
    // on; input and output are the same text, which also fixes the key order.
    testing::expect_decodes<GuildSnapshot>({
        {kFull, Path::Bytes, "ok " + kFull},
        {kFull, Path::Tree, "ok " + kFull},
        {kFull, Path::Buffered, "ok " + kFull},
        {kEmpty, Path::Bytes, "ok " + kEmpty},
        {snapshot("[" + kGuildMember + "]", ""), Path::Bytes, "ok " + no_presence_out},
        {snapshot("[" + kGuildMember + "]", R"(,"presenceVersion":18446744073709551615)"),
         Path::Bytes,
         "ok " + snapshot("[" + kGuildMember + "]",
                          R"(,"presences":[],"presenceVersion":18446744073709551615)")},
        // An unknown key with any value is skipped; a key that differs in case is such a key.
        {snapshot("[" + kGuildMember + "]", R"(,"extra":[{"a":null}],"Presences":5)"), Path::Bytes,
         "ok " + no_presence_out},
    });
}

// The defaults for the two presence keys apply to absence only. An explicit null is refused, as
// are a negative, a fractional or a quoted version.
TEST(GuildSnapshotTest, RefusesWhatTheRecordDoesNotAllow) {
    const std::string m = "[" + kGuildMember + "]";
    // With several keys missing, the first in declared order is named: the case without `roles`
    // also lacks `voiceStates`, yet reports `roles`. A bad value stops reading at once, so
    // `permissions` given as 0 is reported at column 100 although other required keys are absent
    // too.
    testing::expect_decodes<GuildSnapshot>({
        {snapshot(m, R"(,"presences":null)"), Path::Bytes,
         "error: invalid type: null, expected a sequence at line 1 column 853"},
        {snapshot(m, R"(,"presenceVersion":null)"), Path::Bytes,
         "error: invalid type: null, expected u64 at line 1 column 859"},
        {snapshot(m, R"(,"presenceVersion":-1)"), Path::Bytes,
         "error: invalid value: integer `-1`, expected u64 at line 1 column 857"},
        {snapshot(m, R"(,"presenceVersion":1.5)"), Path::Tree,
         "error: invalid type: floating point `1.5`, expected u64"},
        {snapshot(m, R"(,"presenceVersion":"3")"), Path::Tree,
         "error: invalid type: string \"3\", expected u64"},
        {R"({"guild":)" + kGuild +
             R"(,"channels":[],"members":[],"permissions":"0","channelPermissions":[]})",
         Path::Bytes, "error: missing field `roles` at line 1 column 154"},
        {R"({"guild":)" + kGuild +
             R"(,"channels":[],"roles":[],"members":[],"VoiceStates":[],"permissions":"0","channelPermissions":[]})",
         Path::Tree, "error: missing field `voiceStates`"},
        {R"({"guild":)" + kGuild + R"(,"permissions":0})", Path::Bytes,
         "error: invalid type: integer `0`, expected an unsigned 64-bit integer as a decimal "
         "string at line 1 "
         "column 100"},
        // An element that fails fails the whole snapshot.
        {snapshot(R"([{"member":)" + kMember + "}]", ""), Path::Bytes,
         "error: missing field `user` at line 1 column 453"},
        {"null", Path::Bytes,
         "error: invalid type: null, expected struct GuildSnapshot at line 1 column 4"},
        {R"("g")", Path::Tree, "error: invalid type: string \"g\", expected struct GuildSnapshot"},
    });
}

TEST(GuildSnapshotTest, RepeatedMembersKeyFailsOnBytesAndTakesTheLastFromATree) {
    const std::string twice = snapshot("[]", "");
    // Cuts off the closing brace and appends a second `members`. The first is empty and the second
    // holds one entry, so the output tells which of them was used.
    const std::string repeated =
        twice.substr(0, twice.size() - 1) + R"(,"members":[)" + kGuildMember + "]}";
    // The document is 651 characters long; without its brace 650 remain, and `,"members"` adds 10,
    // so the second key name ends at column 660.
    EXPECT_EQ(testing::decode<GuildSnapshot>(repeated, Path::Bytes),
              "error: duplicate field `members` at line 1 column 660");
    // The tree has already merged the two keys when the snapshot is read, so no duplicate is left
    // to detect.
    EXPECT_EQ(testing::decode<GuildSnapshot>(repeated, Path::Tree),
              "ok " + snapshot("[" + kGuildMember + "]", R"(,"presences":[],"presenceVersion":0)"));
}

// Values are matched by position, so only the last two can be left off. Six values fail, and the
// message quotes the full count of 9 rather than the minimum of 7.
TEST(GuildSnapshotTest, ArrayFormTakesSevenToNineValues) {
    // Has no closing bracket: each case adds its extra values and closes the array itself.
    const std::string seven = "[" + kGuild + R"(,[],[],[],[],"0",[])";
    // A tenth value gives a different error on each path. From bytes it is unread text at column
    // 102, where the value starts; the tree knows its array's size and reports length 10.
    testing::expect_decodes<GuildSnapshot>({
        {seven + "]", Path::Bytes, "ok " + kEmpty},
        {seven + ",[]]", Path::Bytes, "ok " + kEmpty},
        {seven + ",[],0]", Path::Tree, "ok " + kEmpty},
        {"[" + kGuild + R"(,[],[],[],[],"0"])", Path::Bytes,
         "error: invalid length 6, expected struct GuildSnapshot with 9 elements at line 1 column "
         "93"},
        {"[" + kGuild + R"(,[],[],[],[],"0"])", Path::Buffered,
         "error: invalid length 6, expected struct GuildSnapshot with 9 elements"},
        {seven + ",[],0,1]", Path::Bytes, "error: trailing characters at line 1 column 102"},
        {seven + ",[],0,1]", Path::Tree,
         "error: invalid length 10, expected fewer elements in array"},
    });
}

TEST(GuildMemberTest, MemberWithItsUser) {
    // Extra keys beside `member` are skipped even if they share a name with a nested field: the
    // outer `joinedAt` of 1 does not replace the member's 5. Both keys are required, and null
    // stands for neither. Array form needs exactly two values; the buffered path words the surplus
    // as "expected 2 elements in sequence".
    testing::expect_decodes<GuildMember>({
        {kGuildMember, Path::Bytes, "ok " + kGuildMember},
        {R"({"user":)" + kMemberUser + R"(,"member":)" + kMember + "}", Path::Bytes,
         "ok " + kGuildMember},
        {R"({"joinedAt":1,"roles":[],"member":)" + kMember + R"(,"user":)" + kMemberUser + "}",
         Path::Bytes, "ok " + kGuildMember},
        {R"({"member":)" + kMember + "}", Path::Bytes,
         "error: missing field `user` at line 1 column 80"},
        {"{}", Path::Bytes, "error: missing field `member` at line 1 column 2"},
        {R"({"Member":)" + kMember + R"(,"user":)" + kMemberUser + "}", Path::Tree,
         "error: missing field `member`"},
        {R"({"member":null})", Path::Bytes,
         "error: invalid type: null, expected struct Member at line 1 column 14"},
        {R"({"member":)" + kMember + R"(,"user":null})", Path::Tree,
         "error: invalid type: null, expected struct User"},
        {R"({"member":)" + kMember + R"(,"member":)" + kMember + "}", Path::Bytes,
         "error: duplicate field `member` at line 1 column 88"},
        {"[" + kMember + "," + kMemberUser + "]", Path::Bytes, "ok " + kGuildMember},
        {"[" + kMember + "]", Path::Bytes,
         "error: invalid length 1, expected struct GuildMember with 2 elements at line 1 column "
         "71"},
        {"[]", Path::Tree, "error: invalid length 0, expected struct GuildMember with 2 elements"},
        {"[" + kMember + "," + kMemberUser + ",1]", Path::Buffered,
         "error: invalid length 3, expected 2 elements in sequence"},
        {"true", Path::Bytes,
         "error: invalid type: boolean `true`, expected struct GuildMember at line 1 column 4"},
    });
}

// Ids and permission sets share one text rule: decimal digits with an optional plus and leading
// zeros, up to 18446744073709551615. Output drops the extras, so "+042" becomes "42".
TEST(ChannelPermissionsTest, IdAndPermissionSetAsDecimalStrings) {
    // A number in place of the string is an "invalid type", while text that does not fit is an
    // "invalid value": one above the maximum, a leading space, a hex prefix, a minus sign or
    // nothing at all.
    testing::expect_decodes<ChannelPermissions>({
        {R"({"channelId":"42","permissions":"3"})", Path::Bytes,
         R"(ok {"channelId":"42","permissions":"3"})"},
        {R"({"channelId":"+042","permissions":"0003"})", Path::Bytes,
         R"(ok {"channelId":"42","permissions":"3"})"},
        {R"({"channelId":"1","permissions":"18446744073709551615"})", Path::Bytes,
         R"(ok {"channelId":"1","permissions":"18446744073709551615"})"},
        {R"({"channelId":"1","permissions":"33554432"})", Path::Tree,
         R"(ok {"channelId":"1","permissions":"33554432"})"},
        {R"({"channelId":42,"permissions":"3"})", Path::Bytes,
         "error: invalid type: integer `42`, expected an unsigned 64-bit integer as a decimal "
         "string at line 1 "
         "column 15"},
        {R"({"channelId":"1","permissions":"18446744073709551616"})", Path::Bytes,
         "error: invalid value: string \"18446744073709551616\", expected an unsigned 64-bit "
         "integer as a "
         "decimal string at line 1 column 53"},
        {R"({"channelId":"1","permissions":" 3"})", Path::Tree,
         "error: invalid value: string \" 3\", expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"channelId":"1","permissions":"0x3"})", Path::Tree,
         "error: invalid value: string \"0x3\", expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"channelId":"1","permissions":"-1"})", Path::Tree,
         "error: invalid value: string \"-1\", expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"channelId":"1","permissions":""})", Path::Tree,
         "error: invalid value: string \"\", expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"permissions":"3"})", Path::Bytes,
         "error: missing field `channelId` at line 1 column 19"},
        {R"({"channelId":null})", Path::Tree,
         "error: invalid type: null, expected an unsigned 64-bit integer as a decimal string"},
        {R"(["42","3"])", Path::Bytes, R"(ok {"channelId":"42","permissions":"3"})"},
        {R"(["42"])", Path::Bytes,
         "error: invalid length 1, expected struct ChannelPermissions with 2 elements at line 1 "
         "column 6"},
    });
    // Looks at the decoded value itself, since the table above compares only the text written
    // back.
    auto read = json::from_bytes<ChannelPermissions>(R"({"channelId":"42","permissions":"3"})");
    ASSERT_TRUE(read.has_value());
    // Asks for two flags in one call, so both have to be present in 3.
    EXPECT_TRUE(read->permissions.contains(Permissions::VIEW_CHANNEL | Permissions::SEND_MESSAGES));
    EXPECT_FALSE(read->permissions.contains(Permissions::READ_MESSAGE_HISTORY));
}

}  // namespace
}  // namespace protocol::rest
