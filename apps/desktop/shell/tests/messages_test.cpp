// The message commands through the router over a real core: the history cache's answers
// counted in requests, the order of the send checks, the typing throttle and the outbox's
// failed-list commands with the list of unsent messages.
#include <gtest/gtest.h>

#include <charconv>
#include <thread>

#include "client_core/testing/access.hpp"
#include "endpoints_fixture.hpp"
#include "events.hpp"
#include "protocol/json/json.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace kestro_desktop::commands {
namespace {

using kestro::test::RecordedRequest;
using ServerReply = kestro::test::Reply;
using protocol::Snowflake;
using protocol::model::Message;
using testing::CommandFixture;
using testing::error_reply;
using testing::expect_reply;
using testing::kNotSignedIn;

// Sends the message commands as JSON through a CommandFixture and checks two things in each case:
// the reply and the requests its fake server recorded. The history tests script the server's pages
// and count fetches, which tells an answer from the cache apart from a request. Several send, edit
// and failed-list cases call before a session exists, so the "not signed in" error marks how far
// the earlier checks let a call through. State that no command can produce is written straight
// into the store, the outbox or the typing record through client_core::testing::inner. The last
// test puts a World behind REST and the gateway and follows one message to its acknowledgement.
constexpr std::uint64_t kChannel = 5;

// Walks the pairs between the "&" signs and returns the number of the first pair with this key.
// The "=" belongs to the needle and must match at the start of a pair, so a longer key that merely
// contains the name does not match. With "before=3&limit=7" and "limit", the first pair ends at 8,
// the scan goes on at 9 and finds 7. Text that is no number gives 0, because from_chars then
// leaves v alone; a missing key gives nullopt.
std::optional<std::uint64_t> query_number(const std::string& query, std::string_view key) {
    const std::string needle = std::string(key) + "=";
    for (std::size_t at = 0; at < query.size();) {
        auto end = query.find('&', at);
        // The last pair has no "&" after it, so it ends with the query; the step past the end then
        // stops the loop.
        if (end == std::string::npos) end = query.size();
        std::string_view pair(query.data() + at, end - at);
        if (pair.starts_with(needle)) {
            std::uint64_t v = 0;
            std::from_chars(pair.data() + needle.size(), pair.data() + pair.size(), v);
            return v;
        }
        at = end + 1;
    }
    return std::nullopt;
}

// A channel whose history is the ids 1..size; pages come as the server gives them, ascending.
struct History : CommandFixture {
    // Takes the size by value into the handler, which runs long after the constructor's argument
    // is gone. The session comes first because the store write below needs its generation.
    explicit History(std::uint64_t size) {
        server.on("GET", "/v1/channels/5/messages", [size](const RecordedRequest& r) {
            const auto limit = query_number(r.query, "limit").value_or(50);
            // Without "before" the bound lies one past the newest id, so the page is the newest
            // one.
            const auto before = query_number(r.query, "before").value_or(size + 1);
            const std::uint64_t end = std::min(before, size + 1);  // exclusive
            // The comparison guards an unsigned subtraction that would wrap for a short history.
            // Size 400 with before=301 and limit=100 gives end 301 and begin 201, the page
            // 201..300. Size 30 with limit=50 gives end 31, which is not above 50, so the page
            // starts at 1. Size 0 gives end 1 and begin 1, an empty page.
            const std::uint64_t begin = end > limit ? std::max<std::uint64_t>(end - limit, 1) : 1;
            std::vector<Message> page;
            for (auto id = begin; id < end; ++id) {
                Message m;
                m.id = Snowflake(id);
                m.channel_id = Snowflake(kChannel);
                m.author_id = Snowflake(7);
                m.content = "m" + std::to_string(id);
                page.push_back(std::move(m));
            }
            return ServerReply::json(200, protocol::json::to_json(page));
        });
        generation = begin_session();
        protocol::rest::GuildSnapshot guild;
        guild.guild.id = Snowflake(1);
        guild.guild.name = "Lounge";
        protocol::model::Channel channel;
        channel.id = Snowflake(kChannel);
        channel.guild_id = Snowflake(1);
        channel.name = "general";
        guild.channels.push_back(channel);
        // The channel has to be in the store for its pages to be cached: channel 6, which is never
        // written there, is fetched anew on each call in a test below.
        client_core::testing::inner(client)->store.write(
            generation, [&](client_core::store::Store& s) { s.upsert_guild(guild); });
    }

    // The ids of a reply page, "first..last count".
    std::string list(std::string args) {
        auto reply = call("list_messages", std::move(args));
        // An error comes back as its own text, so a failed call shows its reason in the comparison
        // that expected a range.
        if (reply.kind != commands::Reply::Kind::Ok) return reply.body;
        auto page = protocol::json::from_bytes<std::vector<Message>>(reply.body);
        if (!page) return "undecodable";
        if (page->empty()) return "empty";
        return std::to_string(page->front().id.value()) + ".." +
               std::to_string(page->back().id.value()) + " " + std::to_string(page->size());
    }
    // Counts what reached the server for channel 5. A call that leaves the number as it was got
    // its answer from the cache.
    std::size_t fetches() const { return server.requests("GET", "/v1/channels/5/messages").size(); }

    std::uint64_t generation = 0;
};

// The whole query is compared as text, so the order of its parameters counts too: "before" stands
// ahead of "limit". A null argument reads like an absent one and gives the default of 50, while 0
// is raised to 1 and 500 lowered to 100.
TEST(ListMessages, LimitIsClampedIntoTheQuery) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({"channelId":"5"})", "limit=50"},
        {R"({"channelId":"5","limit":null,"before":null})", "limit=50"},
        {R"({"channelId":"5","limit":0})", "limit=1"},
        {R"({"channelId":"5","limit":500})", "limit=100"},
        {R"({"channelId":"5","limit":7,"before":"3"})", "before=3&limit=7"},
    };
    for (const auto& [args, query] : cases) {
        // A new fixture for each case, since a page cached by an earlier case could answer without
        // a request and leave no query to look at.
        History f(0);
        f.list(args);
        auto seen = f.server.requests("GET", "/v1/channels/5/messages");
        ASSERT_EQ(seen.size(), 1u) << args;
        EXPECT_EQ(seen[0].query, query) << args;
    }
}

// The first call asks for the default 50 and gets 30, which tells the cache that nothing older
// exists. That is why the last call, with room for 50 messages before id 11, can be answered with
// the ten it holds and no second request.
TEST(ListMessages, AShortHistoryIsCompleteAndServedFromTheCache) {
    History f(30);
    EXPECT_EQ(f.list(R"({"channelId":"5"})"), "1..30 30");
    EXPECT_EQ(f.list(R"({"channelId":"5"})"), "1..30 30");
    EXPECT_EQ(f.list(R"({"channelId":"5","limit":10})"), "21..30 10");
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"11","limit":50})"), "1..10 10");
    EXPECT_EQ(f.fetches(), 1u);
}

TEST(ListMessages, OlderPagesJoinTheWindowOnlyWhileTheyFit) {
    History f(400);
    EXPECT_EQ(f.list(R"({"channelId":"5","limit":100})"), "301..400 100");
    EXPECT_EQ(f.list(R"({"channelId":"5","limit":100})"), "301..400 100");
    EXPECT_EQ(f.fetches(), 1u);
    // Joins the window (200 in all): asked again, it comes from the cache.
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"301","limit":100})"), "201..300 100");
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"301","limit":100})"), "201..300 100");
    EXPECT_EQ(f.fetches(), 2u);
    // Would make the window exceed 200: replied, not kept.
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"201","limit":50})"), "151..200 50");
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"201","limit":50})"), "151..200 50");
    EXPECT_EQ(f.fetches(), 4u);
    // Does not join the window (a gap below it): not kept either.
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"51","limit":20})"), "31..50 20");
    EXPECT_EQ(f.list(R"({"channelId":"5","before":"51","limit":20})"), "31..50 20");
    EXPECT_EQ(f.fetches(), 6u);
}

// An empty page is shorter than the limit, so for the known channel it counts as a complete
// history and is cached. The same empty answer for channel 6, which the store has never seen, is
// requested both times.
TEST(ListMessages, AnEmptyPageIsValidAndAnUnknownChannelIsNeverCached) {
    History f(0);
    EXPECT_EQ(f.list(R"({"channelId":"5"})"), "empty");
    EXPECT_EQ(f.list(R"({"channelId":"5"})"), "empty");  // complete and empty
    EXPECT_EQ(f.fetches(), 1u);
    f.server.on("GET", "/v1/channels/6/messages", ServerReply::json(200, "[]"));
    f.list(R"({"channelId":"6"})");
    f.list(R"({"channelId":"6"})");
    EXPECT_EQ(f.server.requests("GET", "/v1/channels/6/messages").size(), 2u);
}

// A page whose request outlived its session is replied but never enters the new session's
// cache.
TEST(ListMessages, APageOfAnEndedSessionIsNotCached) {
    History f(30);
    // This one-time answer takes the place of the constructor's handler for the first request. Its
    // delay keeps the page under way while the session changes.
    f.server.once("GET", "/v1/channels/5/messages", [](const RecordedRequest&) {
        ServerReply r = ServerReply::json(
            200, R"([{"id":"1","channelId":"5","authorId":"7","content":"old"}])");
        r.delay = std::chrono::milliseconds(300);
        return r;
    });
    std::string first;
    std::thread page([&] { first = f.list(R"({"channelId":"5"})"); });
    // The request must have reached the server before the new session begins. Otherwise it could
    // belong to that session, and the test would no longer show a late page.
    ASSERT_TRUE(f.server.wait_for_requests(1, std::chrono::seconds(5)));
    f.begin_session("other");
    // The thread writes `first`, so it may be read only after the join. By then the late page has
    // also been handled, and the look into the store comes after it.
    page.join();
    EXPECT_EQ(first, "1..1 1");
    // A null window means that the store holds no history for the channel, which differs from a
    // cached empty one.
    const bool cached = client_core::testing::inner(f.client)->store.read(
        [](const client_core::store::Store& s) { return s.window(Snowflake(5)) != nullptr; });
    EXPECT_FALSE(cached);
}

const std::string kTooMany =
    R"({"code":40000,"message":"invalid request","errors":[{"field":"attachmentIds","message":"too many attachments"}]})";

// Builds a JSON array of n ids as strings, counting up from 100: ids(3) is ["100","101","102"] and
// ids(0) is []. Only the first one goes without a comma.
std::string ids(int n) {
    std::string out = "[";
    for (int i = 0; i < n; ++i) out += (i ? ",\"" : "\"") + std::to_string(100 + i) + "\"";
    return out + "]";
}

// No session is begun here, so a case that ends in "not signed in" has passed the checks on its
// attachments and text. Eleven attachments are refused even beside a bad text, so their number is
// checked first. Ten pass, and one attachment makes an empty text acceptable.
TEST(SendMessage, ChecksComeInOrderBeforeTheSession) {
    struct Case {
        const char* label;
        std::string content;
        int attachments;
        std::string expected;  // the whole error, or its start when it ends in "*"
    };
    const Case cases[] = {
        {"too many wins over a bad text", "bad\u0001", 11, kTooMany},
        {"too many wins over the session", "fine", 11, kTooMany},
        {"empty text without attachments", "", 0,
         R"({"code":40000,"message":"invalid request","errors":[{"field":"content",*)"},
        {"control character", "a\u0007b", 1,
         R"({"code":40000,"message":"invalid request","errors":[{"field":"content",*)"},
        {"empty text with one attachment", "", 1, kNotSignedIn},
        {"ten attachments", "hi", 10, kNotSignedIn},
    };
    CommandFixture f;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The text is escaped as JSON, so a control character arrives as part of a valid payload
        // and is refused by the rule for the content, not by the parser.
        auto args = protocol::json::to_json(c.content);
        auto reply = f.call("send_message", R"({"channelId":"5","content":)" + args +
                                                R"(,"attachmentIds":)" + ids(c.attachments) + "}");
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Error) << c.label;
        expect_reply(reply, c.expected);
    }
    EXPECT_TRUE(f.rest_requests().empty());
}

// Null or empty attachments and a null nonce are accepted like absent ones, and an empty text
// passes with an attachment. The reply is the pending message, from which the page learns the
// nonce that was made for it.
TEST(SendMessage, QueuesWithANonceWhenSignedIn) {
    CommandFixture f;
    f.begin_session();
    for (const char* args :
         {R"({"channelId":"5","content":"hi"})",
          R"({"channelId":"5","content":"","attachmentIds":["9"]})",
          R"({"channelId":"5","content":"hi","attachmentIds":null})",
          R"({"channelId":"5","content":"hi","attachmentIds":[],"nonce":null})"}) {
        auto reply = f.call("send_message", args);
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Ok) << args << reply.body;
        auto pending = protocol::json::from_bytes<client_core::PendingMessage>(reply.body);
        ASSERT_TRUE(pending) << reply.body;
        EXPECT_EQ(pending->nonce.size(), 26u);
    }
}

// A send repeated under the nonce it was first given: the page's way to retry a message whose
// outcome it lost, without a new nonce that the server could not tell from a new message.
TEST(SendMessage, AGivenNonceIsKeptAndQueuedOnlyOnce) {
    CommandFixture f;
    const std::string not_a_nonce =
        R"({"code":40000,"message":"invalid request","errors":[{"field":"nonce","message":"is not a message nonce"}]})";
    // Refused before the session is looked at, like the other checks of a send.
    for (const char* nonce :
         {"", "N-1", "01hzx3v1qk2y7m8n9p0r1s2t3v", "81HZX3V1QK2Y7M8N9P0R1S2T3V"}) {
        // The last two candidates differ from the nonce accepted below only in letter case and in
        // the first character, so each shows one rule by itself. Nobody is signed in yet: a nonce
        // that slipped through would bring the session error instead.
        SCOPED_TRACE(nonce);
        auto reply =
            f.call("send_message",
                   std::string(R"({"channelId":"5","content":"hi","nonce":")") + nonce + R"("})");
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Error);
        expect_reply(reply, not_a_nonce);
    }
    f.begin_session();
    const std::string nonce = "01HZX3V1QK2Y7M8N9P0R1S2T3V";
    const std::string args = R"({"channelId":"5","content":"hi","nonce":")" + nonce + R"("})";
    // Both rounds get the same reply, so the replies alone cannot show a duplicate. The listing
    // after the loop does, with its single entry.
    for (int i = 0; i < 2; ++i) {
        auto reply = f.call("send_message", args);
        ASSERT_EQ(reply.kind, commands::Reply::Kind::Ok) << reply.body;
        EXPECT_EQ(reply.body, R"({"nonce":")" + nonce + R"("})");
    }
    EXPECT_EQ(f.call("list_unsent_messages"),
              commands::Reply::ok(R"([{"nonce":")" + nonce +
                                  R"(","channelId":"5","state":"queued","error":null}])"));

    // One in the failed list goes back into the queue, as a retry would take it.
    const std::string failed = "01HZX3V1QK2Y7M8N9P0R1S2T3W";
    // Puts a failed message into the outbox without a server refusal. It borrows the generation of
    // the message queued above, so it counts as one of this session, and that message must still
    // be in the queue. The push comes before the fail, which finds its entry by the nonce.
    client_core::testing::inner(f.client)->outbox.write([&](client_core::Outbox& o) {
        client_core::Pending p;
        p.nonce = failed;
        p.channel_id = Snowflake(6);
        p.generation = o.queue().front().generation;
        o.push(std::move(p));
        o.fail(failed, protocol::ApiError(protocol::ApiError::Forbidden{}));
    });
    auto again =
        f.call("send_message", R"({"channelId":"6","content":"hi","nonce":")" + failed + R"("})");
    EXPECT_EQ(again.body, R"({"nonce":")" + failed + R"("})");
    // The second entry now reads "queued" with a null error where it was failed before, and there
    // is still only one entry under its nonce.
    EXPECT_EQ(f.call("list_unsent_messages"),
              commands::Reply::ok(R"([{"nonce":")" + nonce +
                                  R"(","channelId":"5","state":"queued","error":null},)"
                                  R"({"nonce":")" +
                                  failed + R"(","channelId":"6","state":"queued","error":null}])"));
}

TEST(FailedList, RetryAndDiscardSeeOnlyFailedMessages) {
    CommandFixture f;
    const std::string not_found = R"({"code":40400,"message":"not found"})";
    // Discarding needs no session; retrying does.
    EXPECT_EQ(f.call("discard_message", R"({"nonce":"unknown"})"), error_reply(not_found));
    EXPECT_EQ(f.call("retry_message", R"({"nonce":"unknown"})"), error_reply(kNotSignedIn));
    f.begin_session();
    auto sent = f.call("send_message", R"({"channelId":"5","content":"hi"})");
    auto pending = protocol::json::from_bytes<client_core::PendingMessage>(sent.body);
    ASSERT_TRUE(pending) << sent.body;
    // A nonce the outbox really holds, unlike "unknown" above, so the two refusals below come from
    // the message's state and not from a missing entry.
    const std::string nonce_args = R"({"nonce":")" + pending->nonce + R"("})";
    // Still pending, not failed.
    EXPECT_EQ(f.call("retry_message", nonce_args), error_reply(not_found));
    EXPECT_EQ(f.call("discard_message", nonce_args), error_reply(not_found));
}

// The page's form of the listing: this session's queued messages, then its failed ones with the
// error the page was sent; a message of another session is never listed.
TEST(UnsentList, HoldsOnlyThisSessionsQueuedAndFailedMessages) {
    CommandFixture f;
    EXPECT_EQ(f.call("list_unsent_messages"), error_reply(kNotSignedIn));
    const std::uint64_t generation = f.begin_session();
    // With a session an empty outbox is an empty list, not an error.
    EXPECT_EQ(f.call("list_unsent_messages"), commands::Reply::ok("[]"));

    auto sent = f.call("send_message", R"({"channelId":"5","content":"hi"})");
    auto queued = protocol::json::from_bytes<client_core::PendingMessage>(sent.body);
    ASSERT_TRUE(queued) << sent.body;
    // Makes a pending message for a session of the caller's choice, which the send command cannot
    // do, as it queues for the current one.
    auto held = [&](std::string nonce, std::uint64_t channel, std::uint64_t of_session) {
        client_core::Pending p;
        p.nonce = std::move(nonce);
        p.channel_id = Snowflake(channel);
        p.generation = of_session;
        return p;
    };
    const client_core::ClientError forbidden = protocol::ApiError(protocol::ApiError::Forbidden{});
    // Adds one failed message of this session and two under an earlier generation, one queued and
    // one failed, so that the filter is tested on both lists. Of the four messages then held, two
    // may appear.
    client_core::testing::inner(f.client)->outbox.write([&](client_core::Outbox& o) {
        o.push(held("refused", 6, generation));
        o.fail("refused", forbidden);
        o.push(held("earlier-queued", 5, generation - 1));
        o.push(held("earlier-failed", 6, generation - 1));
        o.fail("earlier-failed", forbidden);
    });
    EXPECT_EQ(f.call("list_unsent_messages"),
              commands::Reply::ok(R"([{"nonce":")" + queued->nonce +
                                  R"(","channelId":"5","state":"queued","error":null},)"
                                  R"({"nonce":"refused","channelId":"6","state":"failed",)"
                                  R"("error":{"code":40300,"message":"missing permissions"}}])"));
}

// An edit has no attachments that could stand in for its text, so empty and blank texts are
// refused along with control characters. Only the start of the error is compared, which leaves its
// wording open. The valid text gets as far as the missing session.
TEST(EditMessage, TheEditRuleComesBeforeTheSession) {
    CommandFixture f;
    const std::string content_error =
        R"({"code":40000,"message":"invalid request","errors":[{"field":"content",)";
    for (const char* content : {"", "   ", "a\u0001"}) {
        auto reply =
            f.call("edit_message", R"({"channelId":"5","messageId":"9","content":)" +
                                       protocol::json::to_json(std::string(content)) + "}");
        EXPECT_TRUE(reply.body.starts_with(content_error)) << reply.body;
    }
    EXPECT_EQ(f.call("edit_message", R"({"channelId":"5","messageId":"9","content":"ok"})"),
              error_reply(kNotSignedIn));
    EXPECT_TRUE(f.rest_requests().empty());
}

TEST(EditMessage, AReplyThatIsNoMessageIsAProtocolError) {
    CommandFixture f;
    f.begin_session();
    // Valid JSON with status 200, but only an id: the failure has to come from decoding the
    // message, not from the status.
    f.server.once("PATCH", "/v1/channels/5/messages/9", ServerReply::json(200, R"({"id":"9"})"));
    auto reply = f.call("edit_message", R"({"channelId":"5","messageId":"9","content":"ok"})");
    EXPECT_TRUE(reply.body.starts_with(R"({"code":10005,)")) << reply.body;
}

TEST(SendTyping, OneRequestPerChannelWithinTheInterval) {
    CommandFixture f;
    f.begin_session();
    // The general answer covers both channels, and the one-time failure registered after it is
    // used up by the first request for channel 5. Each channel is then called twice but sends
    // once, so channel 5 being throttled does not hold back channel 6.
    f.server.on("POST", "/v1/channels/*", ServerReply::empty(204));
    // The first request fails: its instant still counts.
    f.server.once("POST", "/v1/channels/5/typing", ServerReply::text(500, "oops"));
    EXPECT_EQ(f.call("send_typing", R"({"channelId":"5"})").kind, commands::Reply::Kind::Error);
    EXPECT_EQ(f.call("send_typing", R"({"channelId":"5"})"), commands::Reply::null());
    EXPECT_EQ(f.call("send_typing", R"({"channelId":"6"})"), commands::Reply::null());
    EXPECT_EQ(f.call("send_typing", R"({"channelId":"6"})"), commands::Reply::null());
    EXPECT_EQ(f.server.requests("POST", "/v1/channels/5/typing").size(), 1u);
    EXPECT_EQ(f.server.requests("POST", "/v1/channels/6/typing").size(), 1u);

    // Once the interval has passed, the next one goes out.
    {
        auto& inner = *client_core::testing::inner(f.client);
        // Moves the recorded instant back by one full interval instead of sleeping through it. The
        // clock only goes forward, so by the next call at least that interval has passed.
        inner.typing.record(Snowflake(5), client_core::Clock::now() - inner.config.typing_interval);
    }
    EXPECT_EQ(f.call("send_typing", R"({"channelId":"5"})"), commands::Reply::null());
    EXPECT_EQ(f.server.requests("POST", "/v1/channels/5/typing").size(), 2u);
}

// The road of one message as the page walks it: sign in, send, and the acknowledgement arrives
// as "client://event".
TEST(EndToEnd, LoginThenSendYieldsTheAckOnThePage) {
    // REST and the gateway share this world, which is how a message posted through one comes back
    // as an event from the other. Both are attached before the login, which already needs them.
    kestro::test::World world;
    const auto ayse = world.add_user("ayse", "kestro-ayse");
    const auto guild = world.add_guild("Lounge", ayse);
    const auto channel = world.add_channel(guild, "general");
    CommandFixture f;
    kestro::test::serve_rest(f.server, world);
    kestro::test::Gateway gateway(world);
    gateway.attach(f.server);
    auto core = f.state.get<Core>();
    // Forwarding starts before the login and the send, so the acknowledgement cannot arrive while
    // nobody passes events on to the page.
    events::forward(f.app, *core);

    auto me = f.call("login", R"({"serverUrl":")" + f.server.url() +
                                  R"(","username":"ayse","password":"kestro-ayse"})");
    ASSERT_EQ(me.kind, commands::Reply::Kind::Ok) << me.body;
    auto sent = f.call("send_message", R"({"channelId":")" + protocol::to_string(channel) +
                                           R"(","content":"merhaba"})");
    auto pending = protocol::json::from_bytes<client_core::PendingMessage>(sent.body);
    ASSERT_TRUE(pending) << sent.body;

    // Ends with the closing quote of the nonce, so the match is on the whole nonce while the rest
    // of the event's data stays open.
    const std::string ack = R"({"type":"messageAck","data":{"nonce":")" + pending->nonce + "\"";
    // The send is answered with a pending message and the acknowledgement follows on its own, so
    // the emitted events are polled until it shows up or the time runs out.
    ASSERT_TRUE(testing::eventually(
        [&] {
            for (const auto& [event, payload] : f.desktop.emitted_seen())
                if (event == "client://event" && payload.starts_with(ack)) return true;
            return false;
        },
        std::chrono::seconds(15)));
    auto posts =
        f.server.requests("POST", "/v1/channels/" + protocol::to_string(channel) + "/messages");
    // One request for one send: a second one under the same nonce would fail here even if the
    // world stored the message once.
    ASSERT_EQ(posts.size(), 1u);
    EXPECT_NE(posts[0].body.find(R"("content":"merhaba")"), std::string::npos);
    EXPECT_NE(posts[0].body.find(pending->nonce), std::string::npos);
    // Reads the world itself and not the client's cache, so this shows what the server stored.
    auto history = world.messages(channel, ayse, std::nullopt, std::nullopt, 50);
    ASSERT_TRUE(history);
    ASSERT_EQ(history->size(), 1u);
    EXPECT_EQ(history->front().content, "merhaba");
}

}  // namespace
}  // namespace kestro_desktop::commands
