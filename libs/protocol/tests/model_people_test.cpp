// People, message and voice-state records: their JSON forms on every decode
// path, the presence version rule and the diagnostic texts.
#include <gtest/gtest.h>

#include "protocol/gateway/event.hpp"
#include "protocol/json/args.hpp"
#include "protocol/model/dm.hpp"
#include "protocol/model/message.hpp"
#include "protocol/model/presence.hpp"
#include "protocol/model/relationship.hpp"
#include "protocol/model/user.hpp"
#include "protocol/model/voice.hpp"
#include "test_support.hpp"

namespace protocol {
namespace {

using gateway::event::PresenceUpdate;
using model::Attachment;
using model::DmChannel;
using model::Me;
using model::Message;
using model::Platform;
using model::PresenceStatus;
using model::Relationship;
using model::RelationshipKind;
using model::StatusSetting;
using model::User;
using model::VoiceState;
using testing::Path;

// One document on one path, for any of the records: the decode outcome as
// "ok <json written back>" or "error: <text>".
struct Case {
    // A plain function pointer with the record type erased, so one table type can hold rows for
    // users, messages, enums, lists and optionals alike. The type is fixed when a row names
    // `of<T>`. After that the test body sees just text going in and text coming out.
    std::string (*decode)(std::string_view, Path);
    // The document as an owned string, since many rows are joined from fragments such as
    // `kUserJson` at run time. It is also the text that identifies a row when it fails.
    std::string input;
    Path path;
    // Compared as one whole string, so key order, written nulls, left-out keys and columns all
    // count. After "ok " comes the record written back, not the input: an input with two keys is
    // expected to return with its defaults filled in and its unknown keys gone.
    std::string expected;
};

// Naming `of<User>` instantiates the decode helper for that record and yields its address. Every
// instantiation used in a table must have the signature of `Case::decode`, or the row does not
// compile. To put a new record in the tables it is enough that the helper can be instantiated for
// it.
template <class T>
constexpr auto of = &testing::decode<T>;

// GoogleTest finds this overload by argument-dependent lookup, so it has to stay in the namespace
// of `Case`. Without it a parameter would be shown as a dump of the object's raw bytes, which says
// nothing about which row failed.
void PrintTo(const Case& c, std::ostream* os) { *os << testing::path_name(c.path) << ": " << c.input; }

// Holds no state, so rows cannot influence one another and may run in any order or alone. All the
// tables below instantiate this one suite, and the first macro argument (`User`, `Me`, `Lists` and
// so on) keeps their test names apart. A new table needs a prefix not yet used here.
class PeopleRecordTest : public ::testing::TestWithParam<Case> {};

// The body runs once for every row of every table. Accepted and refused documents need no separate
// tests, because the helper folds both outcomes into one string.
TEST_P(PeopleRecordTest, Decodes) {
    // A reference is enough: GoogleTest keeps the parameter alive for the whole test.
    const auto& c = GetParam();
    // If a document is accepted where a refusal was expected, the mismatch shows the "ok ..." text
    // beside the expected "error: ..." text, so the wrongly decoded record can be read straight
    // from the failure. The streamed part adds the path, which the compared strings do not
    // contain.
    EXPECT_EQ(c.decode(c.input, c.path), c.expected) << testing::path_name(c.path) << ": " << c.input;
}

// What a user given only `id` and `username` looks like when written: the four optional texts
// appear as null and `bot` as false, none of them left out. The keys stand in the order that the
// array form uses for its values, so `["1","ada",null,null,null,null]` gives this same text.
const std::string kMinimalUser =
    R"({"id":"1","username":"ada","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";

// A missing key is noticed when the object closes, so the column is that of the brace:
// `{"bot":true}` is 12 characters long and fails at column 12. A wrong scalar is placed at its
// last character, as with the null ending at column 37. Surplus array values depend on the path:
// `Bytes` stops at the first one, the `1` at column 38, and calls it trailing characters, while
// `Buffered` counts all 8 values and reports that length.
INSTANTIATE_TEST_SUITE_P(
    User, PeopleRecordTest,
    ::testing::Values(
        Case{of<User>, R"({"id":"1","username":"ada"})", Path::Bytes, "ok " + kMinimalUser},
        Case{of<User>, R"({"bio":null,"avatar":null,"username":"ada","id":"1","banner":null,"displayName":null})",
             Path::Text, "ok " + kMinimalUser},
        Case{of<User>, R"({"id":"1","username":"ada","displayName":"Ada","avatar":"a1","banner":"b1","bio":"hi","bot":true})",
             Path::Buffered,
             R"(ok {"id":"1","username":"ada","displayName":"Ada","avatar":"a1","banner":"b1","bio":"hi","bot":true})"},
        // The first missing required key in declaration order.
        Case{of<User>, R"({"bot":true})", Path::Bytes, "error: missing field `id` at line 1 column 12"},
        Case{of<User>, R"({"id":"1"})", Path::Tree, "error: missing field `username`"},
        // Keys match exactly: other spellings are unknown keys.
        Case{of<User>, R"({"id":"1","username":"ada","display_name":"Ada","Bot":true})", Path::Bytes,
             "ok " + kMinimalUser},
        Case{of<User>, R"({"id":"1","userName":"ada"})", Path::Buffered, "error: missing field `username`"},
        // Null only where the value is optional.
        Case{of<User>, R"({"id":"1","username":"ada","bot":null})", Path::Bytes,
             "error: invalid type: null, expected a boolean at line 1 column 37"},
        Case{of<User>, R"({"id":"1","username":null})", Path::Tree,
             "error: invalid type: null, expected a string"},
        Case{of<User>, R"({"id":"1","username":"ada","displayName":7})", Path::Bytes,
             "error: invalid type: integer `7`, expected a string at line 1 column 42"},
        Case{of<User>, R"({"id":1,"username":"ada"})", Path::Bytes,
             "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string "
             "at line 1 column 7"},
        // The array form: `bot` may be left off, the optional texts may not.
        Case{of<User>, R"(["1","ada",null,null,null,null])", Path::Bytes, "ok " + kMinimalUser},
        Case{of<User>, R"(["1","ada",null,null,null,null,true])", Path::Tree,
             R"(ok {"id":"1","username":"ada","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":true})"},
        Case{of<User>, R"(["1","ada",null,null,null])", Path::Bytes,
             "error: invalid length 5, expected struct User with 7 elements at line 1 column 26"},
        Case{of<User>, R"(["1","ada",null,null,null,null,false,1])", Path::Bytes,
             "error: trailing characters at line 1 column 38"},
        Case{of<User>, R"(["1","ada",null,null,null,null,false,1])", Path::Buffered,
             "error: invalid length 8, expected 7 elements in sequence"},
        Case{of<User>, R"(["1","ada",null,null,null,null,null])", Path::Tree,
             "error: invalid type: null, expected a boolean"},
        Case{of<User>, R"("ada")", Path::Bytes,
             "error: invalid type: string \"ada\", expected struct User at line 1 column 5"},
        // A reply body is one value; only white space may follow it.
        Case{of<User>, "{\"id\":\"1\",\"username\":\"ada\"} \r\n\t", Path::Bytes, "ok " + kMinimalUser},
        Case{of<User>, R"({"id":"1","username":"ada"} {})", Path::Bytes,
             "error: trailing characters at line 1 column 29"}));

// `Me` is the user's seven keys and then the server address, in one object.
INSTANTIATE_TEST_SUITE_P(
    Me, PeopleRecordTest,
    ::testing::Values(
        Case{of<Me>, R"({"serverUrl":"https://chat.example","id":"1","username":"ada"})", Path::Bytes,
             R"(ok {"id":"1","username":"ada","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false,"serverUrl":"https://chat.example"})"},
        Case{of<Me>, R"({"id":"1","username":"ada"})", Path::Tree, "error: missing field `serverUrl`"},
        // The user's keys are buffered while the object is read and the user decoded from them
        // at its end: their errors take the position where the object ended, or none.
        Case{of<Me>, R"({"id":"7+1","username":"a","serverUrl":"u"})", Path::Bytes,
             "error: invalid value: string \"7+1\", expected an unsigned 64-bit integer as a "
             "decimal string at line 1 column 43"},
        Case{of<Me>, R"({"id":"7+1","username":"a","serverUrl":"u"})", Path::Text,
             "error: invalid value: string \"7+1\", expected an unsigned 64-bit integer as a "
             "decimal string at line 1 column 43"},
        Case{of<Me>, R"({"id":"7+1","username":"a","serverUrl":"u"})", Path::Tree,
             "error: invalid value: string \"7+1\", expected an unsigned 64-bit integer as a "
             "decimal string"},
        Case{of<Me>, R"({"id":"7+1","username":"a","serverUrl":"u"})", Path::Buffered,
             "error: invalid value: string \"7+1\", expected an unsigned 64-bit integer as a "
             "decimal string"},
        Case{of<Me>, R"({"id":"1","username":"a","id":"2","serverUrl":"u"} )", Path::Bytes,
             "error: duplicate field `id` at line 1 column 50"},
        Case{of<Me>, R"({"id":"1","username":"a","id":"2","serverUrl":"u"})", Path::Buffered,
             "error: duplicate field `id`"},
        // The own key's errors keep their own position; the user comes before the own keys.
        Case{of<Me>, R"({"serverUrl":5,"id":"1","username":"a"})", Path::Text,
             "error: invalid type: integer `5`, expected a string at line 1 column 14"},
        Case{of<Me>, R"({"serverUrl":"u"})", Path::Bytes, "error: missing field `id` at line 1 column 17"},
        Case{of<Me>, R"({})", Path::Tree, "error: missing field `id`"},
        // However deep in the held keys, the error is named where the object ended.
        Case{of<Me>, R"({"id":"1","username":"a","bot":{"x":1},"serverUrl":"u"})", Path::Bytes,
             "error: invalid type: map, expected a boolean at line 1 column 55"},
        // A flattened record has no array form.
        Case{of<Me>, R"(["1","a",null,null,null,null,false,"u"])", Path::Bytes,
             "error: invalid type: sequence, expected struct Me at line 1 column 0"},
        Case{of<Me>, R"(["1","a",null,null,null,null,false,"u"])", Path::Tree,
             "error: invalid type: sequence, expected struct Me"}));

// The tail of the unknown-variant message for `PresenceStatus`, with the words in the order the
// message lists them. It differs from the list for `StatusSetting` only in its last word, so a
// codec using the wrong list would be caught by that word. Adding or reordering a status changes
// this text and with it every row that uses it.
const std::string kStatuses = "one of `online`, `idle`, `doNotDisturb`, `offline`";
// The same tail for `StatusSetting`, ending in `invisible` where the other ends in `offline`. The
// command-argument test further down uses it too, which ties the text seen there to the one seen
// in the tables.
const std::string kSettings = "one of `online`, `idle`, `doNotDisturb`, `invisible`";
// Used both for a bare `RelationshipKind` and for the `kind` key inside a relationship, so the
// nested error must read exactly like the direct one.
const std::string kKinds = "one of `friend`, `incoming`, `outgoing`";

// The column shows how far the reader had got. `"invisible"` is read whole, quotes included, and
// fails at column 11. In `{"idle":{}}` the value is refused on sight of its opening brace, before
// that is consumed, so the column is 8, the colon. For `fals,` it is 5, the character that breaks
// the word. The leniency of `Platform` covers names alone: a number, broken JSON or an object with
// two keys still fails, and an unfamiliar name inside the one-key form becomes `unknown` just as a
// bare one does.
INSTANTIATE_TEST_SUITE_P(
    Enumerations, PeopleRecordTest,
    ::testing::Values(
        Case{of<PresenceStatus>, R"("doNotDisturb")", Path::Bytes, R"(ok "doNotDisturb")"},
        // Neither status type reads the other's own word, and case matters.
        Case{of<PresenceStatus>, R"("invisible")", Path::Bytes,
             "error: unknown variant `invisible`, expected " + kStatuses + " at line 1 column 11"},
        Case{of<StatusSetting>, R"("offline")", Path::Tree,
             "error: unknown variant `offline`, expected " + kSettings},
        Case{of<PresenceStatus>, R"("Online")", Path::Buffered,
             "error: unknown variant `Online`, expected " + kStatuses},
        Case{of<StatusSetting>, R"("Online")", Path::Text,
             "error: unknown variant `Online`, expected " + kSettings + " at line 1 column 8"},
        // The one-key object form; an empty object as its value only from buffered content.
        Case{of<StatusSetting>, R"({"idle":null})", Path::Text, R"(ok "idle")"},
        Case{of<StatusSetting>, R"({"idle":null})", Path::Tree, R"(ok "idle")"},
        Case{of<StatusSetting>, R"({"idle":{}})", Path::Buffered, R"(ok "idle")"},
        Case{of<StatusSetting>, R"({"idle":{}})", Path::Text,
             "error: invalid type: map, expected unit at line 1 column 8"},
        Case{of<StatusSetting>, R"({"idle":{}})", Path::Tree, "error: invalid type: map, expected unit"},
        Case{of<PresenceStatus>, R"({"idle":true})", Path::Buffered,
             "error: invalid type: boolean `true`, expected unit"},
        Case{of<PresenceStatus>, R"({})", Path::Tree,
             "error: invalid value: map, expected map with a single key"},
        Case{of<PresenceStatus>, R"({"idle":null,"online":null})", Path::Buffered,
             "error: invalid value: map, expected map with a single key"},
        Case{of<PresenceStatus>, "null", Path::Tree, "error: invalid type: null, expected string or map"},
        // Platforms never fail on a name.
        Case{of<Platform>, R"("macos")", Path::Bytes, R"(ok "macos")"},
        Case{of<Platform>, R"("MacOS")", Path::Bytes, R"(ok "unknown")"},
        Case{of<Platform>, R"("")", Path::Tree, R"(ok "unknown")"},
        Case{of<Platform>, R"("unknown")", Path::Text, R"(ok "unknown")"},
        Case{of<Platform>, R"({"beos":null})", Path::Bytes, R"(ok "unknown")"},
        Case{of<Platform>, R"({"beos":{}})", Path::Buffered, R"(ok "unknown")"},
        Case{of<Platform>, "5", Path::Bytes,
             "error: invalid type: integer `5`, expected string or map at line 1 column 1"},
        Case{of<Platform>, "fals,", Path::Text, "error: expected ident at line 1 column 5"},
        Case{of<Platform>, R"({"ios":null,"linux":null})", Path::Tree,
             "error: invalid value: map, expected map with a single key"},
        Case{of<RelationshipKind>, R"("Friend")", Path::Bytes,
             "error: unknown variant `Friend`, expected " + kKinds + " at line 1 column 8"},
        Case{of<RelationshipKind>, R"({"incoming":null})", Path::Text, R"(ok "incoming")"},
        Case{of<RelationshipKind>, R"({"incoming":{}})", Path::Buffered, R"(ok "incoming")"},
        Case{of<RelationshipKind>, R"({"incoming":"yes"})", Path::Tree,
             "error: invalid type: string \"yes\", expected unit"}));

// The row with 18446744073709551615 holds the largest unsigned 64-bit value and expects it back
// digit for digit, which a detour through a double would not give. That row also shows that
// platforms keep their order and their repeats, and that `beos` comes back as `unknown`, so its
// own name is lost. A negative version is an invalid value, but 1.5 and "3" are invalid types. In
// the array form two values are enough, as version falls back to 0 and platforms to an empty list.
INSTANTIATE_TEST_SUITE_P(
    PresenceUpdate, PeopleRecordTest,
    ::testing::Values(
        // No platforms: the key is left out, never written as [].
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle"})", Path::Bytes,
             R"(ok {"userId":"4","status":"idle","version":0})"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","version":3,"platforms":[]})", Path::Buffered,
             R"(ok {"userId":"4","status":"idle","version":3})"},
        Case{of<PresenceUpdate>,
             R"({"platforms":["macos","beos","unknown","macos"],"status":"online","userId":"4","version":18446744073709551615})",
             Path::Text,
             R"(ok {"userId":"4","status":"online","version":18446744073709551615,"platforms":["macos","unknown","unknown","macos"]})"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"invisible"})", Path::Tree,
             "error: unknown variant `invisible`, expected " + kStatuses},
        Case{of<PresenceUpdate>, R"({"version":1})", Path::Bytes,
             "error: missing field `userId` at line 1 column 13"},
        Case{of<PresenceUpdate>, R"({"userId":"4"})", Path::Buffered, "error: missing field `status`"},
        // `version` is a non-negative 64-bit JSON integer.
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","version":-1})", Path::Bytes,
             "error: invalid value: integer `-1`, expected u64 at line 1 column 42"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","version":1.5})", Path::Tree,
             "error: invalid type: floating point `1.5`, expected u64"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","version":"3"})", Path::Buffered,
             "error: invalid type: string \"3\", expected u64"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","version":null})", Path::Buffered,
             "error: invalid type: null, expected u64"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","platforms":null})", Path::Bytes,
             "error: invalid type: null, expected a sequence at line 1 column 46"},
        Case{of<PresenceUpdate>, R"({"userId":"4","status":"idle","platforms":["ios",7]})", Path::Tree,
             "error: invalid type: integer `7`, expected string or map"},
        // The array form: version and platforms may be left off from the end.
        Case{of<PresenceUpdate>, R"(["4","offline"])", Path::Bytes,
             R"(ok {"userId":"4","status":"offline","version":0})"},
        Case{of<PresenceUpdate>, R"(["4","offline",2,["android"]])", Path::Buffered,
             R"(ok {"userId":"4","status":"offline","version":2,"platforms":["android"]})"},
        Case{of<PresenceUpdate>, R"(["4"])", Path::Bytes,
             "error: invalid length 1, expected struct PresenceUpdate with 4 elements at line 1 column 5"},
        Case{of<PresenceUpdate>, R"(["4","offline",2,[],0])", Path::Tree,
             "error: invalid length 5, expected fewer elements in array"}));

// The input form of a nested user, 26 characters long. Expected columns depend on that length: `[`
// + 26 + `,"friend"]` makes 37, the column of the short relationship array, and the second
// recipient of the DM row closes at 24 + 26 + 1 + 17 = 68. If this text changes, those columns
// change with it.
const std::string kUserJson = R"({"id":"2","username":"bo"})";
// The same user as written back, with all seven keys. Input and output need separate constants
// because the defaults are spelled out on writing; using `kUserJson` on the expected side would
// fail every row that contains a user.
const std::string kUserOut =
    R"({"id":"2","username":"bo","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";

// An empty presence is left out of the output, unlike the empty texts of the user beside it, which
// are written as null. A given presence goes through its own codec, defaults included, so
// `"version":0` appears though the input had none. Errors from nested records pass through
// unchanged and keep the inner position: in `{"user":{"id":"2"}` the missing `username` is
// reported at column 18, where the inner object closes, not at the end of the relationship.
INSTANTIATE_TEST_SUITE_P(
    Relationship, PeopleRecordTest,
    ::testing::Values(
        // No presence: three keys, whether the key was absent or null.
        Case{of<Relationship>, R"({"user":)" + kUserJson + R"(,"kind":"friend","since":5})", Path::Bytes,
             R"(ok {"user":)" + kUserOut + R"(,"kind":"friend","since":5})"},
        Case{of<Relationship>, R"({"presence":null,"since":5,"kind":"outgoing","user":)" + kUserJson + "}",
             Path::Text, R"(ok {"user":)" + kUserOut + R"(,"kind":"outgoing","since":5})"},
        Case{of<Relationship>,
             R"({"user":)" + kUserJson + R"(,"kind":{"incoming":{}},"since":5,"presence":{"userId":"2","status":"idle"}})",
             Path::Buffered,
             R"(ok {"user":)" + kUserOut +
                 R"(,"kind":"incoming","since":5,"presence":{"userId":"2","status":"idle","version":0}})"},
        Case{of<Relationship>, R"({"user":)" + kUserJson + R"(,"kind":"Friend","since":5})", Path::Tree,
             "error: unknown variant `Friend`, expected " + kKinds},
        Case{of<Relationship>, R"({"since":5})", Path::Bytes, "error: missing field `user` at line 1 column 11"},
        Case{of<Relationship>, R"({"user":)" + kUserJson + R"(,"kind":"friend"})", Path::Buffered,
             "error: missing field `since`"},
        Case{of<Relationship>, R"({"user":)" + kUserJson + R"(,"kind":"friend","since":"5"})", Path::Tree,
             "error: invalid type: string \"5\", expected u64"},
        // A fault inside the nested records fails the whole relationship.
        Case{of<Relationship>, R"({"user":{"id":"2"},"kind":"friend","since":5})", Path::Bytes,
             "error: missing field `username` at line 1 column 18"},
        Case{of<Relationship>, R"({"user":)" + kUserJson + R"(,"kind":"friend","since":5,"presence":{"userId":"2"}})",
             Path::Buffered, "error: missing field `status`"},
        // The array form: presence may be left off.
        Case{of<Relationship>, "[" + kUserJson + R"(,"friend",5])", Path::Bytes,
             R"(ok {"user":)" + kUserOut + R"(,"kind":"friend","since":5})"},
        Case{of<Relationship>, "[" + kUserJson + R"(,"friend"])", Path::Bytes,
             "error: invalid length 2, expected struct Relationship with 4 elements at line 1 column 37"},
        Case{of<Relationship>, "[" + kUserJson + R"(,"friend"])", Path::Tree,
             "error: invalid length 2, expected struct Relationship with 4 elements"}));

// `recipients` may be empty but must be there, and null does not stand for an empty list. The
// owner, the name and the last message id may be absent from an object, yet they are written as
// null, so the output has five keys whatever was left out. A fault in one recipient fails the
// channel, at the point where that recipient's object closes.
INSTANTIATE_TEST_SUITE_P(
    DmChannel, PeopleRecordTest,
    ::testing::Values(
        Case{of<DmChannel>, R"({"id":"9","recipients":[]})", Path::Bytes,
             R"(ok {"id":"9","recipients":[],"ownerId":null,"name":null,"lastMessageId":null})"},
        Case{of<DmChannel>,
             R"({"lastMessageId":"12","name":"trio","ownerId":"2","recipients":[)" + kUserJson + R"(],"id":"9"})",
             Path::Text,
             R"(ok {"id":"9","recipients":[)" + kUserOut + R"(],"ownerId":"2","name":"trio","lastMessageId":"12"})"},
        Case{of<DmChannel>, R"({"id":"9"})", Path::Bytes, "error: missing field `recipients` at line 1 column 10"},
        Case{of<DmChannel>, R"({})", Path::Tree, "error: missing field `id`"},
        Case{of<DmChannel>, R"({"id":"9","recipients":null})", Path::Buffered,
             "error: invalid type: null, expected a sequence"},
        Case{of<DmChannel>, R"({"id":9,"recipients":[]})", Path::Tree,
             "error: invalid type: integer `9`, expected an unsigned 64-bit integer as a decimal string"},
        Case{of<DmChannel>, R"({"id":"9","recipients":[)" + kUserJson + R"(,{"username":"cy"}]})", Path::Bytes,
             "error: missing field `id` at line 1 column 68"},
        Case{of<DmChannel>, R"({"id":"9","recipients":[],"name":false})", Path::Bytes,
             "error: invalid type: boolean `false`, expected a string at line 1 column 38"},
        // The array form has no defaulted field: all five values.
        Case{of<DmChannel>, R"(["9",[],null,null,null])", Path::Buffered,
             R"(ok {"id":"9","recipients":[],"ownerId":null,"name":null,"lastMessageId":null})"},
        Case{of<DmChannel>, R"(["9",[],null,null])", Path::Bytes,
             "error: invalid length 4, expected struct DmChannel with 5 elements at line 1 column 18"}));

// What a message with just its four required keys is written as. The empty lists appear as `[]`,
// in contrast to the platforms of a presence, which vanish when empty. There is no `fullLength`
// here, because that key is written only when the record holds a length.
const std::string kMinimalMessage =
    R"({"id":"20","channelId":"3","authorId":"2","content":"hi","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})";

// The numbers mark the integer widths: `sizeBytes` takes 4294967296, one more than 32 bits can
// hold, while 4294967295 is the largest `width`. The array form needs six values, since only the
// two lists at the end have defaults. A ninth value is refused on all four paths, in three
// wordings: trailing characters at column 36 on `Bytes` and `Text`, "fewer elements in array" on
// `Tree` and "8 elements in sequence" on `Buffered`. In the object form the `fullLength` rows use
// a string, numbers, null and a list to show that the value is skipped without a type check.
INSTANTIATE_TEST_SUITE_P(
    Message, PeopleRecordTest,
    ::testing::Values(
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi"})", Path::Bytes,
             "ok " + kMinimalMessage},
        Case{of<Message>,
             R"({"id":"20","channelId":"3","authorId":"2","content":"hi","nonce":null,"editedAt":null})",
             Path::Buffered, "ok " + kMinimalMessage},
        Case{of<Message>,
             R"({"mentions":["2","7"],"attachments":[{"id":"30","filename":"a.png","sizeBytes":4294967296,"width":4294967295,"height":1,"url":"https://cdn/a.png"}],"editedAt":1700000000000,"nonce":"01HZX","content":"","authorId":"2","channelId":"3","id":"20"})",
             Path::Text,
             R"(ok {"id":"20","channelId":"3","authorId":"2","content":"","nonce":"01HZX","editedAt":1700000000000,"attachments":[{"id":"30","filename":"a.png","contentType":null,"sizeBytes":4294967296,"width":4294967295,"height":1,"url":"https://cdn/a.png"}],"mentions":["2","7"]})"},
        // Defaulted lists take their default only when absent.
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi","attachments":null})",
             Path::Bytes, "error: invalid type: null, expected a sequence at line 1 column 75"},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi","mentions":{}})",
             Path::Tree, "error: invalid type: map, expected a sequence"},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":null})", Path::Tree,
             "error: invalid type: null, expected a string"},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2"})", Path::Bytes,
             "error: missing field `content` at line 1 column 42"},
        Case{of<Message>, R"({"id":"20","authorId":"2"})", Path::Buffered, "error: missing field `channelId`"},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi","editedAt":-5})",
             Path::Bytes, "error: invalid value: integer `-5`, expected u64 at line 1 column 70"},
        // One bad attachment fails the message.
        Case{of<Message>,
             R"({"id":"20","channelId":"3","authorId":"2","content":"hi","attachments":[{"id":"30","filename":"a","sizeBytes":1},{"id":"31","sizeBytes":1}]})",
             Path::Buffered, "error: missing field `filename`"},
        // The array form: nonce and edit time must be there, the lists may be left off.
        Case{of<Message>, R"(["20","3","2","hi",null,null])", Path::Bytes, "ok " + kMinimalMessage},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[]])", Path::Tree, "ok " + kMinimalMessage},
        Case{of<Message>, R"(["20","3","2","hi",null])", Path::Bytes,
             "error: invalid length 5, expected struct Message with 8 elements at line 1 column 24"},
        Case{of<Message>, R"(["20","3"])", Path::Tree,
             "error: invalid length 2, expected struct Message with 8 elements"},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[]])", Path::Buffered, "ok " + kMinimalMessage},
        // Eight values at most: no ninth for the core's mark of a cut text.
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[],9000])", Path::Bytes,
             "error: trailing characters at line 1 column 36"},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[],9000])", Path::Text,
             "error: trailing characters at line 1 column 36"},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[],9000])", Path::Tree,
             "error: invalid length 9, expected fewer elements in array"},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[],9000])", Path::Buffered,
             "error: invalid length 9, expected 8 elements in sequence"},
        // A server's `fullLength` is an unknown key, whatever its value.
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi","fullLength":"x"})",
             Path::Bytes, "ok " + kMinimalMessage},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi","fullLength":9000})",
             Path::Text, "ok " + kMinimalMessage},
        Case{of<Message>, R"({"fullLength":null,"id":"20","channelId":"3","authorId":"2","content":"hi"})",
             Path::Tree, "ok " + kMinimalMessage},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"hi","fullLength":[1]})",
             Path::Buffered, "ok " + kMinimalMessage},
        Case{of<Message>, R"(["20","3","2","hi",null,null,null])", Path::Bytes,
             "error: invalid type: null, expected a sequence at line 1 column 33"},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[],null,1])", Path::Bytes,
             "error: trailing characters at line 1 column 36"},
        Case{of<Message>, R"(["20","3","2","hi",null,null,[],[],null,1])", Path::Buffered,
             "error: invalid length 10, expected 8 elements in sequence"},
        Case{of<Message>, "true", Path::Tree, "error: invalid type: boolean `true`, expected struct Message"}));

// An absent `contentType`, `width` or `height` is written as null, but an absent `url` is not
// written at all. The two treatments of an empty optional sit side by side in this one record, so
// a change to the writer must keep them apart.
const std::string kMinimalAttachment =
    R"({"id":"30","filename":"a.txt","contentType":null,"sizeBytes":12,"width":null,"height":null})";

// `width` and `height` are 32-bit and `sizeBytes` is 64-bit, which is why 4294967296 is refused as
// a width here although the message table accepts it as a size. The array form works with six
// values because only the url at the end may be missing. With five, the text still speaks of 7
// elements: it names the full count of the record, not the smallest accepted one.
INSTANTIATE_TEST_SUITE_P(
    Attachment, PeopleRecordTest,
    ::testing::Values(
        // No url: six keys, ending in `height`; null url reads as none.
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt","sizeBytes":12})", Path::Bytes,
             "ok " + kMinimalAttachment},
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt","sizeBytes":12,"url":null,"width":null})",
             Path::Tree, "ok " + kMinimalAttachment},
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt"})", Path::Bytes,
             "error: missing field `sizeBytes` at line 1 column 30"},
        Case{of<Attachment>, R"({"sizeBytes":1})", Path::Buffered, "error: missing field `id`"},
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt","sizeBytes":-1})", Path::Bytes,
             "error: invalid value: integer `-1`, expected u64 at line 1 column 44"},
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt","sizeBytes":1.5})", Path::Tree,
             "error: invalid type: floating point `1.5`, expected u64"},
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt","sizeBytes":1,"width":4294967296})", Path::Bytes,
             "error: invalid value: integer `4294967296`, expected u32 at line 1 column 62"},
        Case{of<Attachment>, R"({"id":"30","filename":"a.txt","sizeBytes":1,"height":"5"})", Path::Buffered,
             "error: invalid type: string \"5\", expected u32"},
        Case{of<Attachment>, R"(["30","a.txt",null,12,null,null])", Path::Bytes, "ok " + kMinimalAttachment},
        Case{of<Attachment>, R"(["30","a.txt","text/plain",12,null,null,"https://cdn/a"])", Path::Buffered,
             R"(ok {"id":"30","filename":"a.txt","contentType":"text/plain","sizeBytes":12,"width":null,"height":null,"url":"https://cdn/a"})"},
        Case{of<Attachment>, R"(["30","a.txt",null,12,null])", Path::Tree,
             "error: invalid length 5, expected struct Attachment with 7 elements"}));

// A voice state given only its guild and user. The flags fall back to false and `watching` to an
// empty list that is still written. `connectionId` is the one key left out when empty, while
// `channelId` and `movedBy` stay as null.
const std::string kMinimalVoice =
    R"({"guildId":"1","userId":"2","channelId":null,"selfMute":false,"selfDeaf":false,"serverMute":false,"serverDeaf":false,"streaming":false,"watching":[],"away":false,"movedBy":null})";
// Serves as input and as expected output in one row, so its keys must stand in the order the
// writer uses. Every flag is true and every optional is filled, so a key that was dropped or fell
// back to its default would show. The watched ids run "9" then "3", which shows that the list is
// not sorted.
const std::string kFullVoice =
    R"({"guildId":"1","userId":"2","channelId":"5","selfMute":true,"selfDeaf":true,"serverMute":true,"serverDeaf":true,"streaming":true,"watching":["9","3"],"away":true,"movedBy":"7","connectionId":"8"})";

// The length in a short-array error is the index of the first missing value that has no default,
// not the number of values given. `["1","2",null]` holds three: indexes 3 to 9, from `selfMute` to
// `away`, are filled by default, and the read stops at `movedBy`, index 10. Two values stop at
// `channelId`, index 2, and none at index 0. Eleven are accepted, since `connectionId` may be
// missing at the end. In the object form `movedBy` may simply be absent, so the two forms do not
// have the same required fields.
INSTANTIATE_TEST_SUITE_P(
    VoiceState, PeopleRecordTest,
    ::testing::Values(
        // Without a connection id: eleven keys, channel and mover as null.
        Case{of<VoiceState>, R"({"guildId":"1","userId":"2"})", Path::Bytes, "ok " + kMinimalVoice},
        Case{of<VoiceState>, R"({"guildId":"1","userId":"2","connectionId":null,"movedBy":null})", Path::Tree,
             "ok " + kMinimalVoice},
        Case{of<VoiceState>, kFullVoice, Path::Buffered, "ok " + kFullVoice},
        Case{of<VoiceState>, R"({"guildId":"1"})", Path::Bytes, "error: missing field `userId` at line 1 column 15"},
        Case{of<VoiceState>, R"({})", Path::Buffered, "error: missing field `guildId`"},
        Case{of<VoiceState>, R"({"guildId":"1","userId":"2","selfMute":null})", Path::Bytes,
             "error: invalid type: null, expected a boolean at line 1 column 43"},
        Case{of<VoiceState>, R"({"guildId":"1","userId":"2","watching":["9",3]})", Path::Tree,
             "error: invalid type: integer `3`, expected an unsigned 64-bit integer as a decimal string"},
        Case{of<VoiceState>, R"({"guildId":"1","userId":"2","watching":null})", Path::Buffered,
             "error: invalid type: null, expected a sequence"},
        // The array form: `movedBy` has no default, so 3 to 10 values fail at 10.
        Case{of<VoiceState>, R"(["1","2","5",true,true,true,true,true,["9","3"],true,"7","8"])", Path::Bytes,
             "ok " + kFullVoice},
        Case{of<VoiceState>, R"(["1","2",null,false,false,false,false,false,[],false,null])", Path::Tree,
             "ok " + kMinimalVoice},
        Case{of<VoiceState>, R"(["1","2",null])", Path::Bytes,
             "error: invalid length 10, expected struct VoiceState with 12 elements at line 1 column 14"},
        Case{of<VoiceState>, R"(["1","2",null])", Path::Buffered,
             "error: invalid length 10, expected struct VoiceState with 12 elements"},
        Case{of<VoiceState>, R"(["1","2",null,false,false,false,false,false,[],false])", Path::Tree,
             "error: invalid length 10, expected struct VoiceState with 12 elements"},
        Case{of<VoiceState>, R"(["1","2"])", Path::Bytes,
             "error: invalid length 2, expected struct VoiceState with 12 elements at line 1 column 9"},
        Case{of<VoiceState>, R"([])", Path::Tree,
             "error: invalid length 0, expected struct VoiceState with 12 elements"},
        Case{of<VoiceState>, R"(["1","2",null,false,false,false,false,false,[],false,null,null,1])", Path::Buffered,
             "error: invalid length 13, expected 12 elements in sequence"}));

// A gateway payload passes through a value tree: repeats keep their last value
// and the first bad key in sorted order is the one reported; read straight
// from the bytes of a reply, repeats fail and input order decides.
INSTANTIATE_TEST_SUITE_P(
    PathDifferences, PeopleRecordTest,
    ::testing::Values(
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"a","content":"b"})", Path::Bytes,
             "error: duplicate field `content` at line 1 column 65"},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"a","content":"b"})", Path::Tree,
             R"(ok {"id":"20","channelId":"3","authorId":"2","content":"b","nonce":null,"editedAt":null,"attachments":[],"mentions":[]})"},
        Case{of<Message>, R"({"id":"20","channelId":"3","authorId":"2","content":"a","content":"b"})",
             Path::Buffered, "error: duplicate field `content`"},
        Case{of<VoiceState>, R"({"userId":1,"guildId":2})", Path::Bytes,
             "error: invalid type: integer `1`, expected an unsigned 64-bit integer as a decimal string at line "
             "1 column 11"},
        Case{of<VoiceState>, R"({"userId":1,"guildId":2})", Path::Tree,
             "error: invalid type: integer `2`, expected an unsigned 64-bit integer as a decimal string"}));

// Lists of records read through the generic sequence codec: in order, empty
// allowed, null refused, the first bad element ending the read.
INSTANTIATE_TEST_SUITE_P(
    Lists, PeopleRecordTest,
    ::testing::Values(
        Case{of<std::vector<User>>, "[]", Path::Text, "ok []"},
        Case{of<std::vector<User>>, "null", Path::Buffered, "error: invalid type: null, expected a sequence"},
        Case{of<std::vector<VoiceState>>, R"([{"guildId":"1","userId":"2"},{"guildId":"1"}])", Path::Bytes,
             "error: missing field `userId` at line 1 column 45"},
        Case{of<std::vector<Platform>>, R"(["linux","plan9","ios"])", Path::Bytes,
             R"(ok ["linux","unknown","ios"])"},
        Case{of<std::vector<Platform>>, R"(["linux",{"a":null,"b":null}])", Path::Buffered,
             "error: invalid value: map, expected map with a single key"},
        Case{of<std::optional<PresenceUpdate>>, " null", Path::Text, "ok null"},
        Case{of<std::optional<PresenceUpdate>>, "nul", Path::Text, "error: EOF while parsing a value at line 1 column 3"},
        Case{of<std::optional<PresenceUpdate>>, "nulL", Path::Text, "error: expected ident at line 1 column 4"}));

// Covers the way from a command's arguments to the enum codec. The argument layer puts the names
// of the argument and the command in front and leaves the codec's own text as it is. No position
// follows, because the value comes from a tree that has already been parsed.
TEST(PeopleArgsTest, AnUnknownStatusFailsTheCommandWithTheVariantText) {
    // `parse_tree` gives a result that may be empty or failed, and it is dereferenced unchecked
    // because the literal is valid JSON. Keeping the tree in a named local lets it outlive `args`,
    // whether or not `args` keeps a reference to it.
    auto tree = *json::parse_tree(R"({"status":"offline"})");
    auto args = json::Args::json("set_status", tree);
    // `offline` is a good word for `PresenceStatus` but not for a setting, so this also proves
    // that the argument is read as `StatusSetting`. Reading the error is valid only because the
    // call is expected to fail.
    EXPECT_EQ(args.required<StatusSetting>("status").error(),
              "invalid args `status` for command `set_status`: unknown variant `offline`, expected " + kSettings);
    // The one-key object form must work for arguments too, since they go through the same codec as
    // the tables.
    auto good = *json::parse_tree(R"({"status":{"doNotDisturb":null}})");
    EXPECT_EQ(json::Args::json("set_status", good).required<StatusSetting>("status"), StatusSetting::DoNotDisturb);
}

// A record written directly keeps its declaration order, but one turned into a value tree first
// comes out sorted by key. Code that compares JSON texts must therefore know which of the two ways
// produced them.
TEST(PeopleWriteTest, AValueTreeCarriesTheSameUserKeysInSortedOrder) {
    User u{Snowflake(1), "ada", "Ada", std::nullopt, std::nullopt, "hi", false};
    // `avatar` comes first and `id` only sixth, where direct writing would begin with `id`. The
    // two empty texts are still there as null, so passing through the tree drops no key.
    EXPECT_EQ(json::to_json(json::to_value(u)),
              R"({"avatar":null,"banner":null,"bio":"hi","bot":false,"displayName":"Ada","id":"1","username":"ada"})");
}

// Writes filled records and reads them back through the four readers: bytes, text, tree and
// buffered content. The optionals are all set here, because the tables above already cover the
// empty ones and a lost value would show only if there was one to lose.
TEST(PeopleWriteTest, WrittenRecordsReadBackEqual) {
    // The quotes and the line break have to be escaped on writing and restored on reading, and the
    // accented letters have to survive as UTF-8. Since this user is also nested in `rel`, `dm` and
    // `me`, those round trips carry the same hard text.
    User ada{Snowflake(1), "ada", "Ada \"the\" first\n", "a", "b", "ünïcode", true};
    // `Unknown` has a written name of its own, "unknown", which reads back as `Unknown`. That is
    // what lets a list containing it survive the trip.
    PresenceUpdate presence{Snowflake(1), PresenceStatus::DoNotDisturb, 9, {Platform::Ios, Platform::Unknown}};
    Relationship rel{ada, RelationshipKind::Outgoing, Timestamp{5}, presence};
    // The same user twice: the recipients are a plain list, and removing repeats would break the
    // equality below.
    DmChannel dm{Snowflake(9), {ada, ada}, Snowflake(1), "pair", Snowflake(12)};
    Attachment att{Snowflake(30), "a.png", "image/png", 10, 640, 480, "https://cdn/a.png"};
    // The closing 8000 is the `full_length` mark, the one value in this record that is written but
    // not read back. The comparison for messages has to allow for it.
    Message msg{Snowflake(20), Snowflake(3), Snowflake(1), "hi", "n", Timestamp{7}, {att, att}, {Snowflake(1)},
                8000};
    // The five flags after the channel alternate between true and false, so a codec that put one
    // into its neighbour's place would fail the comparison. With equal flags such a mix-up would
    // go unseen.
    VoiceState vs{Snowflake(1), Snowflake(2), Snowflake(5), true, false, true, false, true,
                  {Snowflake(4)}, true, Snowflake(7), Snowflake(8)};
    // The nested user is flattened on writing, so its keys share one object with `serverUrl`.
    // Reading it back has to separate them again.
    Me me{ada, "http://localhost:8080"};

    // Equality covers the record as a whole, so a field added to the codec on one side only shows
    // up here once the sample gives it a value other than its default.
    EXPECT_EQ(json::from_bytes<User>(json::to_json(ada)), ada);
    EXPECT_EQ(json::from_text<PresenceUpdate>(json::to_json(presence)), presence);
    EXPECT_EQ(json::from_bytes<Relationship>(json::to_json(rel)), rel);
    // This trip involves no JSON text at all: the record becomes a value tree and is read from
    // that tree.
    EXPECT_EQ(json::from_tree<DmChannel>(json::to_value(dm)), dm);
    // The core's mark of a cut text is written for the page but is no field of the record.
    Message read_back = msg;
    // The reader skips `fullLength` as an unknown key, so the expected copy must hold no length
    // where `msg` holds 8000.
    read_back.full_length.reset();
    // The leading comma and the closing brace in the searched text pin the key as the last one of
    // the object, not merely as present.
    EXPECT_NE(json::to_json(msg).find(R"(,"fullLength":8000})"), std::string::npos);
    EXPECT_EQ(json::from_bytes<Message>(json::to_json(msg)), read_back);
    // Buffered content is made in two steps, first the value tree and then its buffered form, so
    // both conversions are checked along with the reader.
    EXPECT_EQ(json::from_buffered<VoiceState>(json::buffer(json::to_value(vs))), vs);
    // The user's keys are collected while the object is read and decoded at its end, so this also
    // checks that nothing is lost in that holding step.
    EXPECT_EQ(json::from_bytes<Me>(json::to_json(me)), me);
}

// The rule under test lets an update in when its version is at least the held one. Equal versions
// count as new, so a presence repeated with the same version but another status still takes
// effect.
TEST(PresenceVersionTest, AnEqualOrHigherVersionReplacesTheHeldPresence) {
    // Builds presences for one fixed user, so the version and the status are all that differ
    // between them. The status tells afterwards which of the two records was kept.
    auto at = [](std::uint64_t version, PresenceStatus status = PresenceStatus::Online) {
        return PresenceUpdate{Snowflake(4), status, version, {}};
    };
    struct Step {
        // The version of the incoming update, compared with the held 5.
        std::uint64_t version;
        // Whether that update is expected to win. It decides the expected return value and also
        // the expected contents of `held`.
        bool applies;
    };
    // Starting from a held version 5.
    for (auto [version, applies] : {Step{5, true}, Step{6, true}, Step{4, false}, Step{0, false}}) {
        // Made afresh for each step. If it were shared, the 6 applied in the second step would
        // become the held version, and the later steps would no longer be measured against 5.
        std::optional<PresenceUpdate> held = at(5);
        // The call both reports and acts: the result says whether the held presence was replaced,
        // and `held` is changed in place.
        EXPECT_EQ(gateway::event::apply_presence(held, at(version, PresenceStatus::Idle)), applies) << version;
        // For an incoming version 5 this holds whether or not the update was applied, as both
        // versions are 5. The status check after it decides that case.
        EXPECT_EQ(held->version, applies ? version : 5) << version;
        // The held presence starts as `Online` and the incoming one is `Idle`, so a refused update
        // must leave `Online` untouched.
        EXPECT_EQ(held->status, applies ? PresenceStatus::Idle : PresenceStatus::Online) << version;
    }

    // With nothing held there is no version to compare, so even 0 is accepted, the same version
    // that is refused against a held 5. It matters because 0 is also what an update without a
    // `version` key decodes to.
    std::optional<PresenceUpdate> none;
    EXPECT_TRUE(gateway::event::apply_presence(none, at(0)));
    // An empty optional does not equal a value, so this also proves that the presence was stored
    // and not just reported as applied.
    EXPECT_EQ(none, at(0));

    // Another user's presence never takes the place of this one's.
    PresenceUpdate other{Snowflake(5), PresenceStatus::Idle, 9, {}};
    // The version alone would speak for `other`, 9 against 1. The refusal must come from the user
    // ids, 5 against 4, so the ids have to be part of the rule and not just the numbers.
    EXPECT_FALSE(gateway::event::supersedes(other, at(1)));
}

// The debug text uses the in-memory names, such as `display_name`, not the JSON keys, and shows
// optionals as `Some(...)` or `None`. It is compared exactly, so renaming or reordering a member
// in that text fails here even if the JSON stays the same.
TEST(PeopleDebugTest, NamesTheRecordAndItsInMemoryFields) {
    User u{Snowflake(1), "ada", std::nullopt, "av", std::nullopt, std::nullopt, true};
    // The sample mixes filled and empty optionals so that both spellings are checked in one text.
    // Strings are quoted inside `Some` as well.
    EXPECT_EQ(debug_string(u),
              R"(User { id: Snowflake(1), username: "ada", display_name: None, avatar: Some("av"), banner: None, bio: None, bot: true })");

    PresenceUpdate p{Snowflake(4), PresenceStatus::DoNotDisturb, 3, {Platform::MacOs, Platform::Unknown}};
    // Enum values print under their C++ names, `DoNotDisturb` and `MacOs`, where JSON has
    // `doNotDisturb` and `macos`. The two name tables are separate, and a new value needs an entry
    // in both.
    EXPECT_EQ(debug_string(p),
              "PresenceUpdate { user_id: Snowflake(4), status: DoNotDisturb, version: 3, platforms: [MacOs, Unknown] }");

    EXPECT_EQ(debug_string(StatusSetting::Invisible), "Invisible");
    EXPECT_EQ(debug_string(RelationshipKind::Incoming), "Incoming");

    Relationship r{u, RelationshipKind::Friend, Timestamp{5}, std::nullopt};
    // The user's part is built with the same function, since its exact text was checked above.
    // What this adds is the wrapper: the field names, their order and the nested timestamp.
    EXPECT_EQ(debug_string(r), "Relationship { user: " + debug_string(u) +
                                   ", kind: Friend, since: Timestamp(5), presence: None }");

    // Default-constructed on purpose: the expected text shows zero ids, false flags and empty
    // optionals, so the record itself must set these. A flag without an initial value would make
    // the text unpredictable.
    VoiceState vs;
    // One entry, to show that list elements print in their own debug form, `Snowflake(9)`, and not
    // as bare numbers.
    vs.watching = {Snowflake(9)};
    EXPECT_EQ(debug_string(vs),
              "VoiceState { guild_id: Snowflake(0), user_id: Snowflake(0), channel_id: None, self_mute: false, "
              "self_deaf: false, server_mute: false, server_deaf: false, streaming: false, "
              "watching: [Snowflake(9)], away: false, moved_by: None, connection_id: None }");

    // The last value leaves `full_length` empty. In the expected text it is not mentioned at all,
    // while the equally empty `nonce` appears as `None`, so an uncut message prints as if the mark
    // did not exist.
    Message m{Snowflake(20), Snowflake(3), Snowflake(2), "hi", std::nullopt, Timestamp{7}, {}, {}, std::nullopt};
    EXPECT_EQ(debug_string(m),
              R"(Message { id: Snowflake(20), channel_id: Snowflake(3), author_id: Snowflake(2), content: "hi", )"
              R"(nonce: None, edited_at: Some(Timestamp(7)), attachments: [], mentions: [] })");
}

}  // namespace
}  // namespace protocol
