// Records built from field tables, on every decode path.
#include <gtest/gtest.h>

#include "entitlements/plan.hpp"
#include "protocol/json/args.hpp"
#include "protocol/model/debug_form.hpp"
#include "protocol/snowflake.hpp"
#include "protocol/timestamp.hpp"
#include "test_support.hpp"

namespace protocol {

// A record with every input rule: required, optional, defaulted.
struct Sample {
    // Required, and null does not count as a value: {"code":null} fails as a wrong type, not as a
    // missing field.
    std::string code;
    // Travels as a decimal string in JSON: the cases refuse a bare 1, while "+001" on the text
    // path is accepted and written back as "1".
    Snowflake guild_id;
    // An absent key and an explicit null both read as nullopt, and nullopt is written as null
    // because the table gives this field no omission rule.
    std::optional<Snowflake> channel_id;
    // The initialiser only serves a Sample built in code. The table marks the key as required, so
    // input without it does not fall back to 0. Values must be integers within 32 unsigned bits:
    // -1, 4294967296 and 1.0 are each refused.
    std::uint32_t uses = 0;
    // May be left out, which gives an empty list, but may not be null: null is reported as a wrong
    // type where a sequence is expected.
    std::vector<Snowflake> role_ids;
    Timestamp created_at;
};

// Omission rules on output.
struct Sparse {
    std::optional<std::string> note;
    std::vector<std::uint32_t> tags;
    // False is also what an absent key reads as, so leaving it out of the output loses nothing.
    bool pinned = false;
    // Holds one of three states: untouched, cleared or set. Only the untouched state counts as
    // absent on output; a cleared topic must still be written, as null.
    json::Patch<std::string> topic;
};

// Two required, eight defaulted, one required: a short array reports the last.
struct Wide {
    // All members start at 0, so a defaulted field that was skipped looks the same as one given as
    // 0; the test therefore checks the error text and not the values.
    std::uint32_t a = 0, b = 0, c = 0, d = 0, e = 0, f = 0, g = 0, h = 0, i = 0, j = 0, k = 0;
};

}  // namespace protocol

// The table takes pointers to members, so it has to follow the complete struct, and it must come
// before the first use that would instantiate Record for this type.
template <>
struct protocol::json::Record<protocol::Sample> {
    // Appears in messages, as in "expected struct Sample", and opens the debug form, so changing
    // it changes the expected texts below.
    static constexpr std::string_view name = "Sample";
    // The order of entries is behaviour, not layout: it sets the position of each value in the
    // array form, which missing key is reported first, the order of keys on output and the order
    // in the debug form. Moving an entry breaks expectations of all four kinds.
    static constexpr auto fields = std::tuple{
        field("code", &Sample::code),
        field("guildId", &Sample::guild_id),
        field("channelId", &Sample::channel_id, In::Optional),
        field("uses", &Sample::uses),
        field("roleIds", &Sample::role_ids, In::Defaulted),
        field("createdAt", &Sample::created_at),
    };
};

template <>
struct protocol::json::Record<protocol::Sparse> {
    static constexpr std::string_view name = "Sparse";
    // Each output rule that can drop a key is paired with an input rule that accepts its absence.
    // Keep them paired when adding a field, or a record could write JSON that it cannot read back.
    static constexpr auto fields = std::tuple{
        field("note", &Sparse::note, In::Optional, Out::OmitWhenAbsent),
        field("tags", &Sparse::tags, In::Defaulted, Out::OmitWhenEmpty),
        field("pinned", &Sparse::pinned, In::Defaulted, Out::OmitWhenFalse),
        field("topic", &Sparse::topic, In::Defaulted, Out::OmitWhenAbsent),
    };
};

template <>
struct protocol::json::Record<protocol::Wide> {
    static constexpr std::string_view name = "Wide";
    // The entry for k has no input rule although eight defaulted ones precede it. That gap is what
    // separates the number of elements supplied from the index of the field that is missing.
    static constexpr auto fields = std::tuple{
        field("a", &Wide::a), field("b", &Wide::b),
        field("c", &Wide::c, In::Defaulted), field("d", &Wide::d, In::Defaulted),
        field("e", &Wide::e, In::Defaulted), field("f", &Wide::f, In::Defaulted),
        field("g", &Wide::g, In::Defaulted), field("h", &Wide::h, In::Defaulted),
        field("i", &Wide::i, In::Defaulted), field("j", &Wide::j, In::Defaulted),
        field("k", &Wide::k),
    };
};

namespace protocol::json {
namespace {

using testing::Path;

// Keys stand in table order and channelId is spelt out as null, so encoding the decoded record
// gives this same text back.
constexpr std::string_view kGood =
    R"({"code":"abc","guildId":"1","channelId":null,"uses":2,"roleIds":["9","10"],"createdAt":5})";

struct RecordCase {
    std::string input;
    Path path;
    // The whole outcome as text: "ok " and the record encoded again, or "error: " and the message.
    // One comparison thus covers the values, the defaults filled in and, on the streaming paths,
    // the position.
    std::string expected;
};

// Holds no state; it exists so that every table row runs as its own test and one failing row does
// not hide the others.
class SampleTest : public ::testing::TestWithParam<RecordCase> {};

TEST_P(SampleTest, Decodes) {
    const auto& c = GetParam();
    EXPECT_EQ(testing::decode<Sample>(c.input, c.path), c.expected)
        << testing::path_name(c.path) << ": " << c.input;
}

const std::string kGoodOut =
    R"(ok {"code":"abc","guildId":"1","channelId":null,"uses":2,"roleIds":["9","10"],"createdAt":5})";

// Streaming errors carry a line and column, while decoding from a tree or the buffered form has no
// position to give. In the array form a defaulted field may be passed over but an optional one may
// not: ["abc","1",null,2] skips roleIds at index 4 and fails at createdAt, index 5, whereas
// ["abc","1"] already fails at channelId, index 2. With seven elements the stream stops at the
// extra 6 in column 24, while the other two paths count the whole array and report 7.
INSTANTIATE_TEST_SUITE_P(
    Paths, SampleTest,
    ::testing::Values(
        RecordCase{std::string(kGood), Path::Bytes, kGoodOut},
        RecordCase{std::string(kGood), Path::Tree, kGoodOut},
        RecordCase{std::string(kGood), Path::Buffered, kGoodOut},
        // Unknown keys are ignored with their values, in any order.
        RecordCase{R"({"x":[1,{"y":[]}],"createdAt":5,"uses":2,"guildId":"1","code":"abc","roleIds":["9","10"]})",
                   Path::Bytes, kGoodOut},
        // Keys are matched as decoded text however they are spelt: escaped, with white
        // space around the colon, or sharing a field's first letters; and a repeat is one
        // whether or not either spelling is plain.
        RecordCase{R"({"\u0063ode":"abc","guildId" :"1","channelId": null,"uses"
:2,"roleIds":["9","10"],"createdAt":5})",
                   Path::Bytes, kGoodOut},
        RecordCase{R"({"cod":1,"codex":2,"guildIdx":3,"code":"abc","guildId":"1","uses":2,"roleIds":["9","10"],"createdAt":5})",
                   Path::Bytes, kGoodOut},
        RecordCase{R"({"code":"a","c\u006fde":"b","guildId":"1","uses":0,"createdAt":0})", Path::Bytes,
                   "error: duplicate field `code` at line 1 column 23"},
        RecordCase{R"({"c\u006fde":"a","code":"b","guildId":"1","uses":0,"createdAt":0})", Path::Bytes,
                   "error: duplicate field `code` at line 1 column 23"},
        RecordCase{R"({"guildId":"1","uses":0,"createdAt":0,"code":"a","code":"b"})", Path::Bytes,
                   "error: duplicate field `code` at line 1 column 55"},
        // Absent optional and defaulted keys.
        RecordCase{R"({"code":"a","guildId":"1","uses":0,"createdAt":0})", Path::Bytes,
                   R"(ok {"code":"a","guildId":"1","channelId":null,"uses":0,"roleIds":[],"createdAt":0})"},
        // The first missing required key in declaration order.
        RecordCase{R"({"uses":1,"code":"a"})", Path::Bytes,
                   "error: missing field `guildId` at line 1 column 21"},
        RecordCase{R"({"uses":1,"code":"a"})", Path::Tree, "error: missing field `guildId`"},
        // Repeats fail on the stream but the last wins once parsed into a tree.
        RecordCase{R"({"code":"a","code":"b","guildId":"1","uses":0,"createdAt":0})", Path::Bytes,
                   "error: duplicate field `code` at line 1 column 18"},
        RecordCase{R"({"code":"a","code":"b","guildId":"1","uses":0,"createdAt":0})", Path::Tree,
                   R"(ok {"code":"b","guildId":"1","channelId":null,"uses":0,"roleIds":[],"createdAt":0})"},
        RecordCase{R"({"code":"a","code":"b","guildId":"1","uses":0,"createdAt":0})", Path::Buffered,
                   "error: duplicate field `code`"},
        // A required field given as null.
        RecordCase{R"({"code":null})", Path::Bytes,
                   "error: invalid type: null, expected a string at line 1 column 12"},
        RecordCase{R"({"code":"a","guildId":"1","uses":0,"createdAt":0,"roleIds":null})", Path::Bytes,
                   "error: invalid type: null, expected a sequence at line 1 column 63"},
        RecordCase{R"({"code":"a","guildId":"1","uses":-1,"createdAt":0})", Path::Bytes,
                   "error: invalid value: integer `-1`, expected u32 at line 1 column 35"},
        RecordCase{R"({"code":"a","guildId":"1","uses":4294967296,"createdAt":0})", Path::Tree,
                   "error: invalid value: integer `4294967296`, expected u32"},
        RecordCase{R"({"code":"a","guildId":"1","uses":1.0,"createdAt":0})", Path::Buffered,
                   "error: invalid type: floating point `1.0`, expected u32"},
        RecordCase{"5", Path::Bytes, "error: invalid type: integer `5`, expected struct Sample at line 1 column 1"},
        RecordCase{"\"x\"", Path::Tree, "error: invalid type: string \"x\", expected struct Sample"},
        // The array form.
        RecordCase{R"(["abc","1",null,2,["9","10"],5])", Path::Bytes, kGoodOut},
        RecordCase{R"(["abc","1",null,2])", Path::Bytes,
                   "error: invalid length 5, expected struct Sample with 6 elements at line 1 column 18"},
        RecordCase{R"(["abc","1"])", Path::Tree,
                   "error: invalid length 2, expected struct Sample with 6 elements"},
        RecordCase{R"(["abc","1",null,2,[],5,6])", Path::Bytes,
                   "error: trailing characters at line 1 column 24"},
        RecordCase{R"(["abc","1",null,2,[],5,6])", Path::Tree,
                   "error: invalid length 7, expected fewer elements in array"},
        RecordCase{R"(["abc","1",null,2,[],5,6])", Path::Buffered,
                   "error: invalid length 7, expected 6 elements in sequence"},
        // Ids are read from strings only.
        RecordCase{R"({"code":"a","guildId":1})", Path::Bytes,
                   "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal "
                   "string at line 1 column 23"},
        RecordCase{R"({"code":"a","guildId":"+001","uses":0,"createdAt":0})", Path::Text,
                   R"(ok {"code":"a","guildId":"1","channelId":null,"uses":0,"roleIds":[],"createdAt":0})"}));

TEST(RecordTest, ShortArrayReportsThePositionOfTheFieldThatIsMissing) {
    // The three numbers fill a, b and c; d to j, at indexes 3 to 9, take their defaults; k at
    // index 10 is required and has nothing to read. The length reported is therefore 10 and not 3,
    // and column 7 is the closing bracket.
    EXPECT_EQ(testing::decode<Wide>("[1,2,3]", Path::Bytes),
              "error: invalid length 10, expected struct Wide with 11 elements at line 1 column 7");
    // The same count without a position, so the index logic must agree between the streaming and
    // the buffered reader.
    EXPECT_EQ(testing::decode<Wide>("[1,2,3]", Path::Buffered),
              "error: invalid length 10, expected struct Wide with 11 elements");
}

TEST(RecordTest, OutputRulesOmitWhatTheTableSays) {
    Sparse empty;
    // With every field in its default state all four rules apply, and the result is still a valid
    // empty object.
    EXPECT_EQ(to_json(empty), "{}");
    Sparse full{"n", {1}, true, Patch<std::string>::set("t")};
    EXPECT_EQ(to_json(full), R"({"note":"n","tags":[1],"pinned":true,"topic":"t"})");
    Sparse cleared;
    // Only the last entry of the table is written here, which also shows that omitted fields leave
    // no stray comma in front of it.
    cleared.topic = Patch<std::string>::clear();
    EXPECT_EQ(to_json(cleared), R"({"topic":null})");
}

// Each field under its member's name, the key in snake_case, in table order.
TEST(RecordTest, DebugFormComesFromTheFieldTable) {
    // Initialised by position, so the order of Sample's members matters here as well as the order
    // of its table. The quote inside the code checks that strings are escaped in the debug form.
    const Sample filled{"a\"b", Snowflake(1), Snowflake(2), 3, {Snowflake(4), Snowflake(5)},
                        Timestamp{6}};
    EXPECT_EQ(debug_string(filled),
              R"(Sample { code: "a\"b", guild_id: Snowflake(1), channel_id: Some(Snowflake(2)), )"
              R"(uses: 3, role_ids: [Snowflake(4), Snowflake(5)], created_at: Timestamp(6) })");
    // Nothing is omitted for being empty or zero: the debug form prints all six fields, with None
    // for the absent channel.
    EXPECT_EQ(debug_string(Sample{}),
              R"(Sample { code: "", guild_id: Snowflake(0), channel_id: None, uses: 0, )"
              R"(role_ids: [], created_at: Timestamp(0) })");
    // Checked directly because Sample's keys have at most one capital each; this key needs an
    // underscore at three places.
    EXPECT_EQ(model::debug::member_name("maxMusicBitrateKbps"), "max_music_bitrate_kbps");
}

TEST(RecordTest, ValueTreeWritesKeysSorted) {
    Sample s{"abc", Snowflake(1), std::nullopt, 2, {}, Timestamp{5}};
    // Going through a value tree loses the table order: channelId now comes before code and uses
    // moves to the end, while encoding the record directly keeps the order seen in kGoodOut.
    EXPECT_EQ(to_json(to_value(s)),
              R"({"channelId":null,"code":"abc","createdAt":5,"guildId":"1","roleIds":[],"uses":2})");
}

struct EnumCase {
    std::string input;
    Path path;
    std::string expected;
};

// Separate from the record fixture because a plan is decoded by the enum rules: either a bare
// string or a map with the name as its single key.
class PlanEnumTest : public ::testing::TestWithParam<EnumCase> {};

TEST_P(PlanEnumTest, Decodes) {
    const auto& c = GetParam();
    EXPECT_EQ(testing::decode<entitlements::PlanId>(c.input, c.path), c.expected)
        << testing::path_name(c.path) << ": " << c.input;
}

// Shared by the enum and the argument tests. It lists the names in the order the message gives
// them, so a plan added, renamed or moved has to be changed here too.
const std::string kPlans = "one of `free`, `standard`, `pro`, `community`, `internal`";

// In the map form the value must be a unit. Null is one on every path, but an empty map passes
// only from the buffered form; bytes and tree refuse it. A second key is also refused in two ways:
// the stream wants the closing brace after null and reports column 11, the last byte it consumed,
// while the tree sees the whole map and asks for a single key. The sequence case reports column 0
// because the bracket has been looked at but not consumed.
INSTANTIATE_TEST_SUITE_P(
    Paths, PlanEnumTest,
    ::testing::Values(
        EnumCase{"\"pro\"", Path::Bytes, "ok \"pro\""},
        EnumCase{"{\"pro\":null}", Path::Bytes, "ok \"pro\""},
        EnumCase{"{\"pro\":null}", Path::Tree, "ok \"pro\""},
        EnumCase{"{\"pro\":{}}", Path::Buffered, "ok \"pro\""},
        EnumCase{"{\"pro\":{}}", Path::Bytes, "error: invalid type: map, expected unit at line 1 column 7"},
        EnumCase{"{\"pro\":{}}", Path::Tree, "error: invalid type: map, expected unit"},
        EnumCase{"{\"pro\":null,\"free\":null}", Path::Bytes, "error: expected value at line 1 column 11"},
        EnumCase{"{\"pro\":null,\"free\":null}", Path::Tree,
                 "error: invalid value: map, expected map with a single key"},
        EnumCase{"\"Pro\"", Path::Bytes, "error: unknown variant `Pro`, expected " + kPlans + " at line 1 column 5"},
        EnumCase{"\"PRO\"", Path::Tree, "error: unknown variant `PRO`, expected " + kPlans},
        EnumCase{"{\"gold\":null}", Path::Buffered, "error: unknown variant `gold`, expected " + kPlans},
        // A value of another JSON type is named on every path; a misspelt literal stops
        // the streaming readers where it breaks (the tree's parse, before any decoder).
        EnumCase{"5", Path::Bytes, "error: invalid type: integer `5`, expected string or map at line 1 column 1"},
        EnumCase{"5", Path::Text, "error: invalid type: integer `5`, expected string or map at line 1 column 1"},
        EnumCase{"5", Path::Tree, "error: invalid type: integer `5`, expected string or map"},
        EnumCase{"5", Path::Buffered, "error: invalid type: integer `5`, expected string or map"},
        EnumCase{" true", Path::Bytes, "error: invalid type: boolean `true`, expected string or map at line 1 column 5"},
        EnumCase{"true", Path::Tree, "error: invalid type: boolean `true`, expected string or map"},
        EnumCase{"null", Path::Text, "error: invalid type: null, expected string or map at line 1 column 4"},
        EnumCase{"null", Path::Buffered, "error: invalid type: null, expected string or map"},
        EnumCase{"[\"pro\"]", Path::Bytes, "error: invalid type: sequence, expected string or map at line 1 column 0"},
        EnumCase{"[\"pro\"]", Path::Tree, "error: invalid type: sequence, expected string or map"},
        EnumCase{"tru ", Path::Bytes, "error: expected ident at line 1 column 4"},
        EnumCase{"nul ", Path::Text, "error: expected ident at line 1 column 4"},
        EnumCase{"fals", Path::Tree, "parse error: EOF while parsing a value at line 1 column 4"},
        EnumCase{"{}", Path::Bytes, "error: expected value at line 1 column 2"},
        EnumCase{"{}", Path::Buffered, "error: invalid value: map, expected map with a single key"}));

TEST(EnumTest, EveryPlanNameRoundTrips) {
    // Walks the enum's own name table, so a new plan is covered without touching this test.
    for (auto name : EnumNames<entitlements::PlanId>::names) {
        std::string json = "\"" + std::string(name) + "\"";
        EXPECT_EQ(testing::decode<entitlements::PlanId>(json, Path::Bytes), "ok " + json);
    }
}

TEST(EnumTest, TwoNamesReadAsAlternatives) {
    const std::string_view names[] = {"friend", "incoming"};
    // The count is passed separately from the array and must match it. Two names are joined with
    // "or", where the five plans above are listed after "one of". No reader is involved, so the
    // text has no position.
    EXPECT_EQ(unknown_variant("x", names, 2).error().text(),
              "unknown variant `x`, expected `friend` or `incoming`");
}

TEST(ArgsTest, ReadsArgumentsWithTheShellTexts) {
    // Dereferenced without a check because the literal is well formed; the wrong values in it, bad
    // and plan, are wrong only for the types asked for later.
    auto tree = *parse_tree(R"({"guildId":"7","channelId":null,"bad":5,"plan":"gold"})");
    auto args = Args::json("get_guild", tree);
    EXPECT_EQ(args.required<Snowflake>("guildId"), Snowflake(7));
    // Success holding nullopt, not a failure: for an optional argument null and a missing key mean
    // the same.
    EXPECT_EQ(args.optional<Snowflake>("channelId").value(), std::nullopt);
    EXPECT_EQ(args.optional<Snowflake>("missing").value(), std::nullopt);
    // A missing key is reported before any decoding, with its own text. The next check differs:
    // there the key is present, so its null reaches the Snowflake decoder and comes back as a
    // wrong type wrapped with the key and the command.
    EXPECT_EQ(args.required<Snowflake>("missing").error(), "command get_guild missing required key missing");
    EXPECT_EQ(args.required<Snowflake>("channelId").error(),
              "invalid args `channelId` for command `get_guild`: invalid type: null, expected an "
              "unsigned 64-bit integer as a decimal string");
    // Optional excuses absence only; a value that is present but of the wrong type is still an
    // error.
    EXPECT_EQ(args.optional<Snowflake>("bad").error(),
              "invalid args `bad` for command `get_guild`: invalid type: integer `5`, expected an "
              "unsigned 64-bit integer as a decimal string");
    EXPECT_EQ(args.required<entitlements::PlanId>("plan").error(),
              "invalid args `plan` for command `get_guild`: unknown variant `gold`, expected " + kPlans);

    // A bytes payload has no keys to look up, so even an optional argument is an error here and
    // does not quietly become nullopt.
    auto raw = Args::bytes("upload_attachment");
    EXPECT_EQ(raw.optional<Snowflake>("channelId").error(),
              "command upload_attachment expected a value for key channelId but the IPC call used a "
              "bytes payload");
}

TEST(ArgsTest, PatchArgumentsHaveThreeStates) {
    auto tree = *parse_tree(R"({"topic":null,"name":"x"})");
    auto args = Args::json("update_channel", tree);
    // Null asks for the topic to be cleared, while the missing parent below means leave it alone.
    // Reading these through optional would merge the two, since it gives nullopt for both.
    EXPECT_TRUE(args.patch<std::string>("topic")->is_clear());
    EXPECT_TRUE(args.patch<std::string>("parent")->is_keep());
    EXPECT_EQ(args.patch<std::string>("name")->value(), "x");
}

}  // namespace
}  // namespace protocol::json
