// Voice join reply and requests, the own voice-state patch, and the rules the
// join applies to its reply (microphone bitrate, recent connection ids).
#include <gtest/gtest.h>

#include "protocol/rest/voice.hpp"
#include "rest_cases.hpp"

namespace protocol::rest {
namespace {

using testing::Path;

// Lists its keys in the writer's order and gives maxMusicBitrateKbps as null, because the writer
// emits that key even when it is unset. The same text therefore fits both input and expected
// output. Its 166 bytes count in the error columns below.
const std::string kGrants =
    R"({"canSubscribe":true,"canPublishSources":["microphone","screenShare"],"maxBitrateKbps":64,)"
    R"("audioProfile":"hdVoice","forcePushToTalk":false,"maxMusicBitrateKbps":null})";
const std::string kIce = R"({"urls":["turn:t.example:3478"],"username":"u1","credential":"c1"})";

// The tail lands after the grants and before the closing brace, so it has to be empty or start
// with a comma, as in `,"connectionId":"5"`.
std::string reply(const std::string& tail) {
    return R"({"url":"wss://m.example","token":"tok","room":"g1:c2","identity":"7","expiresAt":99,)"
           R"("iceServers":[)" +
           kIce + R"(],"grants":)" + kGrants + tail + "}";
}

// Left without its closing brace: the cases add connectionId, null when the reply had none, and
// then the brace. It is built from kGrants at start-up, so it has to stay below that definition.
const std::string kReplyOut =
    R"(ok {"url":"wss://m.example","token":"tok","room":"g1:c2","identity":"7","expiresAt":99,)"
    R"("iceServers":[{"urls":["turn:t.example:3478"],"username":"u1","credential":"c1"}],"grants":)" +
    kGrants;

// A missing field is reported at the closing brace, and the first one in record order is named:
// the 67-byte reply lacks both token and grants, and the error is about token at column 67. A
// duplicate is reported once the second key is read, at column 16, before its value. Keys match by
// exact case, so `Token` counts as unlisted.
TEST(VoiceJoinResponseTest, ReadsTheReplyBytes) {
    testing::expect_decodes<VoiceJoinResponse>({
        {reply(R"(,"connectionId":"5")"), Path::Bytes, kReplyOut + R"(,"connectionId":"5"})"},
        {reply(""), Path::Bytes, kReplyOut + R"(,"connectionId":null})"},
        {reply(R"(,"connectionId":null)"), Path::Bytes, kReplyOut + R"(,"connectionId":null})"},
        // Unlisted keys are skipped whatever they hold, also inside nested records.
        {reply(R"(,"extra":{"a":[1,{"b":null}]},"Token":5)"), Path::Bytes,
         kReplyOut + R"(,"connectionId":null})"},
        {R"({"url":"u","room":"r","identity":"i","expiresAt":1,"iceServers":[]})", Path::Bytes,
         "error: missing field `token` at line 1 column 67"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"grants":)" + kGrants +
             "}",
         Path::Bytes, "error: missing field `iceServers` at line 1 column 239"},
        {R"({"url":"u","url":"v"})", Path::Bytes,
         "error: duplicate field `url` at line 1 column 16"},
        {R"({"url":"u","token":null})", Path::Bytes,
         "error: invalid type: null, expected a string at line 1 column 23"},
        {R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":-1})", Path::Bytes,
         "error: invalid value: integer `-1`, expected u64 at line 1 column 63"},
        {reply("") + " x", Path::Bytes, "error: trailing characters at line 1 column 344"},
        {"[]", Path::Bytes,
         "error: invalid length 0, expected struct VoiceJoinResponse with 8 elements at line 1 "
         "column 2"},
        {"null", Path::Bytes,
         "error: invalid type: null, expected struct VoiceJoinResponse at line 1 column 4"},
    });
}

// Seven values decode with a null connectionId, eight fill it, and six fail with the count that
// was found. A ninth value is refused where it starts: the head takes 22 bytes plus the 166 of
// kGrants, `,"8",` ends at 193, and the extra 1 stands at column 194.
TEST(VoiceJoinResponseTest, ArrayFormMayLeaveOffOnlyTheConnectionId) {
    const std::string head = R"(["u","t","r","i",1,[],)" + kGrants;
    const std::string out =
        R"(ok {"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[],"grants":)" +
        kGrants;
    testing::expect_decodes<VoiceJoinResponse>({
        {head + "]", Path::Bytes, out + R"(,"connectionId":null})"},
        {head + R"(,"8"])", Path::Bytes, out + R"(,"connectionId":"8"})"},
        {R"(["u","t","r","i",1,[]])", Path::Bytes,
         "error: invalid length 6, expected struct VoiceJoinResponse with 8 elements at line 1 "
         "column 22"},
        {head + R"(,"8",1])", Path::Bytes, "error: trailing characters at line 1 column 194"},
    });
}

// Each nested record has its own optional tail: an ice server in array form needs just its urls,
// while grants need five of their six values. Variant names match by exact case, so `HdVoice` is
// refused. A variant may also come as an object with one key holding null, and is written back as
// the plain name.
TEST(VoiceJoinResponseTest, NestedGrantsAndIceServers) {
    // The ice text goes between the brackets of the list, so `["stun:s"]` is one server in array
    // form whose urls is a string, hence the error, and `[["stun:s"]]` is one server with one url.
    // The text before it takes 77 bytes, which puts an empty `[]` at columns 78 and 79.
    auto with = [](const std::string& ice, const std::string& grants) {
        return R"({"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[)" +
               ice + R"(],"grants":)" + grants + "}";
    };
    auto ok = [](const std::string& ice, const std::string& grants) {
        return R"(ok {"url":"u","token":"t","room":"r","identity":"i","expiresAt":1,"iceServers":[)" +
               ice + R"(],"grants":)" + grants + R"(,"connectionId":null})";
    };
    // Leaves out maxMusicBitrateKbps, the one optional grant; the expected text below has to show
    // it as null.
    const std::string bare_grants =
        R"({"canSubscribe":false,"canPublishSources":[],"maxBitrateKbps":0,"audioProfile":"voice","forcePushToTalk":true})";
    const std::string bare_grants_out =
        R"({"canSubscribe":false,"canPublishSources":[],"maxBitrateKbps":0,"audioProfile":"voice","forcePushToTalk":true,"maxMusicBitrateKbps":null})";
    const std::string ice_out = R"({"urls":["stun:s"],"username":null,"credential":null})";
    testing::expect_decodes<VoiceJoinResponse>({
        {with(R"({"urls":["stun:s"]})", bare_grants), Path::Bytes, ok(ice_out, bare_grants_out)},
        {with(R"(["stun:s"])", bare_grants), Path::Bytes,
         "error: invalid type: string \"stun:s\", expected a sequence at line 1 column 86"},
        {with(R"([["stun:s"]])", bare_grants), Path::Bytes, ok(ice_out, bare_grants_out)},
        {with(R"([["stun:s"],"u"])", bare_grants), Path::Bytes,
         ok(R"({"urls":["stun:s"],"username":"u","credential":null})", bare_grants_out)},
        {with(R"([])", bare_grants), Path::Bytes,
         "error: invalid length 0, expected struct IceServer with 3 elements at line 1 column 79"},
        {with(R"({"urls":"stun:s"})", bare_grants), Path::Bytes,
         "error: invalid type: string \"stun:s\", expected a sequence at line 1 column 93"},
        {with(
             "",
             R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":1,"audioProfile":"voice"})"),
         Path::Bytes, "error: missing field `forcePushToTalk` at line 1 column 174"},
        {with("", R"({"canSubscribe":true,"canPublishSources":["camera"]})"), Path::Bytes,
         "error: unknown variant `camera`, expected one of `microphone`, `screenShare`, "
         "`screenShareAudio` "
         "at line 1 column 138"},
        {with(
             "",
             R"({"canSubscribe":true,"canPublishSources":[{"screenShareAudio":null}],"maxBitrateKbps":1,"audioProfile":"studio","forcePushToTalk":false,"maxMusicBitrateKbps":4294967295})"),
         Path::Bytes,
         ok("",
            R"({"canSubscribe":true,"canPublishSources":["screenShareAudio"],"maxBitrateKbps":1,"audioProfile":"studio","forcePushToTalk":false,"maxMusicBitrateKbps":4294967295})")},
        {with(
             "",
             R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":1,"audioProfile":"HdVoice"})"),
         Path::Bytes,
         "error: unknown variant `HdVoice`, expected one of `voice`, `hdVoice`, `studio` at line 1 "
         "column 175"},
        {with("", R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":4294967296})"),
         Path::Bytes,
         "error: invalid value: integer `4294967296`, expected u32 at line 1 column 159"},
        {with("", R"([true,[],1,"voice",false])"), Path::Bytes,
         ok("",
            R"({"canSubscribe":true,"canPublishSources":[],"maxBitrateKbps":1,"audioProfile":"voice","forcePushToTalk":false,"maxMusicBitrateKbps":null})")},
        {with("", R"([true,[],1,"voice"])"), Path::Bytes,
         "error: invalid length 4, expected struct VoiceGrants with 6 elements at line 1 column "
         "107"},
    });
}

TEST(VoiceRequestTest, JoinAndMoveAlwaysCarryTheirKeys) {
    // Unlike the voice-state patch, these requests write false flags too, so a default join still
    // sends both keys.
    EXPECT_EQ(json::to_json(VoiceJoinRequest{}), R"({"selfMute":false,"selfDeaf":false})");
    EXPECT_EQ(json::to_json(VoiceJoinRequest{true, true}), R"({"selfMute":true,"selfDeaf":true})");
    EXPECT_EQ(json::to_json(MoveVoiceMemberRequest{Snowflake(42)}), R"({"channelId":"42"})");
}

// g++ 12 at -O2 takes the engaged flag of the optional lists in the cases below for uninitialized
// when it destroys them (its known false positive with std::optional); silenced for this test alone.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
TEST(VoiceRequestTest, VoiceStatePatchSendsOnlyPresentFields) {
    struct Case {
        UpdateVoiceStateRequest patch;
        std::string expected;
    };
    // The initializers go by position: mute, deaf, watching, away, connection id. An unset
    // optional drops its key, whereas a false or an empty list that is set gets written, so
    // nullopt and an empty vector are not interchangeable. The list keeps its given order, as 3
    // before 1 shows.
    const std::vector<Case> cases = {
        {{}, "{}"},
        // Flags patch while deafened, then undeafened but muted.
        {{true, true, std::nullopt, std::nullopt, Snowflake(9)},
         R"({"selfMute":true,"selfDeaf":true,"connectionId":"9"})"},
        {{true, false, std::nullopt, std::nullopt, std::nullopt},
         R"({"selfMute":true,"selfDeaf":false})"},
        // Watching patch after the last watched stream closed: an empty list is still sent.
        {{std::nullopt, std::nullopt, std::vector<Snowflake>{}, false, std::nullopt},
         R"({"watching":[],"away":false})"},
        {{std::nullopt, std::nullopt, std::vector<Snowflake>{Snowflake(3), Snowflake(1)}, true,
          Snowflake(2)},
         R"({"watching":["3","1"],"away":true,"connectionId":"2"})"},
        {{std::nullopt, std::nullopt, std::nullopt, std::nullopt, Snowflake(2)},
         R"({"connectionId":"2"})"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::to_json(c.patch), c.expected);
}
#pragma GCC diagnostic pop

TEST(VoiceRulesTest, MicrophoneBitrateFromTheGrant) {
    // Zero yields the full 64000, 1 to 64 are multiplied by 1000, and anything higher is capped at
    // 64000. In 32 bits, 4294968 * 1000 = 4294968000 would wrap to 704, and a cap applied after
    // that product would let 704 through.
    const std::vector<std::pair<std::uint32_t, std::uint64_t>> cases = {
        {0, 64000},
        {1, 1000},
        {32, 32000},
        {63, 63000},
        {64, 64000},
        {100, 64000},
        // Beyond 32 bits once multiplied: must not wrap into a tiny bitrate.
        {4294968, 64000},
        {4294967295u, 64000},
    };
    for (auto [kbps, bps] : cases) EXPECT_EQ(microphone_bitrate(kbps), bps) << kbps;
    VoiceGrants grants;
    grants.max_bitrate_kbps = 48;
    EXPECT_EQ(microphone_bitrate(grants), 48000u);
}

// Default grants list no source and so permit nothing. The position in the list does not matter,
// as the microphone is found in second place, and a granted ScreenShare does not bring
// ScreenShareAudio with it.
TEST(VoiceRulesTest, MicrophoneIsPublishedOnlyWhenGranted) {
    VoiceGrants grants;
    EXPECT_FALSE(may_publish(grants, VoiceSource::Microphone));
    grants.can_publish_sources = {VoiceSource::ScreenShare, VoiceSource::Microphone};
    EXPECT_TRUE(may_publish(grants, VoiceSource::Microphone));
    EXPECT_FALSE(may_publish(grants, VoiceSource::ScreenShareAudio));
}

TEST(VoiceRulesTest, RecentConnectionIdsKeepTheLast32) {
    RecentConnectionIds recent;
    // Fills the list exactly to its limit; id 1 must still be there, since dropping starts with
    // the 33rd id and not the 32nd.
    for (std::uint64_t i = 1; i <= 32; ++i) recent.remember(Snowflake(i));
    EXPECT_EQ(recent.ids().size(), 32u);
    EXPECT_TRUE(recent.contains(Snowflake(1)));
    // One more id pushes out the oldest, leaving 2 to 33 in order of arrival with the oldest in
    // front.
    recent.remember(Snowflake(33));
    EXPECT_EQ(recent.ids().size(), 32u);
    EXPECT_FALSE(recent.contains(Snowflake(1)));
    EXPECT_TRUE(recent.contains(Snowflake(2)));
    EXPECT_TRUE(recent.contains(Snowflake(33)));
    EXPECT_EQ(recent.ids().front(), Snowflake(2));
    EXPECT_EQ(recent.ids().back(), Snowflake(33));
    EXPECT_FALSE(recent.contains(Snowflake(34)));
}

// The hidden values are distinctive words, so a plain search of the whole debug text finds them in
// whichever field they turn up. The ice username is held back like the token and the credential.
TEST(VoiceDebugTest, NoTokenOrIceCredentialInTheDebugText) {
    auto r = json::from_bytes<VoiceJoinResponse>(
        R"({"url":"wss://m.example","token":"ROOMTOKEN","room":"g1:c2","identity":"7","expiresAt":1,)"
        R"("iceServers":[{"urls":["turn:t"],"username":"ICEUSER","credential":"ICESECRET"}],)"
        R"("grants":{"canSubscribe":true,"canPublishSources":["microphone"],"maxBitrateKbps":64,)"
        R"("audioProfile":"voice","forcePushToTalk":false},"connectionId":"5"})");
    ASSERT_TRUE(r.has_value());
    // The real value must stay reachable through expose; this also proves that the token was read,
    // so the redaction checks below are not passing on an empty one.
    EXPECT_EQ(r->token.expose(), "ROOMTOKEN");
    const std::string text = debug_string(*r);
    for (const char* secret : {"ROOMTOKEN", "ICEUSER", "ICESECRET"}) {
        EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
    EXPECT_NE(text.find("wss://m.example"), std::string::npos) << text;
    EXPECT_NE(text.find("token: <redacted>"), std::string::npos) << text;
    EXPECT_NE(text.find("credential: Some(<redacted>)"), std::string::npos) << text;
    EXPECT_EQ(fmt::format("{}", r->token), "<redacted>");
}

}  // namespace
}  // namespace protocol::rest
