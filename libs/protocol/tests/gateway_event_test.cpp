// Dispatch events: the strict reading in both key orders, the lenient reading
// of a dispatch frame's event on the text reader and from buffered content,
// and the event encoder.
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "protocol/gateway/dispatch.hpp"
#include "protocol/gateway/message.hpp"

namespace protocol {
namespace {

using gateway::event::Event;
using gateway::event::Kind;

// Flattens a result into one comparable string. message() leaves out the line and column that
// text() can carry, so one expectation fits both key orders and both readers.
std::string outcome(const std::expected<Event, json::Error>& r) {
    if (!r) return "error: " + r.error().message();
    // Unknown events are sorted out first because the encoder refuses them, and the last return
    // dereferences the encoder's result.
    if (r->is_unknown()) return "unknown " + r->unknown_if()->event_type;
    return "ok " + *gateway::event::to_text(*r);
}

// The input is the event alone; check_lenient wraps it in a frame. The expectation is in
// outcome()'s form: "ok" and the event as encoded again, "unknown" and the word as received, or
// "error:" and the message.
struct EventCase {
    std::string input;
    std::string expected;
};

// The event inside a dispatch frame, with the frame's "op" first (text reader)
// and with "d" first (read from the buffered payload), and the whole frame
// from buffered content: every reading must agree.
void check_lenient(const std::vector<EventCase>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        // The input is pasted in as raw JSON, so it must be one complete value. `["x"]` becomes
        // `{"op":"dispatch","d":{"seq":1,"event":["x"]}}`.
        const std::string op_first = R"({"op":"dispatch","d":{"seq":1,"event":)" + c.input + "}}";
        // The inner order is turned round too: here the event comes before "seq", so neither level
        // may depend on its first key.
        const std::string d_first = R"({"d":{"event":)" + c.input + R"(,"seq":1},"op":"dispatch"})";
        for (const auto& frame : {op_first, d_first}) {
            // Narrows a frame result to its event so that outcome() can print it, and hands an
            // error through unchanged. std::get would throw for any other kind of frame, but both
            // frames built above have the op "dispatch".
            auto as_event = [](std::expected<gateway::GatewayMessage, json::Error> r) {
                if (!r)
                    return std::expected<Event, json::Error>(std::unexpected(std::move(r.error())));
                return std::expected<Event, json::Error>(std::get<gateway::Dispatch>(*r).event);
            };
            EXPECT_EQ(outcome(as_event(gateway::decode(frame))), c.expected) << frame;
            auto content = json::parse_buffered(frame);
            // In a helper an ASSERT leaves only the helper, so the calling test carries on. It
            // stops the dereference below from touching an empty result.
            ASSERT_TRUE(content);
            EXPECT_EQ(outcome(as_event(json::from_buffered<gateway::GatewayMessage>(*content))),
                      c.expected)
                << "buffered " << frame;
        }
    }
}

// Used word for word in inputs and in expected outputs, so the keys must stay in the order the
// encoder writes them, with the null ones kept.
const std::string kUser =
    R"({"id":"7","username":"bo","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";
// Has the same double use as kUser. The ids are strings, while joinedAt is a plain number.
const std::string kMember =
    R"({"userId":"7","guildId":"3","nick":null,"roleIds":[],"joinedAt":1700000000000})";

TEST(GatewayEvent, LenientReadingOfListedKinds) {
    // The encoder writes "member" before "user", although the input case below gives "user" first.
    const std::string member_add_out =
        R"(ok {"t":"guildMemberAdd","d":{"member":)" + kMember + R"(,"user":)" + kUser + "}}";
    check_lenient({
        {R"({"t":"typingStart","d":{"channelId":"5","userId":"7"}})",
         R"(ok {"t":"typingStart","d":{"channelId":"5","userId":"7"}})"},
        {R"({"d":{"userId":"7","channelId":"5"},"t":"typingStart"})",
         R"(ok {"t":"typingStart","d":{"channelId":"5","userId":"7"}})"},
        {R"({"t":"typingStar\u0074","d":{"channelId":"5","userId":"7"}})",
         R"(ok {"t":"typingStart","d":{"channelId":"5","userId":"7"}})"},
        {R"({"t":"typingStart","d":["5","7"]})",
         R"(ok {"t":"typingStart","d":{"channelId":"5","userId":"7"}})"},
        {R"({"x":1,"t":"dmDelete","y":[{}],"d":{"id":"3","extra":true},"z":null})",
         R"(ok {"t":"dmDelete","d":{"id":"3"}})"},
        {R"({"t":"dmDelete","d":{"id":"+9"}})", R"(ok {"t":"dmDelete","d":{"id":"9"}})"},
        {R"({"t":"dmDelete","d":["9"]})", R"(ok {"t":"dmDelete","d":{"id":"9"}})"},
        // Inside the payload the last of repeated keys wins.
        {R"({"t":"dmDelete","d":{"id":"1","id":"2"}})", R"(ok {"t":"dmDelete","d":{"id":"2"}})"},
        {R"(["dmDelete",{"id":"3"}])", R"(ok {"t":"dmDelete","d":{"id":"3"}})"},
        {R"({"t":"statusSettingUpdate","d":"doNotDisturb"})",
         R"(ok {"t":"statusSettingUpdate","d":"doNotDisturb"})"},
        {R"({"t":"statusSettingUpdate","d":{"idle":null}})",
         R"(ok {"t":"statusSettingUpdate","d":"idle"})"},
        {R"({"t":"guildMemberAdd","d":{"user":)" + kUser + R"(,"member":)" + kMember + "}}",
         member_add_out},
        {R"({"t":"nudge","d":{"guildId":"3","from":)" + kUser + "}}",
         R"(ok {"t":"nudge","d":{"guildId":"3","from":)" + kUser + "}}"},
        {R"({"t":"relationshipRemove","d":{"userId":"4"}})",
         R"(ok {"t":"relationshipRemove","d":{"userId":"4"}})"},
        {R"({"t":"guildRoleDelete","d":{"roleId":"2","guildId":"1"}})",
         R"(ok {"t":"guildRoleDelete","d":{"guildId":"1","roleId":"2"}})"},
        {R"({"t":"presenceUpdate","d":{"userId":"4","status":"idle","version":3}})",
         R"(ok {"t":"presenceUpdate","d":{"userId":"4","status":"idle","version":3}})"},
    });
}

TEST(GatewayEvent, LenientReadingGivesUnknownForUnlistedKinds) {
    // For an unlisted word the payload doesn't matter: it may be absent, null, a number or an
    // object with a repeated key. Words are compared exactly, so another case ("MessageCreate"), a
    // trailing space or an empty string makes a word unlisted, and "ready", which is a frame op,
    // is no event kind. The word is kept as received.
    check_lenient({
        {R"({"t":"somethingNew","d":{"any":[1,2]}})", "unknown somethingNew"},
        {R"({"t":"somethingNew"})", "unknown somethingNew"},
        {R"({"t":"somethingNew","d":null})", "unknown somethingNew"},
        {R"({"d":7,"t":"somethingNew"})", "unknown somethingNew"},
        {R"({"t":"somethingNew","d":{"a":1,"a":{"b":"c"}}})", "unknown somethingNew"},
        {R"({"t":"MessageCreate","d":{}})", "unknown MessageCreate"},
        {R"({"t":"ready","d":{}})", "unknown ready"},
        {R"({"t":"","d":{}})", "unknown "},
        {R"({"t":"dmDelete ","d":{}})", "unknown dmDelete "},
        {R"(["x"])", "unknown x"},
    });
}

TEST(GatewayEvent, LenientReadingRefusesMalformedEventsAndBadPayloads) {
    // A listed kind without "d" fails exactly like one with a null "d", since the missing payload
    // reads as null. A repeated "t" or "d" is refused even for the unlisted word "x", while
    // repeated keys inside the payload are accepted. An object given for an enumeration is read as
    // variant name and value, which is why `{"status":"idle"}` complains of a variant called
    // `status`.
    check_lenient({
        {R"({"t":"dmDelete"})", "error: invalid type: null, expected struct DmDelete"},
        {R"({"t":"dmDelete","d":null})", "error: invalid type: null, expected struct DmDelete"},
        {R"({"t":"dmDelete","d":{"id":9}})",
         "error: invalid type: integer `9`, expected an unsigned 64-bit integer as a decimal "
         "string"},
        {R"({"t":"dmDelete","d":["1","2"]})",
         "error: invalid length 2, expected 1 element in sequence"},
        {R"({"t":"typingStart","d":["5"]})",
         "error: invalid length 1, expected struct TypingStart with 2 elements"},
        {R"({"t":"messageDelete","d":{"id":"1"}})", "error: missing field `channelId`"},
        {R"({"t":"nudge","d":{"guildId":"1"}})", "error: missing field `from`"},
        {R"({"t":"nudge","d":{}})", "error: missing field `guildId`"},
        {R"({"t":"statusSettingUpdate","d":"offline"})",
         "error: unknown variant `offline`, expected one of `online`, `idle`, `doNotDisturb`, "
         "`invisible`"},
        {R"({"t":"statusSettingUpdate","d":{"status":"idle"}})",
         "error: unknown variant `status`, expected one of `online`, `idle`, `doNotDisturb`, "
         "`invisible`"},
        {R"({"t":"dmDelete","t":"dmDelete","d":{"id":"1"}})", "error: duplicate field `t`"},
        {R"({"t":"x","d":1,"d":2})", "error: duplicate field `d`"},
        {R"({"d":{}})", "error: missing field `t`"},
        {R"({"T":"dmDelete","d":{}})", "error: missing field `t`"},
        {R"({"t":5,"d":{}})", "error: invalid type: integer `5`, expected a string"},
        {R"([])", "error: invalid length 0, expected struct RawEvent with 2 elements"},
        {R"(7)", "error: invalid type: integer `7`, expected struct RawEvent"},
    });
    // Three elements: the text reader stops at the extra one, the buffered
    // reader counts them.
    const std::string event = R"(["x",1,2])";
    // The lambda runs on the spot and does the same narrowing as as_event in check_lenient. This
    // input can't go through that helper, which expects one message from both readers.
    EXPECT_EQ(outcome([&] {
                  auto r =
                      gateway::decode(R"({"op":"dispatch","d":{"seq":1,"event":)" + event + "}}");
                  if (!r) return std::expected<Event, json::Error>(std::unexpected(r.error()));
                  return std::expected<Event, json::Error>(std::get<gateway::Dispatch>(*r).event);
              }()),
              "error: trailing characters");
    auto content = json::parse_buffered(R"({"op":"dispatch","d":{"seq":1,"event":)" + event + "}}");
    // Only the refusal is checked here, not its wording.
    EXPECT_FALSE(json::from_buffered<gateway::GatewayMessage>(*content));
}

// An event's payload is parsed into a value tree before it is decoded, so an error in it has
// no position on any path, whichever order its keys come in.
TEST(GatewayEvent, AnEventsPayloadErrorsCarryNoPositionOfTheirOwn) {
    // Compared through text(), which would add "at line ... column ..." if the error had a
    // position. The plain message therefore proves that there is none.
    const std::string missing = "missing field `authorId`";
    for (const std::string input :
         {R"({"t":"messageCreate","d":{"id":"1","channelId":"2","content":"hi"}})",
          R"({"d":{"id":"1","channelId":"2","content":"hi"},"t":"messageCreate"})"}) {
        SCOPED_TRACE(input);
        const auto bytes = json::from_bytes<Event>(input);
        const auto text = json::from_text<Event>(input);
        // The tree and buffered paths start from input that is already parsed, whereas the two
        // above read the characters themselves.
        const auto tree = json::from_tree<Event>(*json::parse_tree(input));
        const auto buffered = json::from_buffered<Event>(*json::parse_buffered(input));
        // The list holds pointers, so no result is copied. It compiles because the four decode
        // calls return the same type.
        for (const auto* r : {&bytes, &text, &tree, &buffered}) {
            ASSERT_FALSE(*r);
            EXPECT_EQ(r->error().text(), missing);
        }
    }
    // Errors of the event record itself are the reader's, with its position.
    const auto bad_word = json::from_bytes<Event>(R"({"t":5,"d":{}})");
    ASSERT_FALSE(bad_word);
    // The 5 is the sixth character of the input, hence column 6. Here the record's own reader
    // meets the wrong type, before any payload is decoded.
    EXPECT_EQ(bad_word.error().text(), "invalid type: integer `5`, expected a string at line 1 column 6");
}

// Every listed kind refuses a null payload: none has an empty one.
TEST(GatewayEvent, NullPayloadFailsForEveryListedKind) {
    // Runs over the name table of the enumeration, so a kind added there is covered without a
    // change here. A new kind that accepts null would fail this test.
    for (auto word : json::EnumNames<Kind>::names) {
        SCOPED_TRACE(word);
        const std::string event = R"({"t":")" + std::string(word) + R"(","d":null})";
        auto r = gateway::decode(R"({"op":"dispatch","d":{"seq":1,"event":)" + event + "}}");
        EXPECT_FALSE(r);
        // The strict reader takes the bare event, without the frame around it.
        auto strict = gateway::event::read_strict_text(event);
        EXPECT_FALSE(strict);
    }
}

TEST(GatewayEvent, StrictReadingInEitherKeyOrder) {
    struct StrictCase {
        std::string input;
        std::string expected;
    };
    // Strict differs from lenient when "d" is absent: the error is a missing field, not a null of
    // the wrong type, and the array form needs both elements. When both keys are absent, `t` is
    // the one reported. The kind may also be a one-key object such as `{"dmDelete":null}`, whose
    // value must be null. Unlisted keys are skipped.
    const std::vector<StrictCase> cases = {
        {R"({"t":"typingStart","d":{"channelId":"5","userId":"7"}})",
         R"(ok {"t":"typingStart","d":{"channelId":"5","userId":"7"}})"},
        {R"({"d":{"channelId":"5","userId":"7"},"t":"typingStart"})",
         R"(ok {"t":"typingStart","d":{"channelId":"5","userId":"7"}})"},
        {R"({"x":[1],"t":{"dmDelete":null},"y":2,"d":{"id":"4"},"z":{}})",
         R"(ok {"t":"dmDelete","d":{"id":"4"}})"},
        {R"(["dmDelete",{"id":"4"}])", R"(ok {"t":"dmDelete","d":{"id":"4"}})"},
        {R"({"t":"dmDelete"})", "error: missing field `d`"},
        {R"({"d":{"id":"4"}})", "error: missing field `t`"},
        {R"({})", "error: missing field `t`"},
        {R"({"x":1})", "error: missing field `t`"},
        {R"({"t":{"dmDelete":1},"d":{"id":"4"}})",
         "error: invalid type: integer `1`, expected unit"},
        {R"(["dmDelete"])", "error: invalid length 1, expected adjacently tagged enum Event"},
        {R"(7)", "error: invalid type: integer `7`, expected adjacently tagged enum Event"},
        {R"({"d":{"id":"4"},"t":"dmDelete","d":{}})", "error: duplicate field `d`"},
    };
    // The list follows the order in which the reader names the kinds, so adding or moving a kind
    // changes this text. The `{}` is a plain marker filled in by the loop below, not a format
    // string.
    const std::string unknown_kind =
        "error: unknown variant `{}`, expected one of `messageCreate`, `messageUpdate`, "
        "`messageDelete`, "
        "`channelCreate`, `channelUpdate`, `channelDelete`, `guildMemberAdd`, `guildMemberRemove`, "
        "`guildMemberUpdate`, `voiceStateUpdate`, `presenceUpdate`, `statusSettingUpdate`, "
        "`userUpdate`, "
        "`typingStart`, `guildCreate`, `guildUpdate`, `guildRoleCreate`, `guildRoleUpdate`, "
        "`guildRoleDelete`, `dmCreate`, `dmUpdate`, `dmDelete`, `relationshipAdd`, "
        "`relationshipRemove`, "
        "`nudge`";
    for (const auto& c : cases) {
        EXPECT_EQ(outcome(gateway::event::read_strict_text(c.input)), c.expected) << c.input;
    }
    // These words give an unknown event in the lenient reading but are an error here. The empty
    // word leaves an empty pair of backquotes in the message.
    for (std::string word : {"MessageCreate", "ready", ""}) {
        const std::string input = R"({"t":")" + word + R"(","d":{}})";
        std::string expected = unknown_kind;
        // Replaces the two characters of the marker in a fresh copy, so the template stays intact
        // for the next word.
        expected.replace(expected.find("{}"), 2, word);
        EXPECT_EQ(outcome(gateway::event::read_strict_text(input)), expected) << input;
        // The strict reading of a value tree must give the same message as that of the text.
        auto tree = json::parse_tree(input);
        EXPECT_EQ(outcome(gateway::event::read_strict(*tree)), expected) << input;
    }
}

TEST(GatewayEvent, EncodingWritesKindFirstAndRefusesUnknown) {
    // The kind given as template argument fixes the payload's type. The number 12 is written as
    // the string "12", as ids are on the wire.
    auto dm = Event::of<Kind::DmDelete>({Snowflake(12)});
    EXPECT_EQ(*gateway::event::to_text(dm), R"({"t":"dmDelete","d":{"id":"12"}})");
    // This payload is an enumeration value, so "d" is a bare string and not an object.
    auto status = Event::of<Kind::StatusSettingUpdate>(model::StatusSetting::DoNotDisturb);
    EXPECT_EQ(*gateway::event::to_text(status),
              R"({"t":"statusSettingUpdate","d":"doNotDisturb"})");

    // Appended after what the buffer holds; nothing appended on failure.
    std::string out = R"({"data":)";
    ASSERT_TRUE(gateway::event::encode(out, dm));
    // The two closing braces belong to the payload and the event. The outer object is still open,
    // because the encoder adds the event and leaves the rest to the caller.
    EXPECT_EQ(out, R"({"data":{"t":"dmDelete","d":{"id":"12"}})");
    auto before = out;
    auto refused = gateway::event::encode(out, Event::unknown("somethingNew"));
    ASSERT_FALSE(refused);
    // Looks for the name only, so the rest of the message can be reworded.
    EXPECT_NE(refused.error().message.find("Event::Unknown"), std::string::npos);
    EXPECT_EQ(out, before);
    // The plain writer has no error path: it refuses loudly rather than write
    // a half event.
    EXPECT_THROW(json::to_json(Event::unknown("somethingNew")), std::logic_error);
}

TEST(GatewayEvent, RawEventKeepsTheLastOfRepeatedKeysOnEveryPath) {
    // Keys repeat at two depths: "b" directly in the payload and "y" inside "a". In both places
    // the later value must win, so "b" becomes 2 and "y" becomes 3.
    const std::string input = R"({"d":{"b":1,"a":{"y":1,"x":2,"y":3},"b":2},"t":"k"})";
    const std::string expected = R"({"t":"k","d":{"a":{"x":2,"y":3},"b":2}})";
    auto text = json::from_text<gateway::event::RawEvent>(input);
    ASSERT_TRUE(text);
    EXPECT_EQ(json::to_json(*text), expected);
    auto buffered = json::from_buffered<gateway::event::RawEvent>(*json::parse_buffered(input));
    ASSERT_TRUE(buffered);
    EXPECT_EQ(json::to_json(*buffered), expected);
    // Compares the values themselves, beyond their written form.
    EXPECT_EQ(*buffered, *text);
    auto bare = json::from_text<gateway::event::RawEvent>(R"(["k"])");
    ASSERT_TRUE(bare);
    // The array form may stop after the kind, and the payload is then null. That is how a listed
    // kind without "d" comes to be refused for its null payload.
    EXPECT_TRUE(bare->d.is_null());
}

TEST(GatewayEvent, DebugFormNamesTheKind) {
    // The name appears twice: the outer one is the kind, the inner one the payload struct.
    EXPECT_EQ(gateway::event::debug_string(Event::of<Kind::DmDelete>({Snowflake(12)})),
              "DmDelete(DmDelete { id: Snowflake(12) })");
    // An unknown event shows the received word in quotes.
    EXPECT_EQ(gateway::event::debug_string(Event::unknown("x")), R"(Unknown { event_type: "x" })");
}

}  // namespace
}  // namespace protocol
