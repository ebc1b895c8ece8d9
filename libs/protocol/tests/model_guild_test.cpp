// Guild-structure records on the four decode paths: what each Part of the
// record family says differs from the shared rules (defaults, the catch-all
// kind, array lengths, the overwrite target's key order).
#include <gtest/gtest.h>

#include "protocol/model/channel.hpp"
#include "protocol/model/guild.hpp"
#include "protocol/model/invite.hpp"
#include "protocol/model/member.hpp"
#include "protocol/model/overwrite.hpp"
#include "protocol/model/role.hpp"
#include "test_support.hpp"

namespace protocol::model {
namespace {

using testing::Path;
using Decode = std::string (*)(std::string_view, Path);

// Turns a record type into a plain function pointer. Since the type is gone from the signature,
// rows for Guild, Role or a vector of channels can sit in one table and run through one test body.
template <class T>
constexpr Decode as = &testing::decode<T>;

// One row of every table below: which decoder to run, on what input, along which path, and the
// exact string it must return.
struct Case {
    // Used for printing only. It points at a literal made by the CASE or NODES macro, which lives
    // for the whole run; a pointer into a temporary string would not outlast the building of the
    // table.
    const char* type;
    Decode decode;
    // Owned by the row, because the decoder takes only a view of it and runs long after the table
    // was built.
    std::string input;
    // Decides the shape of the error text too: Bytes and Text errors end in a line and column,
    // while Tree and Buffered errors from decoding a record carry none.
    Path path;
    // Starts with "ok " and the record written back as JSON, or with the error prefix and its
    // text.
    std::string expected;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the same namespace as
// Case. Without it a failing row would be printed as raw bytes. The expected text is left out
// because the failed comparison already shows it.
void PrintTo(const Case& c, std::ostream* os) {
    *os << c.type << " " << testing::path_name(c.path) << " " << c.input;
}

// Holds no state. Every suite instantiated below uses this one fixture, so a further TEST_P on it
// would run over all the tables.
class GuildRecordTest : public ::testing::TestWithParam<Case> {};

TEST_P(GuildRecordTest, Decodes) {
    const auto& c = GetParam();
    // Success and failure both arrive as text, so no row needs a branch. Successful rows check the
    // writer as well: defaults that the input left out must show up in the output.
    EXPECT_EQ(c.decode(c.input, c.path), c.expected);
}

// The last name in Path::path is the macro parameter, so Bytes becomes Path::Bytes. A raw string
// is a single token and its commas do not split the arguments, but a type written with a comma in
// its template list would.
#define CASE(T, input, path, expected) Case{#T, as<T>, input, Path::path, expected}

// The same outcome from a value tree and from buffered content (no positions).
std::vector<Case> nodes(const char* type, Decode d, const std::string& input,
                        const std::string& expected) {
    // One expected text serves both rows because neither path has a position to report. Where the
    // two paths differ, as with numeric tags, the tables use separate CASE rows.
    return {{type, d, input, Path::Tree, expected}, {type, d, input, Path::Buffered, expected}};
}
// Yields a vector of two rows and not a single one, so in the tables it stands beside the braced
// list of CASE rows, not inside it.
#define NODES(T, input, expected) nodes(#T, as<T>, input, expected)

// Flattens the braced lists and the NODES pairs into the one sequence ValuesIn needs. Order is
// kept, and GoogleTest numbers the cases by it, so a row put in the middle renumbers those after
// it.
std::vector<Case> join(std::initializer_list<std::vector<Case>> parts) {
    std::vector<Case> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Round trips: the writer's output reads back to itself on every path.
const std::string kGuild =
    R"({"id":"1","name":"Kestrel","ownerId":"2","plan":"pro","icon":"i1","banner":null})";
// Each optional or defaulted key holds something other than its default, so a field lost on the
// way would change the output. Both kinds of overwrite target appear, and position is negative to
// show that it is signed.
const std::string kChannel =
    R"({"id":"10","guildId":"1","kind":"voice","name":"Lounge","parentId":"9","position":-1,)"
    R"("topic":"t","voice":{"maxUsers":5,"audioProfile":"hdVoice","maxBitrateKbps":96,)"
    R"("forcePushToTalk":true},"permissionOverwrites":[{"target":{"type":"role","id":"1"},)"
    R"("allow":"1","deny":"2"},{"target":{"type":"member","id":"7"},"allow":"0","deny":"0"}]})";
// Sits at the limits: color is the largest u32 and permissions the largest u64, carried as a
// string. The text is 137 bytes long, and a trailing-characters row in the Role table relies on
// that length for its column.
const std::string kRole =
    R"({"id":"5","guildId":"1","name":"","color":4294967295,"position":-3,)"
    R"("permissions":"18446744073709551615","hoist":true,"mentionable":false})";
// An empty nick must stay an empty string and not turn into null, and the role ids must keep their
// order, 5 before 1. The join time is a plain number, unlike the ids.
const std::string kMember =
    R"({"userId":"7","guildId":"1","nick":"","roleIds":["5","1"],"joinedAt":1767225600000})";
// The zero in maxUses must not be taken for "absent", and createdAt must be written even when it
// is 0. The uses count is the largest u32.
const std::string kInvite =
    R"({"code":"abc","guildId":"1","channelId":"10","inviterId":"7","maxUses":0,"uses":4294967295,)"
    R"("expiresAt":1,"createdAt":0})";

// The expectation is the input itself, so json must already be just what the writer produces: keys
// in its order, no spaces, and defaulted keys spelled out. Any other valid spelling would decode
// but fail the comparison.
std::vector<Case> round_trip(const char* type, Decode d, const std::string& json) {
    std::vector<Case> out;
    // Both stream readers, the value tree and the buffered content; a newly added path has to be
    // listed here to be covered.
    for (Path p : {Path::Bytes, Path::Text, Path::Tree, Path::Buffered}) {
        out.push_back({type, d, json, p, "ok " + json});
    }
    return out;
}
#define ROUND_TRIP(T, json) round_trip(#T, as<T>, json)

// Five records on four paths make twenty cases. They cover the plain successes, which leaves the
// tables below to what is special about each record.
INSTANTIATE_TEST_SUITE_P(RoundTrips, GuildRecordTest,
                         ::testing::ValuesIn(join({
                             ROUND_TRIP(Guild, kGuild),
                             ROUND_TRIP(Channel, kChannel),
                             ROUND_TRIP(Role, kRole),
                             ROUND_TRIP(Member, kMember),
                             ROUND_TRIP(Invite, kInvite),
                         })));

// A missing key is reported at the closing brace, and the first one in declaration order is named:
// with ownerId and plan both absent, ownerId is. Key names must match exactly, so owner_id and
// OwnerId are skipped as unknown. An absent icon becomes null but an empty one stays "". The array
// form needs all six elements, optional ones included: five is an invalid length, while on the
// stream a seventh is trailing characters at column 31, where it begins.
INSTANTIATE_TEST_SUITE_P(
    Guild, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(Guild, R"({"id":"1","name":"g","ownerId":"2","plan":"free"})", Bytes,
              R"(ok {"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null})"),
         CASE(Guild, R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":""})", Bytes,
              R"(ok {"id":"1","name":"g","ownerId":"2","plan":"free","icon":"","banner":null})"),
         CASE(Guild, R"({"id":"1","name":"g","ownerId":"2","plan":"free","icon":3})", Bytes,
              "error: invalid type: integer `3`, expected a string at line 1 column 57"),
         CASE(Guild, R"({"icon":null,"name":"g","id":"1"})", Bytes,
              "error: missing field `ownerId` at line 1 column 33"),
         CASE(Guild, R"({"id":"1","name":"g","ownerId":"2","plan":"Pro"})", Bytes,
              "error: unknown variant `Pro`, expected one of `free`, `standard`, `pro`, "
              "`community`, `internal` at line 1 column 47"),
         CASE(Guild, R"({"id":"1","name":"g","owner_id":"2","OwnerId":"2","plan":"free"})", Bytes,
              "error: missing field `ownerId` at line 1 column 64"),
         CASE(Guild, R"({"id":"1","name":"g","ownerId":2,"plan":"free"})", Bytes,
              "error: invalid type: integer `2`, expected an unsigned 64-bit integer as a decimal "
              "string at line 1 column 32"),
         // A repeat fails on the stream even when equal or first null; a tree keeps the last.
         CASE(Guild, R"({"id":"1","name":"g","name":"g","ownerId":"2","plan":"free"})", Bytes,
              "error: duplicate field `name` at line 1 column 27"),
         CASE(Guild, R"({"icon":null,"icon":"x","id":"1","name":"g","ownerId":"2","plan":"free"})",
              Text, "error: duplicate field `icon` at line 1 column 19"),
         CASE(Guild, R"({"icon":null,"icon":"x","id":"1","name":"g","ownerId":"2","plan":"free"})",
              Tree, R"(ok {"id":"1","name":"g","ownerId":"2","plan":"free","icon":"x","banner":null})"),
         CASE(Guild, R"(["1","g","2","free",null,null])", Bytes,
              R"(ok {"id":"1","name":"g","ownerId":"2","plan":"free","icon":null,"banner":null})"),
         CASE(Guild, R"(["1","g","2","free",null])", Bytes,
              "error: invalid length 5, expected struct Guild with 6 elements at line 1 column 25"),
         CASE(Guild, R"(["1","g","2","free",null,null,null])", Bytes,
              "error: trailing characters at line 1 column 31"),
         CASE(Guild, R"("g")", Bytes, "error: invalid type: string \"g\", expected struct Guild at line 1 column 3"),
         CASE(std::vector<Guild>, "[]", Bytes, "ok []"),
         CASE(std::vector<Guild>, R"([["1","g","2","free",null,null],{"id":"1"}])", Tree,
              "error: missing field `name`")},
        NODES(Guild, R"(["1","g","2","free",null])",
              "error: invalid length 5, expected struct Guild with 6 elements"),
    })));

// Written directly, a record keeps its declared key order, id first; by way of a value tree the
// keys come out in alphabetical order, banner first.
TEST(GuildValueTest, AValueTreeWritesTheKeysSorted) {
    auto guild = json::from_bytes<Guild>(kGuild);
    // Stops the test here on failure, since the next statement dereferences the result.
    ASSERT_TRUE(guild.has_value());
    EXPECT_EQ(json::to_json(json::to_value(*guild)),
              R"({"banner":null,"icon":"i1","id":"1","name":"Kestrel","ownerId":"2","plan":"pro"})");
}

// What the writer makes of a channel given only its five required keys: three nulls, an empty list
// and no key left out. The text is 136 bytes long; in the list row of the Channel table this puts
// the last letter of the bad null at column 142.
const std::string kMinimalChannel =
    R"({"id":"1","guildId":"2","kind":"text","name":"general","parentId":null,"position":0,)"
    R"("topic":null,"voice":null,"permissionOverwrites":[]})";

// The argument is raw JSON, so a name must bring its own quotes; that lets the rows pass an
// object, a number or a broken literal as well. It begins at column 32, which is where the error
// for 2 points.
std::string with_kind(const std::string& kind) {
    return R"({"id":"1","guildId":"2","kind":)" + kind + R"(,"name":"general","position":0})";
}
// Takes the bare name, unlike with_kind, and adds both the quotes and the "ok " prefix.
std::string minimal_as(const std::string& kind) {
    // Works on a copy, as the constant is shared by other rows.
    std::string out = kMinimalChannel;
    // The 6 is the length of "text" with its two quotes. The kind is the only place where that
    // quoted word occurs in the constant; if it went missing, replace would throw for a start past
    // the end.
    out.replace(out.find("\"text\""), 6, "\"" + kind + "\"");
    return "ok " + out;
}

// A malformed value ends the read at once, so position 1.5 is reported though guildId, kind and
// name are missing too. An unrecognised kind is accepted and written back as "unknown", and
// matching is case-sensitive: "Voice" falls there. A kind may also be an object with a single key.
// In the array form only the ninth element may be left out: eight pass and seven fail. One element
// too many is trailing characters on the stream but invalid length 10 in buffered content.
// 2147483648 is one past the largest i32.
INSTANTIATE_TEST_SUITE_P(
    Channel, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(Channel, R"({"position":0,"name":"general","kind":"text","guildId":"2","id":"1"})", Bytes,
              "ok " + kMinimalChannel),
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"text","name":"general"})", Bytes,
              "error: missing field `position` at line 1 column 55"),
         CASE(Channel, R"({"id":"1","guildId":"2","position":0})", Tree, "error: missing field `kind`"),
         CASE(Channel, R"({"id":"1","guild_id":"2","kind":"text","name":"n","position":0})", Tree,
              "error: missing field `guildId`"),
         // An ill-formed value is reported before a missing key.
         CASE(Channel, R"({"id":"1","position":1.5})", Bytes,
              "error: invalid type: floating point `1.5`, expected i32 at line 1 column 24"),
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"text","name":"n","position":0,"permissionOverwrites":null})",
              Bytes, "error: invalid type: null, expected a sequence at line 1 column 89"),
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"text","name":"n","position":2147483648})", Tree,
              "error: invalid value: integer `2147483648`, expected i32"),
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"text","name":"n","parentId":9,"position":0})", Tree,
              "error: invalid type: integer `9`, expected an unsigned 64-bit integer as a decimal string"),
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"text","name":"n","position":0,"permissionOverwrites":[],"permissionOverwrites":[]})",
              Bytes, "error: duplicate field `permissionOverwrites` at line 1 column 110"),
         // Any name but the four known ones is the catch-all, on every path.
         CASE(Channel, with_kind(R"("Voice")"), Bytes, minimal_as("unknown")),
         CASE(Channel, with_kind(R"("")"), Tree, minimal_as("unknown")),
         CASE(Channel, with_kind(R"("unknown")"), Buffered, minimal_as("unknown")),
         CASE(Channel, with_kind(R"("forum")"), Text, minimal_as("unknown")),
         CASE(Channel, with_kind(R"({"voice":null})"), Bytes, minimal_as("voice")),
         CASE(Channel, with_kind(R"({"stage":null})"), Tree, minimal_as("unknown")),
         CASE(Channel, with_kind(R"({"announcement":{}})"), Buffered, minimal_as("announcement")),
         CASE(Channel, with_kind("2"), Bytes,
              "error: invalid type: integer `2`, expected string or map at line 1 column 32"),
         CASE(Channel, with_kind("2"), Text,
              "error: invalid type: integer `2`, expected string or map at line 1 column 32"),
         CASE(Channel, with_kind("2"), Tree, "error: invalid type: integer `2`, expected string or map"),
         CASE(Channel, with_kind("2"), Buffered, "error: invalid type: integer `2`, expected string or map"),
         CASE(Channel, with_kind("nul"), Bytes, "error: expected ident at line 1 column 35"),
         CASE(Channel, with_kind("null"), Tree, "error: invalid type: null, expected string or map"),
         CASE(Channel, with_kind(R"({"voice":null,"text":null})"), Buffered,
              "error: invalid value: map, expected map with a single key"),
         // The overwrite list is the only defaulted element of the array form.
         CASE(Channel, R"(["1","2","text","general",null,0,null,null,[]])", Bytes, "ok " + kMinimalChannel),
         CASE(Channel, R"(["1","2","text","general",null,0,null,null])", Buffered, "ok " + kMinimalChannel),
         CASE(Channel, R"(["1","2","text","general",null,0,null])", Bytes,
              "error: invalid length 7, expected struct Channel with 9 elements at line 1 column 38"),
         CASE(Channel, R"(["1","2","text"])", Tree,
              "error: invalid length 3, expected struct Channel with 9 elements"),
         CASE(Channel, R"(["1","2","text","general",null,0,null,null,[],1])", Bytes,
              "error: trailing characters at line 1 column 47"),
         CASE(Channel, R"(["1","2","text","general",null,0,null,null,[],1])", Buffered,
              "error: invalid length 10, expected 9 elements in sequence"),
         // One bad nested value fails the record, one bad record the list.
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"voice","name":"n","position":0,"voice":{"audioProfile":"voice"}})",
              Tree, "error: missing field `maxBitrateKbps`"),
         CASE(Channel, R"({"id":"1","guildId":"2","kind":"text","name":"n","position":0,"permissionOverwrites":[{"target":{"type":"role","id":"1"},"allow":"1"}]})",
              Tree, "error: missing field `deny`"),
         CASE(std::vector<Channel>, "[" + kMinimalChannel + ",null]", Bytes,
              "error: invalid type: null, expected struct Channel at line 1 column 142")},
    })));

// Includes the "ok " prefix, unlike kMinimalChannel, so rows use it as it is. The user limit
// defaults to null and push-to-talk to false.
const std::string kMinimalVoice =
    R"(ok {"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":64,"forcePushToTalk":false})";
// The names as the unknown-variant error lists them; a new profile would have to be added here in
// the same order.
const std::string kProfiles = "one of `voice`, `hdVoice`, `studio`";

// This enumeration has no catch-all: "unknown" is refused here though the channel kind takes it.
// An empty object reports audioProfile, not maxUsers, because the latter has a default. A default
// covers an absent key only: forcePushToTalk set to null is an error, while maxUsers may be null
// and keeps 0 apart from it. In the array form the fourth element may be left out, so three
// elements pass and two fail with length 2. A fifth element is an invalid length in a tree.
INSTANTIATE_TEST_SUITE_P(
    VoiceSettings, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(VoiceSettings, R"({"maxBitrateKbps":64,"audioProfile":"voice"})", Bytes, kMinimalVoice),
         CASE(VoiceSettings, R"({"maxUsers":null,"audioProfile":"voice","maxBitrateKbps":64})", Tree, kMinimalVoice),
         CASE(VoiceSettings, R"({"maxUsers":0,"audioProfile":"studio","maxBitrateKbps":0})", Bytes,
              R"(ok {"maxUsers":0,"audioProfile":"studio","maxBitrateKbps":0,"forcePushToTalk":false})"),
         CASE(VoiceSettings, R"({})", Bytes, "error: missing field `audioProfile` at line 1 column 2"),
         CASE(VoiceSettings, R"({"maxBitrateKbps":64})", Tree, "error: missing field `audioProfile`"),
         CASE(VoiceSettings, R"({"audioProfile":"voice"})", Tree, "error: missing field `maxBitrateKbps`"),
         CASE(VoiceSettings, R"({"audioProfile":"Voice","maxBitrateKbps":64})", Bytes,
              "error: unknown variant `Voice`, expected " + kProfiles + " at line 1 column 23"),
         CASE(VoiceSettings, R"({"audioProfile":"unknown","maxBitrateKbps":64})", Buffered,
              "error: unknown variant `unknown`, expected " + kProfiles),
         CASE(VoiceSettings, R"({"audioProfile":{"studio":null},"maxBitrateKbps":64})", Bytes,
              R"(ok {"maxUsers":null,"audioProfile":"studio","maxBitrateKbps":64,"forcePushToTalk":false})"),
         CASE(VoiceSettings, R"({"audioProfile":"voice","maxBitrateKbps":null})", Tree,
              "error: invalid type: null, expected u32"),
         CASE(VoiceSettings, R"({"audioProfile":"voice","maxBitrateKbps":64,"forcePushToTalk":null})", Bytes,
              "error: invalid type: null, expected a boolean at line 1 column 66"),
         CASE(VoiceSettings, R"({"maxUsers":-1,"audioProfile":"voice","maxBitrateKbps":64})", Tree,
              "error: invalid value: integer `-1`, expected u32"),
         CASE(VoiceSettings, R"([null,"voice",64])", Bytes, kMinimalVoice),
         CASE(VoiceSettings, R"([null,"voice"])", Bytes,
              "error: invalid length 2, expected struct VoiceSettings with 4 elements at line 1 column 14"),
         CASE(VoiceSettings, R"([null,"voice",64,false,1])", Tree,
              "error: invalid length 5, expected fewer elements in array")},
        NODES(VoiceSettings, R"([null,"voice"])",
              "error: invalid length 2, expected struct VoiceSettings with 4 elements"),
    })));

// Nothing here is optional: the rows refuse a missing flag, a missing name and a null hoist. Color
// must fit a u32, so 4294967296 is one too large and -1 too small, and permissions must be a
// string even when the number would fit. The array form needs all eight elements. In the last row
// the role takes 137 bytes and a space follows, so the extra brace is at column 139.
INSTANTIATE_TEST_SUITE_P(
    Role, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(Role, R"({"id":"5","guildId":"1","name":"r","color":0,"position":0,"permissions":"0","hoist":false})",
              Bytes, "error: missing field `mentionable` at line 1 column 90"),
         CASE(Role, R"({"id":"5","guildId":"1","color":0,"position":0,"permissions":"0","mentionable":false})",
              Tree, "error: missing field `name`"),
         CASE(Role, R"({"id":"5","guildId":"1","name":"r","color":0,"position":0,"permissions":"0","hoist":null,"mentionable":false})",
              Bytes, "error: invalid type: null, expected a boolean at line 1 column 88"),
         CASE(Role, R"({"id":"5","guildId":"1","name":"r","color":4294967296,"position":0,"permissions":"0","hoist":false,"mentionable":false})",
              Tree, "error: invalid value: integer `4294967296`, expected u32"),
         CASE(Role, R"({"id":"5","guildId":"1","name":"r","color":-1,"position":0,"permissions":"0","hoist":false,"mentionable":false})",
              Buffered, "error: invalid value: integer `-1`, expected u32"),
         CASE(Role, R"({"id":"5","guildId":"1","name":"r","color":0,"position":0,"permissions":3,"hoist":false,"mentionable":false})",
              Tree, "error: invalid type: integer `3`, expected an unsigned 64-bit integer as a decimal string"),
         CASE(Role, R"(["5","1","r",0,0,"3",true,true])", Bytes,
              R"(ok {"id":"5","guildId":"1","name":"r","color":0,"position":0,"permissions":"3","hoist":true,"mentionable":true})"),
         CASE(Role, R"(["5","1","r",0,0,"3",true])", Bytes,
              "error: invalid length 7, expected struct Role with 8 elements at line 1 column 26"),
         CASE(Role, "3", Tree, "error: invalid type: integer `3`, expected struct Role"),
         // A reply body: white space may follow the role, nothing else.
         CASE(Role, kRole + " \r\n\t", Bytes, "ok " + kRole),
         CASE(Role, kRole + " {}", Bytes, "error: trailing characters at line 1 column 139")},
    })));

// The two keys a member may leave out, in their default form: a null nick and an empty role list.
// The "ok " prefix is included.
const std::string kMinimalMember =
    R"(ok {"userId":"7","guildId":"1","nick":null,"roleIds":[],"joinedAt":5})";

// A null nick is fine, but roleIds may only be absent, not null. When roleIds comes twice, the
// stream refuses it at the end of the second key, column 50, and the tree keeps the later, empty
// list. In a short array the defaulted list is filled in and the next field reports its own index.
// So three elements give "invalid length 4", because joinedAt at index 4 is what is missing, while
// two give length 2, because nick has no default in this form.
INSTANTIATE_TEST_SUITE_P(
    Member, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(Member, R"({"joinedAt":5,"guildId":"1","userId":"7"})", Bytes, kMinimalMember),
         CASE(Member, R"({"userId":"7","guildId":"1","nick":null,"joinedAt":5})", Buffered, kMinimalMember),
         CASE(Member, R"({"userId":"7","guildId":"1","roleIds":null,"joinedAt":5})", Bytes,
              "error: invalid type: null, expected a sequence at line 1 column 42"),
         CASE(Member, R"({"userId":"7","guildId":"1","roleIds":["1",2],"joinedAt":5})", Tree,
              "error: invalid type: integer `2`, expected an unsigned 64-bit integer as a decimal string"),
         CASE(Member, R"({"userId":"7","guildId":"1","joinedAt":"5"})", Tree,
              "error: invalid type: string \"5\", expected u64"),
         CASE(Member, R"({"user_id":"7","guildId":"1","joinedAt":5})", Tree, "error: missing field `userId`"),
         CASE(Member, R"({"userId":"7","guildId":"1","roleIds":[],"roleIds":[],"joinedAt":5})", Bytes,
              "error: duplicate field `roleIds` at line 1 column 50"),
         CASE(Member, R"({"userId":"7","guildId":"1","roleIds":["1"],"roleIds":[],"joinedAt":5})", Tree,
              kMinimalMember),
         // A defaulted list before the last field: short arrays report that field.
         CASE(Member, R"(["7","1",null,[],5])", Bytes, kMinimalMember),
         CASE(Member, R"(["7","1",null,[]])", Bytes,
              "error: invalid length 4, expected struct Member with 5 elements at line 1 column 17"),
         CASE(Member, R"(["7","1",null,[],5,6])", Bytes, "error: trailing characters at line 1 column 20")},
        NODES(Member, R"(["7","1",null])", "error: invalid length 4, expected struct Member with 5 elements"),
        NODES(Member, R"(["7","1"])", "error: invalid length 2, expected struct Member with 5 elements"),
    })));

// Four keys may be absent from the object form and are then written as null. In the array form
// each needs its place: the eight-element row spells out the nulls and passes, and the row without
// its last element fails with length 7. The use count is a u32, so -1 and 4294967296 are refused
// as values, not as types. A bare null is not an empty invite but a type error.
INSTANTIATE_TEST_SUITE_P(
    Invite, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(Invite, R"({"code":"abc","guildId":"1","uses":0,"createdAt":9})", Bytes,
              R"(ok {"code":"abc","guildId":"1","channelId":null,"inviterId":null,"maxUses":null,"uses":0,"expiresAt":null,"createdAt":9})"),
         CASE(Invite, R"({"createdAt":9,"guildId":"1"})", Tree, "error: missing field `code`"),
         CASE(Invite, R"({"code":"abc","guildId":"1","createdAt":9})", Bytes,
              "error: missing field `uses` at line 1 column 42"),
         CASE(Invite, R"({"code":"abc","guildId":"1","uses":-1,"createdAt":9})", Bytes,
              "error: invalid value: integer `-1`, expected u32 at line 1 column 37"),
         CASE(Invite, R"({"code":"abc","guildId":"1","uses":4294967296,"createdAt":9})", Tree,
              "error: invalid value: integer `4294967296`, expected u32"),
         CASE(Invite, R"({"code":"abc","guildId":1,"uses":0,"createdAt":9})", Tree,
              "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string"),
         CASE(Invite, R"({"code":"abc","code":"abc","guildId":"1","uses":0,"createdAt":9})", Bytes,
              "error: duplicate field `code` at line 1 column 20"),
         CASE(Invite, "null", Bytes, "error: invalid type: null, expected struct Invite at line 1 column 4"),
         // Optional fields get no exemption in the array form.
         CASE(Invite, R"(["abc","1",null,null,null,0,null])", Bytes,
              "error: invalid length 7, expected struct Invite with 8 elements at line 1 column 33"),
         CASE(std::vector<Invite>, "[]", Bytes, "ok []")},
        NODES(Invite, R"(["abc","1",null,null,null,0,null,9])",
              R"(ok {"code":"abc","guildId":"1","channelId":null,"inviterId":null,"maxUses":null,"uses":0,"expiresAt":null,"createdAt":9})"),
    })));

// The canonical output, tag first, whichever key order or array form the input used.
const std::string kRole1 = R"(ok {"type":"role","id":"1"})";
const std::string kMember7 = R"(ok {"type":"member","id":"7"})";
// Two names are joined by "or", where the three voice profiles are listed after "one of".
const std::string kTags = "`role` or `member`";
// What the error says was expected when the input is neither an object nor an array, and also when
// an array is too short.
const std::string kTargetText = "adjacently tagged enum OverwriteTarget";

// An id met before the tag is held back and decoded once the tag is known. So
// {"id":5,"type":"role"} fails at the closing brace, column 22, while with the tag first the same
// 5 fails where it stands, column 21. A second id is refused before either is decoded, so it wins
// over a bad id and a bad tag. A tree has already kept the last of any repeats, and buffered
// content still sees both. Only buffered arrays take a number as the tag: 0 is role, 1 is member,
// and 2 and -1 are out of range.
INSTANTIATE_TEST_SUITE_P(
    OverwriteTarget, GuildRecordTest,
    ::testing::ValuesIn(join({
        // Either key order, unknown keys anywhere; always written tag first.
        {CASE(OverwriteTarget, R"({"id":"1","type":"role"})", Bytes, kRole1),
         CASE(OverwriteTarget, R"({"x":1,"type":"member","y":[{}],"id":"7","z":null})", Bytes, kMember7),
         CASE(OverwriteTarget, R"({"type":{"member":null},"id":"7"})", Bytes, kMember7),
         // The key algorithm: which error wins.
         CASE(OverwriteTarget, R"({"id":"1","id":"2","type":"role"})", Bytes,
              "error: duplicate field `id` at line 1 column 14"),
         CASE(OverwriteTarget, R"({"id":5,"id":"2","type":"bad"})", Bytes,
              "error: duplicate field `id` at line 1 column 12"),
         CASE(OverwriteTarget, R"({"type":"role","type":"role","id":"1"})", Bytes,
              "error: duplicate field `type` at line 1 column 21"),
         CASE(OverwriteTarget, R"({"type":"role","id":"1","type":"role"})", Bytes,
              "error: duplicate field `type` at line 1 column 30"),
         CASE(OverwriteTarget, R"({"id":"1","type":"role","u":0,"id":"1"})", Text,
              "error: duplicate field `id` at line 1 column 34"),
         CASE(OverwriteTarget, R"({"type":"role"})", Bytes, "error: missing field `id` at line 1 column 15"),
         CASE(OverwriteTarget, R"({"id":"1","u":2})", Bytes, "error: missing field `type` at line 1 column 16"),
         CASE(OverwriteTarget, R"({"u":2})", Bytes, "error: missing field `type` at line 1 column 7"),
         // An id met first is decoded only after the tag: a bad tag wins over a bad id.
         CASE(OverwriteTarget, R"({"id":5,"type":"role"})", Bytes,
              "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal "
              "string at line 1 column 22"),
         CASE(OverwriteTarget, R"({"id":5,"type":"Role"})", Bytes,
              "error: unknown variant `Role`, expected " + kTags + " at line 1 column 21"),
         CASE(OverwriteTarget, R"({"type":"Role","id":5})", Bytes,
              "error: unknown variant `Role`, expected " + kTags + " at line 1 column 14"),
         CASE(OverwriteTarget, R"({"id":[1,{"a":[]}],"type":"member"})", Bytes,
              "error: invalid type: sequence, expected an unsigned 64-bit integer as a decimal "
              "string at line 1 column 35"),
         CASE(OverwriteTarget, R"({"type":"role","id":5})", Bytes,
              "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal "
              "string at line 1 column 21"),
         // A tag of another JSON type, or a misspelt literal, on every path: the tag's reader
         // expects a variant identifier (an enumeration's value expects a string or map, as
         // the channel kind above).
         CASE(OverwriteTarget, R"({"type":5,"id":"5"})", Bytes,
              "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"),
         CASE(OverwriteTarget, R"({"type":5,"id":"5"})", Text,
              "error: invalid type: integer `5`, expected variant identifier at line 1 column 9"),
         CASE(OverwriteTarget, R"({"type":5,"id":"5"})", Tree,
              "error: invalid type: integer `5`, expected variant identifier"),
         CASE(OverwriteTarget, R"({"type":5,"id":"5"})", Buffered,
              "error: invalid type: integer `5`, expected variant identifier"),
         CASE(OverwriteTarget, R"({"id":"5","type":true})", Bytes,
              "error: invalid type: boolean `true`, expected variant identifier at line 1 column 21"),
         CASE(OverwriteTarget, R"({"id":"5","type":true})", Tree,
              "error: invalid type: boolean `true`, expected variant identifier"),
         CASE(OverwriteTarget, R"({"type":null,"id":"5"})", Text,
              "error: invalid type: null, expected variant identifier at line 1 column 12"),
         CASE(OverwriteTarget, R"({"type":["role"],"id":"5"})", Buffered,
              "error: invalid type: sequence, expected variant identifier"),
         CASE(OverwriteTarget, R"({"type":tru,"id":"5"})", Bytes, "error: expected ident at line 1 column 12"),
         CASE(OverwriteTarget, R"({"type":tru,"id":"5"})", Text, "error: expected ident at line 1 column 12"),
         CASE(OverwriteTarget, R"({"type":tru,"id":"5"})", Tree,
              "parse error: expected ident at line 1 column 12"),
         CASE(OverwriteTarget, R"({"type":tru,"id":"5"})", Buffered,
              "parse error: expected ident at line 1 column 12"),
         // A tree has collapsed repeats and sorts `id` before `type`.
         CASE(OverwriteTarget, R"({"type":"role","id":"1","type":"member"})", Tree, R"(ok {"type":"member","id":"1"})"),
         CASE(OverwriteTarget, R"({"type":"x","id":5})", Tree, "error: unknown variant `x`, expected " + kTags),
         CASE(OverwriteTarget, R"({"type":{"member":{}},"id":"7"})", Tree, "error: invalid type: map, expected unit"),
         CASE(OverwriteTarget, R"({"type":{"member":{}},"id":"7"})", Buffered, kMember7),
         // Buffered content keeps order and repeats.
         CASE(OverwriteTarget, R"({"id":"1","id":"2","type":"role"})", Buffered, "error: duplicate field `id`"),
         CASE(OverwriteTarget, R"({"type":"role","type":"x","id":"2"})", Buffered, "error: duplicate field `type`"),
         // Array form: a plain string tag; the numeric tag only in buffered content.
         CASE(OverwriteTarget, R"(["member","7"])", Bytes, kMember7),
         CASE(OverwriteTarget, R"([{"member":null},"7"])", Bytes,
              "error: invalid type: map, expected variant identifier at line 1 column 1"),
         CASE(OverwriteTarget, R"([1,"7"])", Bytes,
              "error: invalid type: integer `1`, expected variant identifier at line 1 column 2"),
         CASE(OverwriteTarget, R"([1,"7"])", Tree, "error: invalid type: integer `1`, expected variant identifier"),
         CASE(OverwriteTarget, R"([1,"7"])", Buffered, kMember7),
         CASE(OverwriteTarget, R"([0,"1"])", Buffered, kRole1),
         CASE(OverwriteTarget, R"([2,"1"])", Buffered,
              "error: invalid value: integer `2`, expected variant index 0 <= i < 2"),
         CASE(OverwriteTarget, R"([-1,"1"])", Buffered,
              "error: invalid value: integer `-1`, expected variant index 0 <= i < 2"),
         CASE(OverwriteTarget, R"(["Member","7"])", Buffered, "error: unknown variant `Member`, expected " + kTags),
         CASE(OverwriteTarget, R"(["role"])", Bytes,
              "error: invalid length 1, expected " + kTargetText + " at line 1 column 8"),
         CASE(OverwriteTarget, R"(["role","1",2])", Bytes, "error: trailing characters at line 1 column 13"),
         CASE(OverwriteTarget, R"(["role","1",2])", Tree, "error: invalid length 3, expected fewer elements in array"),
         CASE(OverwriteTarget, R"(["role","1",2])", Buffered, "error: invalid length 3, expected 2 elements in sequence"),
         CASE(OverwriteTarget, "true", Bytes,
              "error: invalid type: boolean `true`, expected " + kTargetText + " at line 1 column 4")},
        NODES(OverwriteTarget, R"({"id":"7","type":"member"})", kMember7),
        NODES(OverwriteTarget, R"({"type":"role"})", "error: missing field `id`"),
        NODES(OverwriteTarget, R"({"id":"1"})", "error: missing field `type`"),
        NODES(OverwriteTarget, R"({})", "error: missing field `type`"),
        NODES(OverwriteTarget, R"({"id":5,"type":"nope"})", "error: unknown variant `nope`, expected " + kTags),
        NODES(OverwriteTarget, R"({"id":5,"type":"role"})",
              "error: invalid type: integer `5`, expected an unsigned 64-bit integer as a decimal string"),
        NODES(OverwriteTarget, "[]", "error: invalid length 0, expected " + kTargetText),
        NODES(OverwriteTarget, "\"role\"", "error: invalid type: string \"role\", expected " + kTargetText),
    })));

// The three keys are all required, and an empty start such as {"deny":"1"} names target, the first
// one missing. The nested target keeps its own rules: it may come with id first, as an array, or
// in buffered content with a numeric tag, where [1,"7"] is member 7, and it is written back as an
// object with the tag first. The outer array form needs three elements, so two fail with length 2
// on each path tried.
INSTANTIATE_TEST_SUITE_P(
    PermissionOverwrite, GuildRecordTest,
    ::testing::ValuesIn(join({
        {CASE(PermissionOverwrite, R"({"deny":"0","allow":"0","target":{"id":"7","type":"member"}})", Bytes,
              R"(ok {"target":{"type":"member","id":"7"},"allow":"0","deny":"0"})"),
         CASE(PermissionOverwrite, R"({"target":{"type":"role","id":"1"},"allow":"1"})", Bytes,
              "error: missing field `deny` at line 1 column 47"),
         CASE(PermissionOverwrite, R"({"deny":"1"})", Tree, "error: missing field `target`"),
         CASE(PermissionOverwrite, R"({"target":{"type":"role","id":"1"},"allow":1,"deny":"0"})", Tree,
              "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string"),
         CASE(PermissionOverwrite, R"({"target":{"type":"role","id":"1"},"allow":"1","allow":"1","deny":"0"})",
              Bytes, "error: duplicate field `allow` at line 1 column 54"),
         CASE(PermissionOverwrite, R"([{"type":"role","id":"1"},"3","4"])", Bytes,
              R"(ok {"target":{"type":"role","id":"1"},"allow":"3","deny":"4"})"),
         CASE(PermissionOverwrite, R"([["member","7"],"3","4"])", Buffered,
              R"(ok {"target":{"type":"member","id":"7"},"allow":"3","deny":"4"})"),
         CASE(PermissionOverwrite, R"([[1,"7"],"3","4"])", Buffered,
              R"(ok {"target":{"type":"member","id":"7"},"allow":"3","deny":"4"})"),
         CASE(PermissionOverwrite, R"([{"type":"role","id":"1"},"3"])", Bytes,
              "error: invalid length 2, expected struct PermissionOverwrite with 3 elements at line 1 column 30")},
        NODES(PermissionOverwrite, R"([{"type":"role","id":"1"},"3"])",
              "error: invalid length 2, expected struct PermissionOverwrite with 3 elements"),
    })));

// The debug form is separate from the JSON form: fields have snake_case names such as owner_id,
// ids are wrapped in their type name, and optional values show as Some or None.
TEST(GuildDebugTest, DiagnosticFormsNameTheTypeAndItsFields) {
    // The plan appears as the enumerator Pro, not as the "pro" of the JSON text.
    EXPECT_EQ(debug_string(*json::from_bytes<Guild>(kGuild)),
              "Guild { id: Snowflake(1), name: \"Kestrel\", owner_id: Snowflake(2), plan: Pro, "
              "icon: Some(\"i1\"), banner: None }");
    // Built in code, not decoded, to put a named permission next to an empty set, which the braces
    // give for deny.
    PermissionOverwrite o{OverwriteTarget::member(Snowflake(7)), Permissions::VIEW_CHANNEL, {}};
    // A set flag prints by its name and an empty set as 0x0, so the two fields show both forms.
    EXPECT_EQ(debug_string(o),
              "PermissionOverwrite { target: Member(Snowflake(7)), allow: Permissions(VIEW_CHANNEL), "
              "deny: Permissions(0x0) }");
    // An empty nick prints as Some("") and so stays apart from None. The role ids keep their
    // decoded order.
    EXPECT_EQ(debug_string(*json::from_bytes<Member>(kMember)),
              "Member { user_id: Snowflake(7), guild_id: Snowflake(1), nick: Some(\"\"), role_ids: "
              "[Snowflake(5), Snowflake(1)], joined_at: Timestamp(1767225600000) }");
    // A lone enumerator prints without its type name.
    EXPECT_EQ(debug_string(ChannelKind::Announcement), "Announcement");
}

}  // namespace
}  // namespace protocol::model
