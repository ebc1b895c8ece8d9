// The voice routes over the demo world: a join's reply and its signed room token, the refusals,
// the own-state patch, moves and disconnects by moderators, and the media server's webhook.
#include "support/rest_voice.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "protocol/json/json.hpp"
#include "support/rest_api.hpp"

namespace {

namespace json = protocol::json;
using kestro::test::GuildChanged;
using kestro::test::MediaServer;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using kestro::test::World;
using kestro::test::WorldChange;
using protocol::Snowflake;
using protocol::gateway::event::Kind;
using protocol::model::ChannelKind;
using protocol::model::VoiceState;

// Decodes unpadded base64url as JWT segments use it. The buffer starts at the length of the text,
// which is enough because four characters decode to three bytes, and is then cut to the size
// libsodium reports: 8 characters give 6 bytes. Text that does not decode gives an empty string,
// so a malformed token fails the comparisons that follow.
std::string from_base64url(std::string_view text) {
    std::string out(text.size(), '\0');
    std::size_t size = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(),
                          text.size(), nullptr, &size, nullptr,
                          sodium_base64_VARIANT_URLSAFE_NO_PADDING) != 0)
        return {};
    out.resize(size);
    return out;
}

// Digests the body for the webhook token's `sha256` claim, in standard padded base64 rather than
// the URL variant used for the token itself. The 32 digest bytes become 44 characters, and the
// encoded length also counts the terminating zero, which lets the array convert to a string
// directly.
std::string sha256_base64(std::string_view body) {
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(body.data()), body.size());
    char out[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
    sodium_bin2base64(out, sizeof out, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
    return out;
}

// Gives each test its own demo world with three signed-in accounts, two voice channels and a text
// channel. Requests go in through `call`, and effects are read from two sides: `states` shows what
// the world holds now, `taken` what it has announced since last asked.
class Voice : public ::testing::Test {
  protected:
    Voice() {
        // sodium_init returns 1 when the library is already initialised, which happens from the
        // second fixture of the process on, so only a negative result is a failure.
        EXPECT_GE(sodium_init(), 0);
        kestro::test::seed_demo(world);
        for (const char* name : {"ada", "grace", "linus"}) {
            auto auth = world.login(name, std::string("kestro-") + name).value();
            token[name] = auth.token.expose();
            id[name] = auth.user.id;
        }
        // The seeded ids are not fixed here, so the channels are found by name. The guild is the
        // one that holds "Ses".
        world.read([&](const kestro::test::WorldState& s) {
            for (const auto& [gid, g] : s.guilds)
                for (const auto& c : g.channels) {
                    if (c.name == "Ses") {
                        guild = gid;
                        voice = c.id;
                    }
                    if (c.name == "genel") general = c.id;
                }
            return 0;
        });
        lounge = world.add_channel(guild, "Lounge", ChannelKind::Voice);
        world.set_media_server(media);
        // Keeps the voice state updates and drops every other change. A guild change may carry no
        // event, hence the null test before `get_if`. The lock pairs with the one in `taken`.
        world.subscribe([this](const WorldChange& change) {
            if (auto* g = std::get_if<GuildChanged>(&change))
                if (auto* v = g->event ? g->event->get_if<Kind::VoiceStateUpdate>() : nullptr) {
                    std::lock_guard l(m);
                    updates.push_back(*v);
                }
        });
    }

    // Hands the request straight to the REST handler without a socket. An empty `who` leaves the
    // Authorization header out, which is how a request without a session is made. A name the
    // constructor did not sign in would send an empty bearer token, because `token[who]` inserts a
    // blank entry.
    Reply call(const std::string& who, std::string method, std::string path,
               std::string body = {}) {
        RecordedRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.body = std::move(body);
        if (!who.empty()) r.headers.emplace_back("Authorization", "Bearer " + token[who]);
        return kestro::test::answer_rest(world, r);
    }
    // Doubled braces are fmt's escape for literal ones, so the default body reads
    // {"selfMute":false,"selfDeaf":false}.
    Reply join(const std::string& who, Snowflake channel, bool mute = false) {
        return call(who, "POST", fmt::format("/v1/channels/{}/voice/join", channel.value()),
                    fmt::format(R"({{"selfMute":{},"selfDeaf":false}})", mute));
    }
    // Folds a reply into one comparable string: "204" for a success, "404 40400" for a refusal
    // with its error code. A body that does not parse as an error is appended raw, so the failed
    // expectation shows it.
    static std::string outcome(const Reply& r) {
        if (r.status < 300) return std::to_string(r.status);
        auto body = json::from_bytes<protocol::ErrorBody>(r.body);
        return std::to_string(r.status) + " " + (body ? std::to_string(body->code) : r.body);
    }
    // Reads the guild as ada, who must therefore stay a member. While linus or grace act, this is
    // another member's view of them.
    std::vector<VoiceState> states() {
        return world.snapshot(guild, id["ada"]).value().voice_states;
    }
    // Empties the list as it returns it, so each call covers only the updates since the previous
    // one. Tests also call it for that effect alone, to drop the updates of their setup.
    std::vector<VoiceState> taken() {
        std::lock_guard l(m);
        return std::exchange(updates, {});
    }

    World world;
    // The tests below spell out this key as the `iss` claim and search the token for this secret,
    // so a change here has to be made there too.
    MediaServer media{"ws://127.0.0.1:7880", "devkey", "a development secret", {}};
    std::map<std::string, std::string> token;
    std::map<std::string, Snowflake> id;
    Snowflake guild, voice, lounge, general;
    std::mutex m;
    std::vector<VoiceState> updates;
};

TEST_F(Voice, JoinHandsOutTheRoomWithATokenSignedForTheMediaServer) {
    // Joins muted because the default is unmuted: a reply or update that ignored the request body
    // would otherwise look right.
    auto reply = join("linus", voice, true);
    ASSERT_EQ(reply.status, 200) << reply.body;
    auto joined = json::from_bytes<protocol::rest::VoiceJoinResponse>(reply.body).value();
    EXPECT_EQ(joined.url, media.url);
    // The webhook tests build this same room name by hand to say which channel an event is about.
    EXPECT_EQ(joined.room, fmt::format("v_{}_{}", guild.value(), voice.value()));
    EXPECT_EQ(joined.identity, fmt::format("{}", id["linus"].value()));
    ASSERT_TRUE(joined.connection_id);
    EXPECT_TRUE(joined.grants.can_subscribe);
    EXPECT_EQ(joined.grants.can_publish_sources.size(), 3u);

    // The token is a JWT whose signature is the secret's and whose grant names the room.
    const auto& jwt = joined.token.expose();
    // A JWT is header.payload.signature. The last dot splits off the signature, and the first dot
    // of what remains starts the payload.
    const auto last = jwt.rfind('.');
    ASSERT_NE(last, std::string::npos);
    const auto signing = jwt.substr(0, last);
    // Signing the decoded payload again with the same settings has to give the identical token,
    // which checks header, encoding and signature in one comparison.
    EXPECT_EQ(kestro::test::signed_token(media, from_base64url(signing.substr(signing.find('.') + 1))),
              jwt);
    const auto claims = from_base64url(signing.substr(signing.find('.') + 1));
    EXPECT_NE(claims.find(R"("iss":"devkey")"), std::string::npos) << claims;
    EXPECT_NE(claims.find(R"("sub":")" + joined.identity + '"'), std::string::npos) << claims;
    EXPECT_NE(claims.find(R"("room":")" + joined.room + '"'), std::string::npos) << claims;
    EXPECT_NE(claims.find(R"("roomJoin":true)"), std::string::npos) << claims;
    // The payload is only encoded, not encrypted, so whoever holds the token can read it. The
    // secret must not be among the claims.
    EXPECT_EQ(claims.find("a development secret"), std::string::npos);

    // The guild learns of it, and a snapshot shows it.
    const auto seen = taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].user_id, id["linus"]);
    EXPECT_EQ(seen[0].channel_id, voice);
    EXPECT_TRUE(seen[0].self_mute);
    EXPECT_EQ(seen[0].connection_id, joined.connection_id);
    // Compares whole states, so the announced update and the snapshot must agree in every compared
    // field, not only in those checked above.
    EXPECT_EQ(states(), seen);

    // Joining another channel moves the one state; it does not add a second.
    ASSERT_EQ(join("linus", lounge).status, 200);
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0].channel_id, lounge);
}

TEST_F(Voice, JoinRefusalsCarryTheServersCodes) {
    // With these settings one participant fills the lounge. The table below relies on grace being
    // that one.
    world.write([&](kestro::test::WorldState& s) {
        for (auto& c : s.guilds.at(guild).channels)
            if (c.id == lounge) c.voice = protocol::model::VoiceSettings{1, {}, 64, false};
        return 0;
    });
    ASSERT_EQ(join("grace", lounge).status, 200);
    struct Case {
        const char* name;
        std::string who;
        Snowflake channel;
        std::string outcome;
    };
    // The two lounge rows belong together: linus is refused because grace fills the channel, while
    // grace herself gets in again, so a participant already inside is not counted against their
    // own rejoin.
    const Case cases[] = {
        {"a text channel", "linus", general, "400 40000"},
        {"an unknown channel", "linus", Snowflake(12345), "404 40400"},
        {"a full channel", "linus", lounge, "403 40301"},
        {"the one already inside rejoins a full channel", "grace", lounge, "200"},
        {"no session", "", voice, "401 40100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(outcome(join(c.who, c.channel)), c.outcome);
    }
    // Comes last because the rejoin above needs a media server to succeed. The channel and the
    // session are valid here, so only the missing server can cause the 503.
    world.set_media_server(std::nullopt);
    EXPECT_EQ(outcome(join("linus", voice)), "503 50300");
}

TEST_F(Voice, OwnPatchChangesOnlyWhatItNamesAndOnlyForTheCurrentConnection) {
    // The path names no user: `@me` is resolved from linus's token.
    const auto patch = [&](const std::string& body) {
        return call("linus", "PATCH", fmt::format("/v1/guilds/{}/voice-states/@me", guild.value()),
                    body);
    };
    EXPECT_EQ(outcome(patch(R"({"selfMute":true})")), "404 40400");  // not in voice
    auto joined = json::from_bytes<protocol::rest::VoiceJoinResponse>(join("linus", voice).body);
    ASSERT_TRUE(joined && joined->connection_id);
    const auto connection = joined->connection_id->value();
    // Drops the update of the join, so the comparison after the patch sees the patch's own update
    // alone.
    taken();
    // The body leaves `selfMute` out. The join set it to false, and the check below expects it to
    // stay that way while the named fields change.
    auto r = patch(fmt::format(R"({{"watching":["{}"],"away":true,"connectionId":"{}"}})",
                               id["ada"].value(), connection));
    ASSERT_EQ(r.status, 200) << r.body;
    auto state = json::from_bytes<VoiceState>(r.body).value();
    EXPECT_FALSE(state.self_mute);
    EXPECT_TRUE(state.away);
    EXPECT_EQ(state.watching, std::vector<Snowflake>{id["ada"]});
    // The reply and the single announced update carry the same state.
    EXPECT_EQ(taken(), std::vector<VoiceState>{state});
    // An older connection of the account changes nothing.
    EXPECT_EQ(outcome(patch(fmt::format(R"({{"selfMute":true,"connectionId":"{}"}})", connection - 1))),
              "404 40400");
    // The refused patch asked for a mute, so this shows that the connection is checked before any
    // field is applied.
    EXPECT_FALSE(states()[0].self_mute);
}

TEST_F(Voice, ModeratorsMoveAndDisconnectOthers) {
    ASSERT_EQ(join("linus", voice).status, 200);
    // Returns the folded outcome, so each expectation reads as who moves whom, where to, and with
    // what result.
    const auto move = [&](const std::string& who, Snowflake target, Snowflake to) {
        return outcome(call(who, "POST",
                            fmt::format("/v1/guilds/{}/voice-states/{}/move", guild.value(),
                                        target.value()),
                            fmt::format(R"({{"channelId":"{}"}})", to.value())));
    };
    const auto disconnect = [&](const std::string& who, Snowflake target) {
        return outcome(call(who, "DELETE",
                            fmt::format("/v1/guilds/{}/voice-states/{}", guild.value(),
                                        target.value())));
    };
    EXPECT_EQ(move("linus", id["linus"], lounge), "403 40300");  // no MOVE_MEMBERS
    // Linus is in voice and grace may move him, so the refusal comes from the target being a text
    // channel.
    EXPECT_EQ(move("grace", id["linus"], general), "400 40000");
    EXPECT_EQ(move("grace", id["ada"], lounge), "404 40400");  // not in voice
    // Discards the join's update. Anything the refused moves had announced would go with it, so
    // those are checked by their codes only.
    taken();
    EXPECT_EQ(move("grace", id["linus"], lounge), "204");
    auto seen = taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].channel_id, lounge);
    // The update names the moderator, which tells a move apart from a join the user made.
    EXPECT_EQ(seen[0].moved_by, id["grace"]);

    // Linus lacks the permission, yet the answer is 404 and not 403: grace is not in voice, and
    // that is found before the permission matters.
    EXPECT_EQ(disconnect("linus", id["grace"]), "404 40400");
    EXPECT_EQ(disconnect("grace", id["linus"]), "204");
    seen = taken();
    ASSERT_EQ(seen.size(), 1u);
    // A disconnect is announced as an update without a channel, while the snapshot drops the state
    // altogether.
    EXPECT_FALSE(seen[0].channel_id);
    EXPECT_TRUE(states().empty());
}

TEST_F(Voice, SignedWebhookEndsTheLeavingParticipantsStateOnly) {
    ASSERT_EQ(join("linus", voice).status, 200);
    const auto room = fmt::format("v_{}_{}", guild.value(), voice.value());
    const auto body = fmt::format(
        R"({{"event":"participant_left","room":{{"name":"{}","sid":"RM_x"}},)"
        R"("participant":{{"identity":"{}","state":"DISCONNECTED"}},"id":"EV_1","createdAt":"1"}})",
        room, id["linus"].value());
    const auto exp = static_cast<std::uint64_t>(std::time(nullptr)) + 600;
    // Binds the token to one exact body through its digest. The body to sign is a parameter apart
    // from the one sent, so a case can sign a different text.
    const auto sign = [&](std::string_view signed_body, std::uint64_t expires) {
        return kestro::test::signed_token(
            media, fmt::format(R"({{"iss":"devkey","exp":{},"sha256":"{}"}})", expires,
                               sha256_base64(signed_body)));
    };
    // The token goes into the header bare, without the "Bearer " prefix that `call` puts before a
    // session token.
    const auto hook = [&](const std::string& authorization, const std::string& text) {
        RecordedRequest r;
        r.method = "POST";
        r.path = "/livekit/webhook";
        r.body = text;
        r.headers.emplace_back("Authorization", authorization);
        return kestro::test::answer_rest(world, r).status;
    };
    // Only the secret differs. The key in `iss` stays right, so the signature alone is what can
    // give this token away.
    MediaServer stranger = media;
    stranger.api_secret = "another secret";
    struct Case {
        const char* name;
        std::string authorization;
    };
    // Each row spoils one thing and leaves the rest valid: one added space changes the digest, and
    // an expiry of 1000 is a few minutes into 1970.
    const Case refused[] = {
        {"no token", ""},
        {"signed with another secret",
         kestro::test::signed_token(stranger, fmt::format(R"({{"iss":"devkey","exp":{},"sha256":"{}"}})",
                                                          exp, sha256_base64(body)))},
        {"for another body", sign(body + " ", exp)},
        {"expired", sign(body, 1000)},
    };
    for (const auto& c : refused) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hook(c.authorization, body), 401);
        // Checked after every refusal, because a 401 that had already ended the state would
        // otherwise pass.
        EXPECT_EQ(states().size(), 1u);
    }
    taken();
    EXPECT_EQ(hook(sign(body, exp), body), 200);
    EXPECT_TRUE(states().empty());
    const auto seen = taken();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_FALSE(seen[0].channel_id);

    // A leave reported for a room the user already left changes nothing.
    ASSERT_EQ(join("linus", lounge).status, 200);
    // The same body names the first room, but linus is now in the lounge. The event is accepted
    // with 200 and his present state stays, so a late report cannot throw him out of the new
    // channel.
    EXPECT_EQ(hook(sign(body, exp), body), 200);
    ASSERT_EQ(states().size(), 1u);
    EXPECT_EQ(states()[0].channel_id, lounge);
}

// The echo participant of the media server joins rooms without a voice join here: the webhook
// gives it a voice state, its screen share sets `streaming`, and its leaving ends the state.
TEST_F(Voice, SignedWebhookGivesTheMediaServersOwnParticipantAStateThatFollowsItsShare) {
    // The fixture does not sign margaret in, so her id is fetched here.
    const auto margaret = world.login("margaret", "kestro-margaret").value().user.id;
    ASSERT_EQ(join("ada", lounge).status, 200);
    const auto room = fmt::format("v_{}_{}", guild.value(), voice.value());
    // Signs exactly the body it sends, so each event is authentic and the steps differ only in
    // what they report. The `track` object is added only when a source is given, since joining and
    // leaving carry none.
    const auto hook = [&](std::string_view event, Snowflake who, std::string_view source) {
        const auto body = fmt::format(
            R"({{"event":"{}","room":{{"name":"{}"}},"participant":{{"identity":"{}"}}{}}})", event,
            room, who.value(),
            source.empty() ? ""
                           : fmt::format(R"(,"track":{{"source":"{}","type":"VIDEO"}})", source));
        RecordedRequest r;
        r.method = "POST";
        r.path = "/livekit/webhook";
        r.body = body;
        r.headers.emplace_back(
            "Authorization",
            kestro::test::signed_token(
                media, fmt::format(R"({{"iss":"devkey","exp":{},"sha256":"{}"}})",
                                   static_cast<std::uint64_t>(std::time(nullptr)) + 600,
                                   sha256_base64(body))));
        return kestro::test::answer_rest(world, r).status;
    };
    // The guild's voice states after each event, as "name channel [live]", and whether an
    // update went out.
    const auto shown = [&] {
        std::vector<std::string> out;
        for (const auto& v : states()) {
            // Someone other than ada or linus prints as "?", so an unexpected state for margaret
            // would show up in the comparison.
            const auto* name = v.user_id == id["ada"]     ? "ada"
                               : v.user_id == id["linus"] ? "linus"
                                                          : "?";
            out.push_back(fmt::format("{} {}{}", name, v.channel_id == voice ? "voice" : "lounge",
                                      v.streaming ? " live" : ""));
        }
        // Sorting makes the comparison independent of the order in which the snapshot lists the
        // states.
        std::ranges::sort(out);
        return out;
    };
    struct Step {
        const char* event;
        Snowflake who;
        const char* source;
        std::vector<std::string> states;
        bool announced;
    };
    // Ada's join was announced as well and would count towards the first step.
    taken();
    // The steps build on each other and cannot be reordered. The screen share of the third step
    // keeps linus "live" through the next three events, the unpublish clears it, and the leave
    // then removes his line.
    const Step steps[] = {
        {"participant_joined", id["linus"], "", {"ada lounge", "linus voice"}, true},
        {"track_published", id["linus"], "MICROPHONE", {"ada lounge", "linus voice"}, false},
        {"track_published", id["linus"], "SCREEN_SHARE", {"ada lounge", "linus voice live"}, true},
        // Ada is in the lounge already, Margaret is no member: neither gets a state here.
        {"participant_joined", id["ada"], "", {"ada lounge", "linus voice live"}, false},
        {"participant_joined", margaret, "", {"ada lounge", "linus voice live"}, false},
        // A share in a room where the user is not changes nothing.
        {"track_published", id["ada"], "SCREEN_SHARE", {"ada lounge", "linus voice live"}, false},
        {"track_unpublished", id["linus"], "SCREEN_SHARE", {"ada lounge", "linus voice"}, true},
        {"participant_left", id["linus"], "", {"ada lounge"}, true},
    };
    for (const auto& step : steps) {
        SCOPED_TRACE(fmt::format("{} {} {}", step.event, step.who.value(), step.source));
        // Events that change nothing are still answered with 200. Whether they had an effect shows
        // only in the two checks below.
        EXPECT_EQ(hook(step.event, step.who, step.source), 200);
        EXPECT_EQ(shown(), step.states);
        EXPECT_EQ(!taken().empty(), step.announced);
    }
}

}  // namespace
