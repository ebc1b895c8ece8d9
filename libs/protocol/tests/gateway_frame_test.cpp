// Gateway frames: every op in both key orders, on the text reader and from
// buffered content, the encoder's forms, and the token's redaction.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <vector>

#include "protocol/gateway/message.hpp"
#include "test_support.hpp"

namespace protocol {
namespace {

using gateway::GatewayMessage;
using model::Platform;
using model::StatusSetting;

// "ok <frame as encoded>", "ok unknown <word>" for a dispatch of an unlisted
// kind (which has no encoding), or "error: <message>".
std::string outcome(const std::expected<GatewayMessage, json::Error>& r) {
    // message() carries no position, so the text and buffered readings can share one expectation.
    // Positions have their own test below.
    if (!r) return "error: " + r.error().message();
    // get_if gives null for frames other than a dispatch, and the && then keeps the event from
    // being looked at.
    if (const auto* d = std::get_if<gateway::Dispatch>(&*r); d && d->event.is_unknown()) {
        return "ok unknown " + d->event.unknown_if()->event_type;
    }
    // The result is dereferenced directly, which relies on the branch above having taken out the
    // dispatches that can't be encoded. Encoding again also makes the expectation show what was
    // really stored, with defaults filled in and extra keys dropped.
    return "ok " + *gateway::encode(*r);
}

std::string from_text(std::string_view input) {
    return outcome(gateway::decode(input));
}

// Reads in two steps, first into generic content and then into a frame. A failure of the first
// step gets its own prefix, so it can't pass for a refusal by the frame reader, whose outcome
// starts with "error:".
std::string from_buffered(std::string_view input) {
    auto content = json::parse_buffered(input);
    if (!content) return "parse error: " + content.error().text();
    return outcome(json::from_buffered<GatewayMessage>(*content));
}

// The input is a whole frame, and the expectation is in the form outcome() gives.
struct FrameCase {
    std::string input;
    std::string expected;
};

// Every case is read by the text reader and from buffered content; both must
// give the same outcome.
void check(const std::vector<FrameCase>& cases) {
    // Uses EXPECT throughout, so one failing case doesn't hide the rest, and the labels tell which
    // reader disagreed.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.input);
        EXPECT_EQ(from_text(c.input), c.expected) << "text";
        EXPECT_EQ(from_buffered(c.input), c.expected) << "buffered";
    }
}

// Placed in "ready" inputs and again in the expected output, so its keys must stay in the
// encoder's order, nulls included.
const std::string kAnn =
    R"({"id":"1","username":"ann","displayName":null,"avatar":null,"banner":null,"bio":null,"bot":false})";

TEST(GatewayFrame, OpsWithPayloadReadInEitherKeyOrder) {
    // The inputs that use this give only sessionId, user and guilds. The status "online" and the
    // two empty lists are what the reader fills in for absent keys.
    const std::string ready_out = R"({"op":"ready","d":{"sessionId":"s","user":)" + kAnn +
                                  R"(,"guilds":[],"status":"online","dms":[],"relationships":[]}})";
    // With "d" first the payload arrives before the op that says how to read it, and the result
    // must still be the same. Extra keys are skipped in the frame and in payloads. An absent
    // "idle" in an identify reads as false and is written out, while a null client or version is
    // dropped. The unlisted platform "beos" becomes "unknown" where other enumerations give an
    // error. The large lastSeq is the highest value of an unsigned 64-bit integer, so it must not
    // pass through a signed or floating type.
    check({
        {R"({"op":"hello","d":{"heartbeatIntervalMs":41250}})",
         R"(ok {"op":"hello","d":{"heartbeatIntervalMs":41250}})"},
        {R"({"d":{"heartbeatIntervalMs":41250},"op":"hello"})",
         R"(ok {"op":"hello","d":{"heartbeatIntervalMs":41250}})"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":41250,"x":1},"trace":[1,2]})",
         R"(ok {"op":"hello","d":{"heartbeatIntervalMs":41250}})"},
        {R"({"trace":{"a":[]},"d":{"x":1,"heartbeatIntervalMs":7},"more":null,"op":"hello","z":1})",
         R"(ok {"op":"hello","d":{"heartbeatIntervalMs":7}})"},
        {R"({"op":"identify","d":{"token":"t"}})",
         R"(ok {"op":"identify","d":{"token":"t","idle":false}})"},
        {R"({"d":{"client":null,"idle":true,"token":"t"},"op":"identify"})",
         R"(ok {"op":"identify","d":{"token":"t","idle":true}})"},
        {R"({"op":"identify","d":{"token":"t","client":["linux","1.2"]}})",
         R"(ok {"op":"identify","d":{"token":"t","idle":false,"client":{"os":"linux","version":"1.2"}}})"},
        {R"({"op":"identify","d":{"token":"t","client":["linux"]}})",
         R"(ok {"op":"identify","d":{"token":"t","idle":false,"client":{"os":"linux"}}})"},
        {R"({"d":{"client":["macos"],"token":"t"},"op":"identify"})",
         R"(ok {"op":"identify","d":{"token":"t","idle":false,"client":{"os":"macos"}}})"},
        {R"({"d":{"client":["linux","1.2"],"token":"t"},"op":"identify"})",
         R"(ok {"op":"identify","d":{"token":"t","idle":false,"client":{"os":"linux","version":"1.2"}}})"},
        {R"({"op":"identify","d":{"token":"t","client":{"os":"beos","version":null}}})",
         R"(ok {"op":"identify","d":{"token":"t","idle":false,"client":{"os":"unknown"}}})"},
        {R"({"op":"ready","d":{"sessionId":"s","user":)" + kAnn + R"(,"guilds":[]}})",
         "ok " + ready_out},
        {R"({"d":{"guilds":[],"user":)" + kAnn + R"(,"sessionId":"s"},"op":"ready"})",
         "ok " + ready_out},
        {R"({"op":"heartbeat","d":{"lastSeq":18446744073709551615}})",
         R"(ok {"op":"heartbeat","d":{"lastSeq":18446744073709551615}})"},
        {R"(["heartbeat",{"lastSeq":5}])", R"(ok {"op":"heartbeat","d":{"lastSeq":5}})"},
        {R"({"d":{"lastSeq":3,"sessionId":"s","token":"t"},"op":"resume"})",
         R"(ok {"op":"resume","d":{"token":"t","sessionId":"s","lastSeq":3}})"},
        {R"({"op":"updatePresence","d":{}})", R"(ok {"op":"updatePresence","d":{}})"},
        {R"({"op":"updatePresence","d":{"idle":null,"status":null}})",
         R"(ok {"op":"updatePresence","d":{}})"},
        {R"({"d":{"status":"doNotDisturb"},"op":"updatePresence"})",
         R"(ok {"op":"updatePresence","d":{"status":"doNotDisturb"}})"},
        {R"({"op":"invalidSession","d":{"resumable":true}})",
         R"(ok {"op":"invalidSession","d":{"resumable":true}})"},
        {R"({"op":{"hello":null},"d":{"heartbeatIntervalMs":1}})",
         R"(ok {"op":"hello","d":{"heartbeatIntervalMs":1}})"},
        {"{\"op\":\"heartbeat\",\"d\":{\"lastSeq\":1}}\n",
         R"(ok {"op":"heartbeat","d":{"lastSeq":1}})"},
    });
}

TEST(GatewayFrame, OpsWithoutPayloadTakeOnlyAbsentOrNull) {
    // An empty object is not the same as no payload and is refused, as is 0. The array form has no
    // way to leave "d" out: `["resumed",null]` is read, but `["resumed"]` is one element short.
    check({
        {R"({"op":"heartbeatAck"})", R"(ok {"op":"heartbeatAck"})"},
        {R"({"op":"heartbeatAck","d":null})", R"(ok {"op":"heartbeatAck"})"},
        {R"({"d":null,"op":"heartbeatAck"})", R"(ok {"op":"heartbeatAck"})"},
        {R"({"op":{"resumed":null}})", R"(ok {"op":"resumed"})"},
        {R"(["resumed",null])", R"(ok {"op":"resumed"})"},
        {R"({"x":1,"op":"reconnect"})", R"(ok {"op":"reconnect"})"},
        {R"({"op":"heartbeatAck","d":{}})",
         "error: invalid type: map, expected unit struct HeartbeatAck"},
        {R"({"d":{},"op":"reconnect"})",
         "error: invalid type: map, expected unit struct Reconnect"},
        {R"({"op":"resumed","d":0})",
         "error: invalid type: integer `0`, expected unit struct Resumed"},
        {R"(["resumed"])",
         "error: invalid length 1, expected adjacently tagged enum GatewayMessage"},
    });
}

TEST(GatewayFrame, RefusedFramesGiveTheSameErrorInBothOrders) {
    // An absent "d" and a null "d" fail differently for ops with a payload: the first is a missing
    // field, the second a wrong type. Repeated keys are refused in the frame and in its payloads,
    // unlike inside an event's payload. A payload such as heartbeat's can't be given as an array,
    // though a client can. Numbers must be written as integers: `1e3` is a whole number but counts
    // as floating point. When several fields are missing, one is named: a resume with only lastSeq
    // reports `token`, not `sessionId`.
    check({
        {R"({})", "error: missing field `op`"},
        {R"({"x":1})", "error: missing field `op`"},
        {R"({"d":{"heartbeatIntervalMs":1}})", "error: missing field `op`"},
        {R"({"op":"hello"})", "error: missing field `d`"},
        {R"({"op":"hello","op":"hello","d":{"heartbeatIntervalMs":1}})",
         "error: duplicate field `op`"},
        {R"({"d":{},"x":1,"d":{},"op":"hello"})", "error: duplicate field `d`"},
        {R"({"d":{"heartbeatIntervalMs":1},"op":"hello","d":{}})", "error: duplicate field `d`"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":1},"op":"hello"})",
         "error: duplicate field `op`"},
        {R"({"op":"heartbeat","d":{"lastSeq":1,"lastSeq":2}})", "error: duplicate field `lastSeq`"},
        {R"({"d":{"lastSeq":1,"lastSeq":2},"op":"heartbeat"})", "error: duplicate field `lastSeq`"},
        {R"({"op":"Hello","d":{}})",
         "error: unknown variant `Hello`, expected one of `hello`, `identify`, `ready`, "
         "`dispatch`, "
         "`heartbeat`, `heartbeatAck`, `resume`, `resumed`, `updatePresence`, `reconnect`, "
         "`invalidSession`"},
        {R"({"d":{},"op":"messageCreate"})",
         "error: unknown variant `messageCreate`, expected one of `hello`, `identify`, `ready`, "
         "`dispatch`, "
         "`heartbeat`, `heartbeatAck`, `resume`, `resumed`, `updatePresence`, `reconnect`, "
         "`invalidSession`"},
        {R"({"op":{"hello":1},"d":{}})", "error: invalid type: integer `1`, expected unit"},
        {R"([{"hello":null},{"heartbeatIntervalMs":1}])",
         "error: invalid type: map, expected variant identifier"},
        {R"({"op":"heartbeat","d":[5]})",
         "error: invalid type: sequence, expected struct Heartbeat"},
        {R"({"d":[5],"op":"heartbeat"})",
         "error: invalid type: sequence, expected struct Heartbeat"},
        {R"({"op":"hello","d":null})", "error: invalid type: null, expected struct Hello"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":-1}})",
         "error: invalid value: integer `-1`, expected u64"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":1.5}})",
         "error: invalid type: floating point `1.5`, expected u64"},
        {R"({"d":{"heartbeatIntervalMs":1e3},"op":"hello"})",
         "error: invalid type: floating point `1000.0`, expected u64"},
        {R"({"d":{"heartbeatIntervalMs":"41250"},"op":"hello"})",
         R"(error: invalid type: string "41250", expected u64)"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":"41250"}})",
         R"(error: invalid type: string "41250", expected u64)"},
        {R"({"op":"identify","d":{"idle":true}})", "error: missing field `token`"},
        {R"({"d":{"token":"t","idle":null},"op":"identify"})",
         "error: invalid type: null, expected a boolean"},
        {R"({"op":"identify","d":{"token":"t","client":{"version":"1"}}})",
         "error: missing field `os`"},
        {R"({"op":"identify","d":{"token":"t","client":[]}})",
         "error: invalid length 0, expected struct ClientInfo with 2 elements"},
        {R"({"d":{"token":"t","client":[]},"op":"identify"})",
         "error: invalid length 0, expected struct ClientInfo with 2 elements"},
        {R"({"op":"ready","d":{}})", "error: missing field `sessionId`"},
        {R"({"op":"ready","d":{"sessionId":"s","user":)" + kAnn + "}}",
         "error: missing field `guilds`"},
        {R"({"op":"ready","d":{"sessionId":"s","user":)" + kAnn +
             R"(,"guilds":[],"status":"offline"}})",
         "error: unknown variant `offline`, expected one of `online`, `idle`, `doNotDisturb`, "
         "`invisible`"},
        {R"({"d":{"sessionId":"s","user":)" + kAnn + R"(,"guilds":[],"dms":null},"op":"ready"})",
         "error: invalid type: null, expected a sequence"},
        {R"({"op":"resume","d":{"lastSeq":1}})", "error: missing field `token`"},
        {R"({"op":"resume","d":{"token":"t","lastSeq":1}})", "error: missing field `sessionId`"},
        {R"({"op":"dispatch","d":{}})", "error: missing field `seq`"},
        {R"({"op":"dispatch","d":{"seq":1}})", "error: missing field `event`"},
        {R"({"op":"dispatch","d":{"seq":1,"seq":1,"event":{"t":"x"}}})",
         "error: duplicate field `seq`"},
        {R"({"d":{"seq":1,"event":{"t":"x"},"seq":1},"op":"dispatch"})",
         "error: duplicate field `seq`"},
        {R"({"op":"invalidSession","d":{}})", "error: missing field `resumable`"},
        {R"([])", "error: invalid length 0, expected adjacently tagged enum GatewayMessage"},
        {R"("hello")",
         R"(error: invalid type: string "hello", expected adjacently tagged enum GatewayMessage)"},
        {R"(null)", "error: invalid type: null, expected adjacently tagged enum GatewayMessage"},
    });
}

// Checks text() instead of message(), so the exact place is part of the contract. These cases run
// on the text reader alone, as errors from buffered content have no position.
TEST(GatewayFrame, ErrorsOfTheTextReaderCarryTheirPosition) {
    struct PosCase {
        std::string input;
        std::string expected;
    };
    const std::vector<PosCase> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"op":"resumed","d":null)", "EOF while parsing an object at line 1 column 24"},
        {R"({"op":"heartbeatAck"}x)", "trailing characters at line 1 column 22"},
        {"{\"op\":\"heartbeatAck\"}\n\n{", "trailing characters at line 3 column 1"},
        {R"({"op":"hello","d":{"heartbeatIntervalMs":"41250"}})",
         R"(invalid type: string "41250", expected u64 at line 1 column 48)"},
        // An op of another JSON type is named; a misspelt literal stops where it breaks.
        {R"({"op":5,"d":null})", "invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"d":null,"op":false})",
         "invalid type: boolean `false`, expected variant identifier at line 1 column 20"},
        {R"({"op":nul,"d":null})", "expected ident at line 1 column 10"},
        // An event's payload is read from a value tree: its errors take the frame's position.
        {R"({"op":"dispatch","d":{"seq":1,"event":{"t":"messageDelete","d":{"id":"1"}}}})",
         "missing field `channelId` at line 1 column 75"},
        // A syntax error inside held content is met before the bad op word.
        {R"({"d":{"a":tru},"op":"nope"})", "expected ident at line 1 column 14"},
        {R"({"op":"heartbeat","d":{"lastSeq":1,"lastSeq":2}})",
         "duplicate field `lastSeq` at line 1 column 44"},
        // A third element is refused where it starts.
        {R"(["resumed",null,null])", "trailing characters at line 1 column 17"},
        {R"({"op":"identify","d":{"token":"t","client":["linux","1",2]}})",
         "trailing characters at line 1 column 57"},
        // Held content counts its own elements; the position is the frame's.
        {R"({"d":{"token":"t","client":["linux","1",2]},"op":"identify"})",
         "invalid length 3, expected 2 elements in sequence at line 1 column 60"},
    };
    for (const auto& c : cases) {
        // The failure is asserted before error() is read, since error() may be called only on a
        // result that holds no value.
        auto r = gateway::decode(c.input);
        ASSERT_FALSE(r) << c.input;
        EXPECT_EQ(r.error().text(), c.expected) << c.input;
    }
}

// An op of another JSON type fails as the op's reader, which expects a variant identifier; an
// enumeration's value inside the frame fails as that value's, which expects a string or map.
TEST(GatewayFrame, AnOpOfAnotherTypeNamesTheTagsExpectation) {
    using testing::Path;
    // One input on one decode path. The path is part of the case because the expected text depends
    // on it.
    struct TagCase {
        std::string input;
        Path path;
        std::string expected;
    };
    // The wrong type sits one level down, in an enumeration inside the payload, and not in the op.
    const std::string kStatus = R"({"op":"updatePresence","d":{"status":5}})";
    // The bytes and text paths add a position, the tree and buffered paths have none to give, and
    // the words before it are the same. For the array op the expected column is 13, the colon, one
    // before the opening bracket, whereas a number is placed on its own character.
    const std::vector<TagCase> cases = {
        {R"({"op":5})", Path::Bytes, "error: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"op":5})", Path::Text, "error: invalid type: integer `5`, expected variant identifier at line 1 column 7"},
        {R"({"op":5})", Path::Tree, "error: invalid type: integer `5`, expected variant identifier"},
        {R"({"op":5})", Path::Buffered, "error: invalid type: integer `5`, expected variant identifier"},
        {R"({"d":{},"op":[1]})", Path::Bytes, "error: invalid type: sequence, expected variant identifier at line 1 column 13"},
        {R"({"d":{},"op":null})", Path::Tree, "error: invalid type: null, expected variant identifier"},
        {kStatus, Path::Bytes, "error: invalid type: integer `5`, expected string or map at line 1 column 38"},
        {kStatus, Path::Text, "error: invalid type: integer `5`, expected string or map at line 1 column 38"},
        {kStatus, Path::Tree, "error: invalid type: integer `5`, expected string or map"},
        {kStatus, Path::Buffered, "error: invalid type: integer `5`, expected string or map"},
    };
    // The case's path picks the reader, and the path's name goes into the failure output, since
    // the same input occurs several times in the table.
    for (const auto& c : cases)
        EXPECT_EQ(testing::decode<GatewayMessage>(c.input, c.path), c.expected)
            << c.input << " " << testing::path_name(c.path);
}

// The client information on its own, on every decode path: the array form may
// stop after `os`; a third element is refused in each path's own words.
TEST(GatewayFrame, ClientInfoReadsFromOneOrTwoElements) {
    using testing::Path;
    // As in the op test above, the path belongs to the case, because a refusal is worded
    // differently on each kind of input.
    struct InfoCase {
        std::string input;
        Path path;
        std::string expected;
    };
    // A version that is null or left out gives the same value, so both are written without the
    // key. An empty array fails because `os` is required. For three elements the character readers
    // stop where the extra one starts, column 14 in `["linux","1","x"]`. The buffered reader
    // reports the full count, 3 or 4, against the 2 it expects, and the tree reader only says that
    // it expected fewer.
    const std::vector<InfoCase> cases = {
        {R"(["linux"])", Path::Bytes, R"(ok {"os":"linux"})"},
        {R"(["linux"])", Path::Text, R"(ok {"os":"linux"})"},
        {R"(["linux"])", Path::Tree, R"(ok {"os":"linux"})"},
        {R"(["linux"])", Path::Buffered, R"(ok {"os":"linux"})"},
        {R"(["linux","0.4.1"])", Path::Bytes, R"(ok {"os":"linux","version":"0.4.1"})"},
        {R"(["linux","0.4.1"])", Path::Tree, R"(ok {"os":"linux","version":"0.4.1"})"},
        {R"(["linux",null])", Path::Buffered, R"(ok {"os":"linux"})"},
        {R"({"os":"linux","version":null})", Path::Text, R"(ok {"os":"linux"})"},
        {R"({"os":"linux"})", Path::Tree, R"(ok {"os":"linux"})"},
        {R"([])", Path::Bytes,
         "error: invalid length 0, expected struct ClientInfo with 2 elements at line 1 column 2"},
        {R"([])", Path::Tree,
         "error: invalid length 0, expected struct ClientInfo with 2 elements"},
        {R"([])", Path::Buffered,
         "error: invalid length 0, expected struct ClientInfo with 2 elements"},
        {R"(["linux",7])", Path::Text,
         "error: invalid type: integer `7`, expected a string at line 1 column 10"},
        {R"(["linux","1","x"])", Path::Bytes, "error: trailing characters at line 1 column 14"},
        {R"(["linux","1","x"])", Path::Text, "error: trailing characters at line 1 column 14"},
        {R"(["linux","1","x"])", Path::Tree,
         "error: invalid length 3, expected fewer elements in array"},
        {R"(["linux","1","x"])", Path::Buffered,
         "error: invalid length 3, expected 2 elements in sequence"},
        {R"(["linux","1","x","y"])", Path::Buffered,
         "error: invalid length 4, expected 2 elements in sequence"},
    };
    // Decodes the client information without a frame around it, so the columns count from its own
    // first character.
    for (const auto& c : cases) {
        EXPECT_EQ(testing::decode<gateway::ClientInfo>(c.input, c.path), c.expected)
            << testing::path_name(c.path) << ": " << c.input;
    }
}

// The frame's own object is level 1; values read into the frame count toward
// the limit of 127, values of skipped keys do not.
TEST(GatewayFrame, NestingLimitCountsFromTheFrameObject) {
    // Gives arrays inside one another with nothing in the innermost: nested(2) is `[[]]`. The
    // parentheses choose the string constructor that repeats a character.
    auto nested = [](int arrays) { return std::string(arrays, '[') + std::string(arrays, ']'); };
    // Frame (1), d (2), event (3): the payload's arrays start at level 4.
    auto dispatch = [&](int arrays, bool d_first) {
        // The kind is unlisted on purpose: its payload may have any shape, so depth is the only
        // thing that can make the frame fail.
        std::string event = R"({"t":"somethingNew","d":)" + nested(arrays) + "}";
        // Both forms put the event at the same depth, and only the order of the frame's keys
        // differs. The limit must hold as well when the payload is read before the op is known.
        return d_first ? R"({"d":{"seq":1,"event":)" + event + R"(},"op":"dispatch"})"
                       : R"({"op":"dispatch","d":{"seq":1,"event":)" + event + "}}";
    };
    for (bool d_first : {false, true}) {
        SCOPED_TRACE(d_first ? "d first" : "op first");
        // The three enclosing objects and 124 arrays make 127 levels, exactly the limit.
        EXPECT_EQ(from_text(dispatch(124, d_first)), "ok unknown somethingNew");
        // One array more makes 128 levels, and the frame is refused.
        EXPECT_EQ(from_text(dispatch(125, d_first)), "error: recursion limit exceeded");
    }
    // The same kind of nesting, far past the limit, now sits under a key the frame doesn't know.
    // It is skipped and not read into a value, so the frame is still accepted.
    std::string skipped = R"({"op":"heartbeatAck","trace":)" + nested(500) + "}";
    EXPECT_EQ(from_text(skipped), R"(ok {"op":"heartbeatAck"})");
}

TEST(GatewayFrame, EncodesCompactlyWithAbsentKeysLeftOut) {
    using gateway::ClientInfo;
    // Pairs a frame built in code with its exact wire text, so key order and spacing count too.
    struct EncodeCase {
        GatewayMessage message;
        std::string expected;
    };
    // Ops without a payload are written without a "d" key, while an updatePresence with nothing
    // set still gets an empty object. A plain bool such as identify's idle is written even when
    // false. In updatePresence idle is optional: nullopt drops the key, but a false that was set
    // is kept. The quote inside a token must come out escaped, or the frame would not be valid
    // JSON.
    const std::vector<EncodeCase> cases = {
        {gateway::HeartbeatAck{}, R"({"op":"heartbeatAck"})"},
        {gateway::Resumed{}, R"({"op":"resumed"})"},
        {gateway::Reconnect{}, R"({"op":"reconnect"})"},
        {gateway::Identify{gateway::Token("secret"), false, std::nullopt},
         R"({"op":"identify","d":{"token":"secret","idle":false}})"},
        {gateway::Identify{gateway::Token("s"), true, ClientInfo{Platform::MacOs, std::nullopt}},
         R"({"op":"identify","d":{"token":"s","idle":true,"client":{"os":"macos"}}})"},
        {gateway::Identify{gateway::Token("s"), false, ClientInfo{Platform::MacOs, "0.4.1"}},
         R"({"op":"identify","d":{"token":"s","idle":false,"client":{"os":"macos","version":"0.4.1"}}})"},
        {gateway::UpdatePresence{}, R"({"op":"updatePresence","d":{}})"},
        {gateway::UpdatePresence{std::nullopt, StatusSetting::DoNotDisturb},
         R"({"op":"updatePresence","d":{"status":"doNotDisturb"}})"},
        {gateway::UpdatePresence{false, StatusSetting::Invisible},
         R"({"op":"updatePresence","d":{"idle":false,"status":"invisible"}})"},
        {gateway::Resume{gateway::Token("t\"x"), "s", 9},
         R"({"op":"resume","d":{"token":"t\"x","sessionId":"s","lastSeq":9}})"},
        {gateway::Dispatch{
             4, gateway::event::Event::of<gateway::event::Kind::DmDelete>({Snowflake(12)})},
         R"({"op":"dispatch","d":{"seq":4,"event":{"t":"dmDelete","d":{"id":"12"}}}})"},
    };
    for (const auto& c : cases) {
        // Encoding returns a result that can fail, so success is asserted before the text is used.
        auto text = gateway::encode(c.message);
        ASSERT_TRUE(text) << c.expected;
        EXPECT_EQ(*text, c.expected);
        // What is written reads back to the same frame.
        auto back = gateway::decode(*text);
        ASSERT_TRUE(back) << back.error().text();
        // Compares the frames as values, so a field that the encoder dropped or the reader misread
        // shows up even if the text looked right.
        EXPECT_EQ(*back, c.message) << c.expected;
    }
}

TEST(GatewayFrame, DispatchOfAnUnknownEventCannotBeEncoded) {
    // Such a frame can exist, since the reader produces one for an unlisted kind. It can be
    // received and inspected but not sent on, because encoding gives an error and no text.
    GatewayMessage message = gateway::Dispatch{1, gateway::event::Event::unknown("somethingNew")};
    auto text = gateway::encode(message);
    ASSERT_FALSE(text);
    // Checks only that the message names the refused variant, not its full wording.
    EXPECT_NE(text.error().message.find("Event::Unknown"), std::string::npos);
}

TEST(GatewayFrame, TokenIsRedactedInDebugAndLogForms) {
    // A distinctive value, so that the search further down can't match ordinary words of the debug
    // output.
    const std::string secret = "mfa.very-secret-token";
    gateway::Token token(secret);
    EXPECT_EQ(gateway::debug_string(token), "Token(<redacted>)");
    // Formatting with fmt is a separate way into log lines, so it must hide the value just as
    // debug_string does.
    EXPECT_EQ(fmt::format("{}", token), "Token(<redacted>)");
    // expose() is the explicit way to get the real value. The redaction changes only how a token
    // is shown, and the encoder still writes the secret into the frame.
    EXPECT_EQ(token.expose(), secret);

    // Identify and resume both carry a token, so the redaction has to survive when the token is
    // printed as a field of a larger value.
    GatewayMessage identify =
        gateway::Identify{token, true, gateway::ClientInfo{Platform::MacOs, "1.0"}};
    GatewayMessage resume = gateway::Resume{token, "sess", 7};
    // The whole text is compared, so the test also fixes the debug style: field names in snake
    // case, unlike the wire keys, and optional values wrapped in Some.
    EXPECT_EQ(
        gateway::debug_string(identify),
        R"(Identify { token: Token(<redacted>), idle: true, client: Some(ClientInfo { os: MacOs, version: Some("1.0") }) })");
    EXPECT_EQ(gateway::debug_string(resume),
              R"(Resume { token: Token(<redacted>), session_id: "sess", last_seq: 7 })");
    // Repeats the check without relying on the exact layout. If the format is changed later and
    // the strings above are updated to match, this still catches a token printed in full.
    for (const auto& m : {identify, resume}) {
        EXPECT_EQ(gateway::debug_string(m).find(secret), std::string::npos);
    }
    // A frame without a payload prints its bare name, with no braces.
    EXPECT_EQ(gateway::debug_string(GatewayMessage{gateway::HeartbeatAck{}}), "HeartbeatAck");
    // The debug form names the struct and its field directly, with none of the wire form's "op"
    // and "d" around them.
    EXPECT_EQ(gateway::debug_string(GatewayMessage{gateway::Hello{41250}}),
              "Hello { heartbeat_interval_ms: 41250 }");
}

}  // namespace
}  // namespace protocol
