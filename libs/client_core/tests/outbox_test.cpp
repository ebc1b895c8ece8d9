/*
 * Checks the outbox at three levels: the queue's rules on a bare Outbox with made-up times, the
 * worker posting to a fake HTTP server, and whole sessions with a fake gateway. A sent message
 * waits in the queue until the worker posts it; the reply or the gateway's echo then ends it, and
 * the test reads that ending from the client's event stream. The worker fixtures share one setup
 * and differ in back-off length and in whether a gateway runs. Server handlers run beside the test
 * thread, so what they record is kept behind a mutex.
 */
#include "client_core/outbox.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_future.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/outbox_worker.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/log_capture.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/message.hpp"
#include "signed_in_client.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using namespace client_core;
using namespace std::chrono_literals;
using kestro::test::FakeServer;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using protocol::ApiError;
using protocol::Snowflake;
using protocol::model::Message;

// ---------------------------------------------------------------------------------------------
// The queue rules, without a clock or a network.

const Clock::time_point t0 = Clock::time_point(std::chrono::hours(1000));

// Times are given relative to t0, so the default is due exactly at t0. Passing in_flight as true
// stands for an entry that was already taken, and generation names the session it belongs to.
Pending entry(std::string nonce, std::uint64_t channel, Duration due_in = 0ms,
              bool in_flight = false, std::uint64_t generation = 1) {
    Pending p;
    p.nonce = std::move(nonce);
    p.channel_id = Snowflake(channel);
    p.due = t0 + std::chrono::duration_cast<Clock::duration>(due_in);
    p.in_flight = in_flight;
    p.generation = generation;
    return p;
}

// Works for any range whose elements have a nonce, here both queue entries and listed unsent
// messages, and keeps their order.
std::vector<std::string> nonces(const auto& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.nonce);
    return out;
}

// What a refused send leaves in the failed list.
const ClientError refused_send = ApiError(ApiError::Forbidden{});

// The back-off runs from 1 s to 30 s. Entries are pushed in the vector's order, which is the order
// the queue must keep.
Outbox outbox_of(std::vector<Pending> entries) {
    Outbox box(1s, 30s);
    for (auto& e : entries) box.push(std::move(e));
    return box;
}

// One queue with what a single take at t0 must yield. An empty next_due means that no entry is
// left to wait for: the rest are in flight or stand behind one that is.
struct EligibleCase {
    const char* name;
    std::vector<Pending> queue;
    std::vector<std::string> taken;    // at t0
    std::optional<Duration> next_due;  // after the take, relative to t0
};

// In the third case a2 is due but stands behind a1, which waits until 5 s, so nothing is taken and
// the next due time is b1's 2 s. In the fourth, a2's 1 s is ignored for the same reason, c1 is
// taken, and b1's 3 s is the earliest that counts.
TEST(OutboxQueue, OnlyEachChannelsFirstEntryIsEligibleAndOnlyWhenDue) {
    const std::vector<EligibleCase> cases = {
        {"first of each channel, in queue order",
         {entry("a1", 1), entry("b1", 2), entry("a2", 1), entry("c1", 3)},
         {"a1", "b1", "c1"},
         std::nullopt},
        {"a channel's first in flight holds the rest of it back, not other channels",
         {entry("a1", 1, 0ms, true), entry("a2", 1), entry("b1", 2)},
         {"b1"},
         std::nullopt},
        {"a channel's first waiting holds the rest back even when they are due",
         {entry("a1", 1, 5s), entry("a2", 1), entry("b1", 2, 2s)},
         {},
         2s},
        {"the earliest due time among eligible entries only",
         {entry("a1", 1, 7s), entry("a2", 1, 1s), entry("b1", 2, 3s), entry("c1", 3)},
         {"c1"},
         3s},
        {"nothing queued", {}, {}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto box = outbox_of(c.queue);
        EXPECT_EQ(nonces(box.take_due(t0)), c.taken);
        for (const auto& taken : c.taken) {
            auto it = std::ranges::find_if(box.queue(),
                                           [&](const Pending& p) { return p.nonce == taken; });
            // Taking an entry does not remove it: it stays in its place, marked as in flight, and
            // so keeps holding its channel back. The check also guards the use of the iterator
            // below.
            ASSERT_NE(it, box.queue().end());
            EXPECT_TRUE(it->in_flight);
        }
        // Asked after the take, so the entries just put in flight no longer count. That is why the
        // first case expects no due time although a2 is still queued.
        auto next = box.next_due();
        if (c.next_due) {
            ASSERT_TRUE(next);
            EXPECT_EQ(*next - t0, *c.next_due);
        } else {
            EXPECT_FALSE(next);
        }
        // Taken entries are not taken twice.
        EXPECT_TRUE(box.take_due(t0).empty());
    }
}

// The ceiling starts at 1 s, doubles with each failure and stops at 30 s; the wait lies between
// half of it and the whole. The fifth failure gives 8 to 16 s. The sixth would reach 32 s, is cut
// to 30 s and so gives 15 to 30 s.
TEST(OutboxQueue, RetryDelaysDoubleFromHalfASecondUpToThirtySeconds) {
    // [low, high) of the wait after the n-th failure.
    const std::vector<std::pair<Duration, Duration>> bounds = {
        {500ms, 1s}, {1s, 2s}, {2s, 4s}, {4s, 8s}, {8s, 16s}, {15s, 30s}, {15s, 30s}, {15s, 30s},
    };
    // a2 stands behind a1 in the same channel, so a retried entry that moved to the back would
    // show at once as a2 at the front.
    auto box = outbox_of({entry("a1", 1), entry("a2", 1)});
    for (std::size_t n = 0; n < bounds.size(); ++n) {
        SCOPED_TRACE(n);
        // A time far beyond the longest wait makes a1 due again in every round, whatever wait the
        // last failure gave it.
        ASSERT_EQ(nonces(box.take_due(t0 + 1000h)).front(), "a1");
        box.retry_later("a1", t0, std::nullopt);
        const Pending& first = box.queue().front();
        EXPECT_EQ(first.nonce, "a1");  // keeps its place
        EXPECT_FALSE(first.in_flight);
        EXPECT_EQ(first.attempts, n + 1);
        EXPECT_GE(first.due - t0, bounds[n].first);
        EXPECT_LT(first.due - t0, bounds[n].second);
    }
}

TEST(OutboxQueue, MinimumWaitWinsOverShortBackoffAndHugeWaitsStayRepresentable) {
    auto box = outbox_of({entry("a1", 1)});
    // The first back-off stays below 1 s, so the 10 s asked for decides, and the due time is exact
    // instead of lying in a range.
    box.retry_later("a1", t0, 10s);
    EXPECT_EQ(box.queue().front().due - t0, 10s);

    // Adding this wait to t0 would overflow the clock's type. The result must stop at the latest
    // time point; a wrapped sum could lie in the past and make the entry due at once.
    box.retry_later("a1", t0, Duration::max());
    EXPECT_EQ(box.queue().front().due, Clock::time_point::max());
    EXPECT_EQ(box.next_due(), Clock::time_point::max());
    // A fresh connection makes it due again.
    box.make_due(t0);
    EXPECT_EQ(nonces(box.take_due(t0)), std::vector<std::string>{"a1"});

    // The server's delay in milliseconds, whatever its size.
    auto verdict = classify_send_failure(
        ApiError(ApiError::RateLimited{std::numeric_limits<std::uint64_t>::max()}));
    EXPECT_TRUE(verdict.retry);
    // A delay too large for the duration type is cut to its maximum, which the due time can then
    // handle as above.
    EXPECT_EQ(verdict.min_wait, Duration::max());
}

// If the counter wrapped round to 0, the entry would start again with a wait below 1 s. The lower
// bound of 15 s shows that the back-off is still at its ceiling for the largest count.
TEST(OutboxQueue, AttemptsSaturate) {
    auto box = outbox_of({entry("a1", 1)});
    Pending p = entry("b1", 2);
    p.attempts = std::numeric_limits<std::uint32_t>::max();
    box.push(p);
    box.retry_later("b1", t0);
    EXPECT_EQ(box.queue().back().attempts, std::numeric_limits<std::uint32_t>::max());
    EXPECT_GE(box.queue().back().due - t0, 15s);
}

// 101 entries fail one after another, one more than the list holds, so the last failure pushes the
// oldest, m0, out.
TEST(OutboxQueue, FailedListKeepsTheNewestHundred) {
    Outbox box(1s, 30s);
    for (int i = 0; i < 101; ++i) box.push(entry("m" + std::to_string(i), 1));
    // All entries share a channel, so this takes m0 alone. The retry then gives it one attempt,
    // which lets the check below tell a kept count from one set to 0.
    box.take_due(t0);
    box.retry_later("m0", t0);
    auto failed0 = box.fail("m0", refused_send);
    ASSERT_TRUE(failed0);
    EXPECT_EQ(failed0->nonce, "m0");
    EXPECT_FALSE(box.failed().front().in_flight);
    EXPECT_EQ(box.failed().front().attempts, 1u);  // attempts and due kept
    // These entries were never taken: an entry may fail straight from waiting, without having been
    // in flight.
    for (int i = 1; i < 101; ++i) ASSERT_TRUE(box.fail("m" + std::to_string(i), refused_send));
    EXPECT_EQ(box.failed().size(), 100u);
    EXPECT_EQ(box.failed().front().nonce, "m1");
    EXPECT_EQ(box.failed().back().nonce, "m100");
    EXPECT_TRUE(box.queue().empty());
    // m5 sits in the failed list by now, and failing it again must find nothing.
    EXPECT_FALSE(box.fail("m5", refused_send));  // only queued entries fail
}

// retry_failed and discard_failed look in the failed list, while acknowledge looks in both. After
// the setup q1 and q2 are queued and f1 and f2 have failed.
TEST(OutboxQueue, FindsByListAsEachOperationSays) {
    auto box = outbox_of({entry("q1", 1), entry("f1", 2), entry("q2", 1), entry("f2", 3)});
    box.take_due(t0);
    // Gives f1 an attempt before it fails, so that the reset to 0 after the retry can be seen.
    box.retry_later("f1", t0);
    box.fail("f1", refused_send);
    box.fail("f2", refused_send);

    EXPECT_FALSE(box.retry_failed("q1", t0, 1));  // queued, not failed
    EXPECT_FALSE(box.discard_failed("q2"));
    EXPECT_FALSE(box.retry_failed("nope", t0, 1));

    // Back of the queue, attempts 0, due now, under the session that retried it.
    EXPECT_TRUE(box.retry_failed("f1", t0 + 5s, 2));
    EXPECT_EQ(nonces(box.queue()), (std::vector<std::string>{"q1", "q2", "f1"}));
    EXPECT_EQ(box.queue().back().attempts, 0u);
    EXPECT_EQ(box.queue().back().due, t0 + 5s);
    EXPECT_EQ(box.queue().back().generation, 2u);
    // f1 is back in the queue, so a second retry of it finds nothing among the failed.
    EXPECT_FALSE(box.retry_failed("f1", t0, 2));

    EXPECT_TRUE(box.acknowledge("f2"));  // from the failed list too
    EXPECT_TRUE(box.failed().empty());
    EXPECT_TRUE(box.acknowledge("q2"));
    EXPECT_FALSE(box.acknowledge("q2"));
    EXPECT_EQ(nonces(box.queue()), (std::vector<std::string>{"q1", "f1"}));

    box.push(entry("f3", 4));
    box.fail("f3", refused_send);
    EXPECT_TRUE(box.discard_failed("f3"));
    EXPECT_FALSE(box.discard_failed("f3"));
}

// c1 has a time of its own and b1 a back-off; a fresh connection overrides both, but must leave a1
// alone because its send is still running.
TEST(OutboxQueue, MakeDueSparesInFlightEntriesAndDrainEmptiesBothLists) {
    auto box = outbox_of({entry("a1", 1, 0ms), entry("b1", 2, 20s), entry("c1", 3, 20s)});
    box.take_due(t0);  // a1 in flight
    // The back-off puts b1 between 0.5 and 1 s after t0, earlier than the time passed to make_due.
    // The check below expects exactly t0 + 1 s, so make_due sets the time and does not pick the
    // earlier one.
    box.retry_later("b1", t0);
    box.make_due(t0 + 1s);
    EXPECT_EQ(box.queue()[0].due, t0);  // in flight: untouched
    EXPECT_EQ(box.queue()[1].due, t0 + 1s);
    EXPECT_EQ(box.queue()[1].attempts, 1u);  // counts unchanged
    EXPECT_EQ(box.queue()[2].due, t0 + 1s);

    box.fail("c1", refused_send);
    // drain returns the queued entries alone, in flight or not. c1 had already been failed, so it
    // is dropped without being returned.
    EXPECT_EQ(nonces(box.drain()), (std::vector<std::string>{"a1", "b1"}));
    EXPECT_TRUE(box.queue().empty());
    EXPECT_TRUE(box.failed().empty());
}

// The generation alone decides: old1 is taken out although it is in flight, and new1 stays
// although it shares old1's channel.
TEST(OutboxQueue, StaleEntriesOfAnotherSessionAreTakenOut) {
    auto box = outbox_of({entry("old1", 1, 0ms, true, 1), entry("new1", 1, 0ms, false, 2),
                          entry("old2", 2, 0ms, false, 1)});
    EXPECT_EQ(nonces(box.take_stale(2)), (std::vector<std::string>{"old1", "old2"}));
    EXPECT_EQ(nonces(box.queue()), std::vector<std::string>{"new1"});
}

// The list is made for one generation, so a session does not see what another one queued.
TEST(OutboxQueue, UnsentListsOnlyThisSessionsEntriesQueuedFirstThenFailedWithTheirErrors) {
    // Each entry has its own channel, so the one take below puts all six in flight.
    auto box = outbox_of({entry("q1", 1, 0ms, false, 2), entry("old_q", 2, 0ms, false, 1),
                          entry("f1", 3, 0ms, false, 2), entry("old_f", 4, 0ms, false, 1),
                          entry("q2", 5, 0ms, false, 2), entry("f2", 6, 0ms, false, 2)});
    box.take_due(t0);  // every entry in flight: still queued as the page sees it
    // f2 fails before f1 although it was queued later. The failed part of the list follows the
    // order of failing, so f2 comes first there.
    box.fail("f2", ClientError::Timeout{});
    box.fail("old_f", refused_send);
    box.fail("f1", refused_send);
    using S = UnsentState;
    const std::vector<UnsentMessage> listed = {
        {"q1", Snowflake(1), S::Queued, std::nullopt},
        {"q2", Snowflake(5), S::Queued, std::nullopt},
        {"f2", Snowflake(6), S::Failed, ClientError::Timeout{}},
        {"f1", Snowflake(3), S::Failed, refused_send},
    };
    EXPECT_EQ(box.unsent(2), listed);

    // Retried, it is queued again and its old error is gone; discarded, it is not listed.
    ASSERT_TRUE(box.retry_failed("f2", t0, 2));
    ASSERT_TRUE(box.discard_failed("f1"));
    const std::vector<UnsentMessage> after = {
        {"q1", Snowflake(1), S::Queued, std::nullopt},
        {"q2", Snowflake(5), S::Queued, std::nullopt},
        {"f2", Snowflake(6), S::Queued, std::nullopt},
    };
    // f2 now stands last among the queued because a retry puts it at the back of the queue.
    EXPECT_EQ(box.unsent(2), after);
    EXPECT_EQ(nonces(box.unsent(1)), (std::vector<std::string>{"old_q", "old_f"}));
    EXPECT_TRUE(box.unsent(3).empty());
}

// A bodiless reply is judged by its status alone: 503, 500 and 408 are retried while 404, 403 and
// 429 fail. A rate limit is retried when it comes as an error that states its delay.
TEST(OutboxVerdict, TransientFailuresAreRetriedAndTheRestFail) {
    struct Case {
        const char* name;
        ClientError error;
        bool retry;
    };
    const std::vector<Case> cases = {
        {"network", ClientError::network("connection refused"), true},
        {"timeout", ClientError::Timeout{}, true},
        {"internal", ApiError(ApiError::Internal{}), true},
        {"bodiless 503", ApiError::from_reply(503, ""), true},
        {"bodiless 500", ApiError::from_reply(500, ""), true},
        {"bodiless 408", ApiError::from_reply(408, ""), true},
        {"rate limited", ApiError(ApiError::RateLimited{10000}), true},
        {"bodiless 404", ApiError::from_reply(404, ""), false},
        {"bodiless 403", ApiError::from_reply(403, ""), false},
        {"bodiless 429", ApiError::from_reply(429, ""), false},
        {"validation", ApiError::validation("content", "too long"), false},
        {"unauthorized", ApiError(ApiError::Unauthorized{}), false},
        {"forbidden", ApiError(ApiError::Forbidden{}), false},
        {"not found", ApiError(ApiError::NotFound{}), false},
        {"unknown code", ApiError(ApiError::Unknown{40900, "conflict"}), false},
        {"protocol", ClientError::protocol("expected a message"), false},
        {"signed out", ClientError::SignedOut{}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto verdict = classify_send_failure(c.error);
        EXPECT_EQ(verdict.retry, c.retry);
        // A minimum wait belongs to rate limits alone. api() is tested first because errors such
        // as network or timeout carry no API error to look into.
        EXPECT_EQ(verdict.min_wait.has_value(),
                  c.error.api() && c.error.api()->is<ApiError::RateLimited>());
    }
    // The delay is given in milliseconds, so 10000 becomes 10 s.
    EXPECT_EQ(classify_send_failure(ApiError(ApiError::RateLimited{10000})).min_wait,
              Duration(10s));
}

// ---------------------------------------------------------------------------------------------
// The worker against the fake chat server. The gateway's echo is played by calling
// settle_outbox, and a fresh connection by make_due and a wake, as the session does.

struct Sent {
    Clock::time_point at;
    std::string channel;
    std::string nonce;
};

// Runs a client against a fake server. start builds the world, the server, the client and a
// session in that order, since each needs the one before. Unless a test is live, no gateway task
// runs and the test plays the gateway itself.
class OutboxRoad : public ::testing::Test {
  protected:
    void SetUp() override { start(); }

    // `live`: a whole session (gateway task and worker) against the fake gateway.
    void start(Duration backoff_min = 20ms, Duration backoff_max = 80ms, bool live = false) {
        me = world.add_user("ayse", "pw");
        guild = world.add_guild("g", me);
        chan_a = world.add_channel(guild, "a");
        chan_b = world.add_channel(guild, "b");
        // The server must be up before a session begins, because the session is given its address.
        server.emplace();
        kestro::test::serve_rest(*server, world);
        if (live) {
            gateway.emplace(world);
            gateway->attach(*server);
        }

        auto config = client_core::testing::test_config(
            std::make_shared<client_core::testing::MemoryStorage>());
        config.request_timeout = 2s;
        config.connect_timeout = 2s;
        config.outbox_backoff_min = backoff_min;
        config.outbox_backoff_max = backoff_max;
        auto made = Client::create(std::move(config));
        ASSERT_TRUE(made);
        client.emplace(std::move(*made));
        // Subscribed before the session begins, so that no event of the session is missed.
        events.emplace(client->subscribe());
        if (!live) {
            begin(server->url());
            return;
        }
        // A live session is started as a whole, with the user passed in; the second token serves
        // just to look that user up.
        session::start(*client_core::testing::inner(*client), server->url(),
                       protocol::rest::Secret(world.issue_token(me)),
                       *world.user_for_token(world.issue_token(me)));
        session = client_core::testing::inner(*client)->sessions.current();
    }

    // A session of the signed-in user with its worker running.
    void begin(std::string url) {
        // May be called again within a test to begin a further session. It does not stop the
        // earlier one: the caller sets that session's stop signal first, or two workers would
        // share the one outbox.
        auto inner = client_core::testing::inner(*client);
        auto begun =
            session::begin(*inner, std::move(url), protocol::rest::Secret(world.issue_token(me)));
        session = begun.first;
        // Held for as long as the session is in use, though nothing here reads the commands.
        gateway_rx.emplace(std::move(begun.second));
        protocol::model::User user;
        user.id = me;
        user.username = "ayse";
        // settle compares an echo's author with this user, so without it the echoes played by the
        // tests would not match.
        inner->store.write(session->generation, [&](store::Store& s) { s.me = user; });
        asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                       outbox_worker::run(inner, session->generation, session->stop_signal),
                       asio::detached);
    }

    // Stops the worker first, then drops the event stream, the client and last the server, so the
    // client does not outlive the server it talks to. A live session is shut down through the
    // client before that.
    void TearDown() override {
        if (gateway) client_core::testing::shut_down(*client);
        if (session) session->stop_signal->set(true);
        events.reset();
        client.reset();
        server.reset();
    }

    // Returns the new message's nonce. A refused send is recorded as a test failure and gives an
    // empty string, so the caller goes on and fails at its own checks.
    std::string send(Snowflake channel, std::string content = "merhaba") {
        auto pending = client->send_message_with(channel, std::move(content), {});
        EXPECT_TRUE(pending) << (pending ? "" : to_string(pending.error()));
        return pending ? pending->nonce : std::string();
    }

    // Waits for the next messageAck or messageFailed and collects every event on the way.
    struct Outcome {
        // One of the two optionals is set, which tells an acknowledgement from a failure.
        std::string nonce;
        std::optional<Message> acked;
        std::optional<ClientError> failed;
    };
    // Polls every 2 ms and returns outcomes in the order of their events, dropping other events on
    // the way. Without an outcome within the limit it returns nothing, so callers must check
    // before they use the result.
    std::optional<Outcome> next_outcome(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            while (auto event = events->try_recv()) {
                if (auto* ack = std::get_if<MessageAck>(&event->data))
                    return Outcome{ack->nonce, ack->message, {}};
                if (auto* f = std::get_if<MessageFailed>(&event->data))
                    return Outcome{f->nonce, {}, f->error};
            }
            std::this_thread::sleep_for(2ms);
        }
        return std::nullopt;
    }
    // No further outcome within a short while.
    void expect_quiet(std::chrono::milliseconds limit = 300ms) {
        // A passing check costs the whole limit. The nonce is read just when the check fails,
        // which is when there is an outcome to read it from.
        auto extra = next_outcome(limit);
        EXPECT_FALSE(extra) << "unexpected outcome for " << extra->nonce;
    }

    std::vector<Sent> posts() const {
        // Returns a copy made under the lock, since a handler may be adding to the list at the
        // same time.
        std::lock_guard lock(sent_mutex);
        return sent;
    }

    // Records every POST of a message (time, channel, nonce) before the world answers it.
    void record_posts() {
        server->on("POST", "/v1/channels/*", [this](const RecordedRequest& r) {
            note(r);
            return kestro::test::answer_rest(world, r);
        });
    }
    void note(const RecordedRequest& r) {
        // A body that cannot be read, or one without a nonce, is still recorded, with an empty
        // nonce, so the number of POSTs stays right.
        auto body = json::from_bytes<protocol::rest::CreateMessageRequest>(r.body);
        std::lock_guard lock(sent_mutex);
        sent.push_back({Clock::now(), r.path, body && body->nonce ? *body->nonce : ""});
    }
    std::string path_of(Snowflake channel) const {
        return "/v1/channels/" + protocol::to_string(channel) + "/messages";
    }

    // Declared first and so destroyed last: the server's routes and the gateway work on this
    // world.
    kestro::test::World world;
    Snowflake me, guild, chan_a, chan_b;
    std::optional<FakeServer> server;
    std::optional<kestro::test::Gateway> gateway;
    std::optional<Client> client;
    std::optional<EventStream> events;
    std::shared_ptr<Active> session;
    std::optional<Receiver<GatewayCommand>> gateway_rx;
    // Mutable because posts() is const and still has to lock it.
    mutable std::mutex sent_mutex;
    std::vector<Sent> sent;
};

TEST_F(OutboxRoad, SendPostsWithTheNonceAndTheReplyAcknowledges) {
    const std::string nonce = send(chan_a, "ilk mesaj");
    EXPECT_EQ(nonce.size(), 26u);
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, nonce);
    ASSERT_TRUE(outcome->acked);
    EXPECT_EQ(outcome->acked->content, "ilk mesaj");
    EXPECT_EQ(outcome->acked->nonce, nonce);

    auto requests = server->requests("POST", path_of(chan_a));
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].header("authorization"),
              "Bearer " + std::string(session->token.expose()));
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    // The body is compared as a whole, so a message without attachments must leave that field out
    // altogether.
    EXPECT_EQ(requests[0].body, R"({"content":"ilk mesaj","nonce":")" + nonce + R"("})");
    EXPECT_TRUE(client_core::testing::inner(*client)->outbox.read(
        [](const Outbox& o) { return o.queue().empty(); }));

    // The echo after the reply finds nothing left to settle.
    outbox_worker::settle(*client_core::testing::inner(*client), *outcome->acked);
    expect_quiet();
}

TEST_F(OutboxRoad, EchoBeforeReplyGivesOneAckAndTheReplyIsDropped) {
    server->on("POST", "/v1/channels/*", [this](const RecordedRequest& r) {
        Reply reply = kestro::test::answer_rest(world, r);
        auto stored = json::from_bytes<Message>(reply.body);
        // Runs in the handler, before the reply is handed back, so the echo is sure to come first.
        // The reply then finds no entry and must not give a second acknowledgement.
        if (stored) outbox_worker::settle(*client_core::testing::inner(*client), *stored);
        return reply;
    });
    const std::string nonce = send(chan_a);
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, nonce);
    EXPECT_TRUE(outcome->acked);
    expect_quiet();
}

TEST_F(OutboxRoad, EchoesOfOthersOrWithoutANonceLeaveTheOutboxAlone) {
    // The server takes the request and does not answer, which keeps the entry in flight while the
    // echoes are tried on it.
    server->on("POST", "/v1/channels/*", Reply::freeze());
    const std::string nonce = send(chan_a);
    ASSERT_TRUE(server->wait_for_requests(1, 5s));
    Message other;
    // The nonce matches and just the author differs, so this echo tests the author check alone.
    // The second message has the right author but no nonce.
    other.author_id = Snowflake(me.value() + 1);
    other.nonce = nonce;
    outbox_worker::settle(*client_core::testing::inner(*client), other);
    Message bare;
    bare.author_id = me;
    outbox_worker::settle(*client_core::testing::inner(*client), bare);
    expect_quiet(100ms);
    EXPECT_EQ(client_core::testing::inner(*client)->outbox.read(
                  [](const Outbox& o) { return o.queue().size(); }),
              1u);
}

struct ReplyCase {
    const char* name;
    Reply first;
    std::optional<std::uint32_t> failed_code;  // none: retried and then acknowledged
};

// Each first reply is served once; a retry then reaches the world's normal route and succeeds. A
// bodiless error takes its code from the status, 404 giving 40400. A 200 whose body is not a
// message fails with 10005 and is not sent again.
TEST_F(OutboxRoad, FailedSendsAreRetriedOrFailedByTheirKind) {
    const std::vector<ReplyCase> cases = {
        {"bodiless 503", Reply::text(503, ""), std::nullopt},
        {"bodiless 408", Reply::empty(408), std::nullopt},
        {"internal error body", Reply::json(500, R"({"code":50000,"message":"internal error"})"),
         std::nullopt},
        {"connection reset", Reply::reset(), std::nullopt},
        {"bodiless 404", Reply::empty(404), 40400},
        {"bodiless 403", Reply::text(403, ""), 40300},
        {"validation body",
         Reply::json(
             400,
             R"({"code":40000,"message":"invalid","errors":[{"field":"content","message":"bad"}]})"),
         40000},
        {"unreadable success", Reply::json(200, R"({"id":"1"})"), 10005},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Keeps the request counts below to the current case.
        server->clear_requests();
        server->once("POST", path_of(chan_a), c.first);
        const std::string nonce = send(chan_a);
        auto outcome = next_outcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->nonce, nonce);
        if (c.failed_code) {
            ASSERT_TRUE(outcome->failed);
            EXPECT_EQ(outcome->failed->code(), *c.failed_code);
            // A single POST proves that the failure was final and no retry went out.
            EXPECT_EQ(server->requests("POST", path_of(chan_a)).size(), 1u);
            EXPECT_EQ(client_core::testing::inner(*client)->outbox.read(
                          [](const Outbox& o) { return o.failed().back().nonce; }),
                      nonce);
        } else {
            ASSERT_TRUE(outcome->acked) << to_string(*outcome->failed);
            EXPECT_EQ(server->requests("POST", path_of(chan_a)).size(), 2u);
        }
    }
}

// The capture starts before the send, and the lines are read after the acknowledgement, when the
// retry must already have been logged. Exactly one line means that the successful second attempt
// logs nothing under this target.
TEST_F(OutboxRoad, RetriesAreLoggedAtDebugLevel) {
    client_core::testing::LogCapture log("client_core::outbox");
    server->once("POST", path_of(chan_a), Reply::text(503, ""));
    send(chan_a);
    ASSERT_TRUE(next_outcome());
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0],
              "debug outbox: send failed (attempt 1), retrying: Service Unavailable (code 50300)");
}

TEST_F(OutboxRoad, AFailingFirstMessageHoldsItsChannelBackButNotOthers) {
    record_posts();
    // With a back-off from 20 to 80 ms, two resets hold a1 back for 10 to 20 ms and then 20 to 40
    // ms, which leaves b1 time to get through first.
    server->once("POST", path_of(chan_a), Reply::reset());
    server->once("POST", path_of(chan_a), Reply::reset());
    const std::string a1 = send(chan_a, "a1");
    const std::string a2 = send(chan_a, "a2");
    const std::string b1 = send(chan_b, "b1");
    std::vector<std::string> acked;
    for (int i = 0; i < 3; ++i) {
        auto outcome = next_outcome();
        ASSERT_TRUE(outcome);
        ASSERT_TRUE(outcome->acked);
        acked.push_back(outcome->nonce);
    }
    // b1 went out during a1's back-off; a2 only after a1 was through.
    EXPECT_EQ(acked, (std::vector<std::string>{b1, a1, a2}));
    auto all = posts();  // the two resets never reached the recording route
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].nonce, b1);
    EXPECT_EQ(all[1].nonce, a1);
    EXPECT_EQ(all[2].nonce, a2);
    // The server's own record includes the resets: two failed attempts of a1, its third, and the
    // one of a2.
    EXPECT_EQ(server->requests("POST", path_of(chan_a)).size(), 4u);
}

// Back-off far longer than any wait of these tests: what goes out goes at once.
class OutboxRoadSlowBackoff : public OutboxRoad {
  protected:
    // The ceiling is 30 s from the first failure on, so each wait is at least 15 s, longer than
    // the 10 s that next_outcome waits by default.
    void SetUp() override { start(30s, 30s); }
};

// A failed message leaves the queue, so a2 becomes its channel's first at once. The 5 s limit is
// shorter than any back-off here, so a2 cannot have waited one out.
TEST_F(OutboxRoadSlowBackoff, AValidationFailureLetsTheNextMessageGoAtOnce) {
    server->once("POST", path_of(chan_a),
                 Reply::json(400, R"({"code":40000,"message":"invalid","errors":[]})"));
    const std::string a1 = send(chan_a, "a1");
    const std::string a2 = send(chan_a, "a2");
    auto first = next_outcome();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->nonce, a1);
    EXPECT_TRUE(first->failed);
    auto second = next_outcome(5s);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->nonce, a2);
    EXPECT_TRUE(second->acked);
}

TEST_F(OutboxRoadSlowBackoff, AMessageQueuedWhileOfflineGoesOutOnTheNextConnection) {
    server->once("POST", path_of(chan_a), Reply::reset());
    const std::string nonce = send(chan_a);
    ASSERT_TRUE(server->wait_for_requests(1, 5s));
    expect_quiet(200ms);  // waiting out a back-off of 15 s or more
    {
        client_core::testing::inner(*client)->outbox.write([&](Outbox& o) {
            ASSERT_EQ(o.queue().size(), 1u);
            EXPECT_EQ(o.queue().front().attempts, 1u);
        });
    }
    // What a fresh gateway connection does.
    {
        client_core::testing::inner(*client)->outbox.write(
            [&](Outbox& o) { o.make_due(Clock::now()); });
    }
    // Comes after make_due, so that the worker finds the entry due when it looks at the queue
    // again.
    client_core::testing::inner(*client)->outbox.wake.notify();
    auto outcome = next_outcome(5s);
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, nonce);
    EXPECT_TRUE(outcome->acked);
}

TEST_F(OutboxRoad, RateLimitIsWaitedOutAlthoughTheBackoffIsShorter) {
    record_posts();
    // A reply set with once is served in place of the recording route, so this handler has to note
    // the request itself.
    server->once("POST", path_of(chan_a), [this](const RecordedRequest& r) {
        note(r);
        return Reply::json(429, R"({"code":42900,"message":"slow down","retryAfterMs":400})");
    });
    send(chan_a);
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_TRUE(outcome->acked);
    auto all = posts();
    ASSERT_EQ(all.size(), 2u);
    // The first time is taken before the 429 is sent, so the gap between the two can be no shorter
    // than the wait the client was told.
    EXPECT_GE(all[1].at - all[0].at, 400ms);  // the back-off alone allows 10 to 20 ms
}

TEST_F(OutboxRoadSlowBackoff, RetryAndDiscardTakeOnlyFailedMessages) {
    // This message stays in the queue for the whole test, as the example of one that has not
    // failed.
    server->once("POST", path_of(chan_a), Reply::reset());
    const std::string queued = send(chan_a, "kuyrukta");  // then waits out a long back-off
    server->once("POST", path_of(chan_b), Reply::empty(403));
    server->once("POST", path_of(chan_b), Reply::empty(403));
    const std::string f1 = send(chan_b, "f1");
    const std::string f2 = send(chan_b, "f2");
    // Both are in one channel, so f2 goes out after f1 has failed and the order of the outcomes is
    // fixed.
    for (const auto& nonce : {f1, f2}) {
        auto outcome = next_outcome();
        ASSERT_TRUE(outcome);
        EXPECT_EQ(outcome->nonce, nonce);
        ASSERT_TRUE(outcome->failed);
    }

    // A queued message gets the same "not found" code as a nonce the outbox does not know.
    EXPECT_EQ(client->retry_message(queued).error().code(), 40400u);
    EXPECT_EQ(client->discard_message(queued).error().code(), 40400u);
    EXPECT_EQ(client->retry_message("01ARZ3NDEKTSV4RRFFQ69G5FAV").error().code(), 40400u);

    ASSERT_TRUE(client->retry_message(f1));
    auto retried = next_outcome(5s);
    ASSERT_TRUE(retried);
    EXPECT_EQ(retried->nonce, f1);
    ASSERT_TRUE(retried->acked);
    EXPECT_EQ(retried->acked->content, "f1");
    EXPECT_EQ(client->retry_message(f1).error().code(), 40400u);  // acknowledged now

    // Without a session: retrying is refused, discarding still works and tells nobody.
    client_core::testing::inner(*client)->sessions.take();
    // A retry needs a session to send under and fails with 10003 without one. Discarding touches
    // the failed list alone.
    EXPECT_EQ(client->retry_message(f2).error().code(), 10003u);
    EXPECT_TRUE(client->discard_message(f2));
    EXPECT_EQ(client->discard_message(f2).error().code(), 40400u);
    expect_quiet(100ms);
}

// What a page that missed the outcome events reads: each message with what became of it.
TEST_F(OutboxRoadSlowBackoff, TheUnsentListShowsQueuedAndFailedMessagesWithTheSendsError) {
    server->once("POST", path_of(chan_a), Reply::reset());  // then waits out a long back-off
    server->once("POST", path_of(chan_b),
                 Reply::json(403, R"({"code":40300,"message":"missing permissions"})"));
    const std::string queued = send(chan_a, "kuyrukta");
    const std::string failed = send(chan_b, "reddedildi");
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome && outcome->failed);
    ASSERT_EQ(outcome->nonce, failed);
    // Makes sure that the send to the first channel has also reached the server. Its entry counts
    // as queued both while in flight and while waiting.
    ASSERT_TRUE(server->wait_for_requests(2, 5s));

    auto listed = client->list_unsent_messages();
    ASSERT_TRUE(listed) << to_string(listed.error());
    const std::vector<UnsentMessage> expected = {
        {queued, chan_a, UnsentState::Queued, std::nullopt},
        {failed, chan_b, UnsentState::Failed, *outcome->failed},
    };
    EXPECT_EQ(*listed, expected);
    EXPECT_EQ(outcome->failed->code(), 40300u);

    // Acknowledged after a retry, it is no longer listed.
    ASSERT_TRUE(client->retry_message(failed));
    // The single 403 is used up, so the retried send gets the world's normal answer.
    auto acked = next_outcome(5s);
    ASSERT_TRUE(acked && acked->acked);
    listed = client->list_unsent_messages();
    ASSERT_TRUE(listed);
    EXPECT_EQ(nonces(*listed), std::vector<std::string>{queued});

    client_core::testing::inner(*client)->sessions.take();
    EXPECT_EQ(client->list_unsent_messages().error().code(), 10003u);
}

// A send repeated under its nonce (the page lost its outcome): the server's nonce check answers
// with the message it stored.
TEST_F(OutboxRoad, ASendRepeatedUnderItsNonceKeepsItAndPostsNoCopy) {
    record_posts();
    const std::string nonce = send(chan_a, "bir kez");
    auto first = next_outcome();
    ASSERT_TRUE(first && first->acked);

    // The first send was settled and has left the outbox, so its nonce can be queued again.
    auto again =
        outbox_worker::queue(*client_core::testing::inner(*client), chan_a, "bir kez", {}, nonce);
    ASSERT_TRUE(again) << to_string(again.error());
    EXPECT_EQ(again->nonce, nonce);
    auto second = next_outcome();
    ASSERT_TRUE(second && second->acked);
    EXPECT_EQ(second->nonce, nonce);
    // The same id as before shows that the world did not store a second message, although two
    // POSTs went out.
    EXPECT_EQ(second->acked->id, first->acked->id);
    const auto sent = posts();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1].nonce, nonce);
}

// Covers a send that the server stored although its reply said otherwise: the echo still turns the
// failed message into an acknowledged one and takes it off the failed list.
TEST_F(OutboxRoad, AnEchoSettlesAFailedMessageToo) {
    server->once("POST", path_of(chan_a), Reply::empty(404));
    const std::string nonce = send(chan_a);
    auto failed = next_outcome();
    ASSERT_TRUE(failed && failed->failed);
    Message echo;
    echo.author_id = me;
    echo.channel_id = chan_a;
    echo.nonce = nonce;
    outbox_worker::settle(*client_core::testing::inner(*client), echo);
    auto acked = next_outcome();
    ASSERT_TRUE(acked && acked->acked);
    EXPECT_EQ(acked->nonce, nonce);
    EXPECT_EQ(client->discard_message(nonce).error().code(), 40400u);
}

// The checks run before anything is queued and report one field each. In the second case both the
// text and the attachments could be at fault, and the attachments are named, so they are checked
// first.
TEST_F(OutboxRoad, RefusedSendsQueueNothing) {
    struct Case {
        const char* name;
        std::string content;
        std::size_t attachments;
        std::uint32_t code;
        std::string field;
    };
    const std::vector<Case> cases = {
        {"eleven attachments", "hi", 11, 40000, "attachmentIds"},
        {"eleven attachments before the text", std::string(5000, 'x'), 11, 40000, "attachmentIds"},
        {"too long", std::string(4001, 'x'), 0, 40000, "content"},
        {"blank without attachments", "  \n", 0, 40000, "content"},
        {"control character", "a\x01z", 1, 40000, "content"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Snowflake> ids(c.attachments, Snowflake(99));
        auto refused = client->send_message_with(chan_a, c.content, ids);
        ASSERT_FALSE(refused);
        EXPECT_EQ(refused.error().code(), c.code);
        ASSERT_TRUE(refused.error().api());
        auto* invalid = refused.error().api()->get_if<ApiError::Validation>();
        ASSERT_TRUE(invalid);
        ASSERT_EQ(invalid->errors.size(), 1u);
        EXPECT_EQ(invalid->errors[0].field, c.field);
        if (c.field == "attachmentIds") {
            EXPECT_EQ(invalid->errors[0].message, "too many attachments");
        }
    }
    {
        client_core::testing::inner(*client)->outbox.write(
            [&](Outbox& o) { EXPECT_TRUE(o.queue().empty()); });
    }
    // Ten attachments with a blank text pass the checks (the world then refuses the ids).
    auto blank = client->send_message_with(chan_a, "", std::vector<Snowflake>(10, Snowflake(99)));
    ASSERT_TRUE(blank);
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome && outcome->failed);
    EXPECT_EQ(outcome->nonce, blank->nonce);
    auto requests = server->requests("POST", path_of(chan_a));
    // The count covers the whole test, so none of the refused sends above made a request.
    ASSERT_EQ(requests.size(), 1u);
    // Ids are written as JSON strings, not as numbers.
    EXPECT_NE(requests[0].body.find(R"("attachmentIds":["99")"), std::string::npos);

    client_core::testing::inner(*client)->sessions.take();
    auto signed_out = client->send_message_with(chan_a, "hi", {});
    ASSERT_FALSE(signed_out);
    EXPECT_EQ(signed_out.error().code(), 10003u);
}

TEST_F(OutboxRoad, AnEndedSessionsMessageIsFailedNotSentByTheNext) {
    // A message queued under the first session after it was drained.
    Pending late;
    late.nonce = "01ARZ3NDEKTSV4RRFFQ69G5FAV";
    late.channel_id = chan_a;
    late.content = "geç";
    // Due at once, so nothing but its generation can keep the next session's worker from posting
    // it.
    late.due = Clock::now();
    late.generation = session->generation;
    // The first worker is stopped before the entry is pushed, or it might still send it under its
    // own session.
    session->stop_signal->set(true);
    {
        client_core::testing::inner(*client)->outbox.write([&](Outbox& o) { o.push(late); });
    }
    begin(server->url());
    client_core::testing::inner(*client)->outbox.wake.notify();
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, late.nonce);
    ASSERT_TRUE(outcome->failed);
    // The new worker takes out the entry of the other generation and reports it as failed with
    // 10009, the code that signing out gives too.
    EXPECT_EQ(outcome->failed->code(), 10009u);
    const std::string fresh = send(chan_a);
    auto sent = next_outcome();
    ASSERT_TRUE(sent && sent->acked);
    EXPECT_EQ(sent->nonce, fresh);
    // The one POST belongs to the fresh message.
    EXPECT_EQ(server->requests("POST", path_of(chan_a)).size(), 1u);
}

TEST_F(OutboxRoad, ConnectionRefusedThenSuccess) {
    // A server address with nobody listening, then a server there.
    const std::uint16_t port = [] {
        // Binds a port and frees it again when the lambda returns, which gives an address that
        // refuses connections for now.
        FakeServer probe;
        return probe.port();
    }();
    // Ends the session begun by SetUp, whose worker would otherwise take the message and send it
    // to the working server.
    session->stop_signal->set(true);
    begin("http://127.0.0.1:" + std::to_string(port));
    client_core::testing::LogCapture log("client_core::outbox");
    const std::string nonce = send(chan_a);
    const auto deadline = Clock::now() + 10s;
    while (log.lines().empty() && Clock::now() < deadline) std::this_thread::sleep_for(5ms);
    // A logged retry proves that an attempt met the closed port before the server comes up on it.
    ASSERT_FALSE(log.lines().empty());
    EXPECT_NE(log.lines()[0].find("retrying"), std::string::npos);
    FakeServer revived(port);
    kestro::test::serve_rest(revived, world);
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, nonce);
    EXPECT_TRUE(outcome->acked);
    // The revived server is a local and goes away before TearDown, so the worker is told to stop
    // while the server is still there.
    session->stop_signal->set(true);
}

// Whole sessions: the gateway task's fresh connections and the session's end drive the outbox.
class OutboxSession : public OutboxRoad {
  protected:
    void SetUp() override { start(30s, 30s, /*live=*/true); }

    // Drops all other events while it waits, outcomes included, so it is called before a test
    // sends anything.
    bool connected(std::chrono::milliseconds limit = 10s) {
        const auto deadline = Clock::now() + limit;
        while (Clock::now() < deadline) {
            while (auto event = events->try_recv()) {
                auto* status = std::get_if<ConnectionStatus>(&event->data);
                if (status && status->state == ConnectionState::Connected) return true;
            }
            std::this_thread::sleep_for(2ms);
        }
        return false;
    }
};

TEST_F(OutboxSession, AMessageWaitingOutABackoffGoesOutWhenTheGatewayReconnects) {
    ASSERT_TRUE(connected());
    server->once("POST", path_of(chan_a), Reply::reset());
    const std::string nonce = send(chan_a);
    ASSERT_TRUE(server->wait_for_requests(1, 5s));
    expect_quiet(200ms);  // a back-off of 15 s or more lies ahead
    // The gateway task loses its connection and makes a new one, which makes the waiting entry
    // due. An outcome within the default 10 s cannot come from the back-off, which lasts at least
    // 15 s.
    server->drop_connections();
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, nonce);
    EXPECT_TRUE(outcome->acked);
}

// At sign-out a1 waits in a back-off, a2 waits behind it, and b1 has already failed. The first two
// must be reported as failed with 10009, in queue order, and b1 is dropped without a second
// report.
TEST_F(OutboxSession, SigningOutFailsQueuedMessagesAndForgetsFailedOnes) {
    ASSERT_TRUE(connected());
    server->once("POST", path_of(chan_a), Reply::reset());
    server->once("POST", path_of(chan_b), Reply::empty(403));
    const std::string a1 = send(chan_a, "a1");
    const std::string a2 = send(chan_a, "a2");
    const std::string b1 = send(chan_b, "b1");
    auto failed = next_outcome();
    ASSERT_TRUE(failed && failed->failed);
    EXPECT_EQ(failed->nonce, b1);
    ASSERT_TRUE(server->wait_for_requests(2, 5s));

    // Runs the session's end on the client's executor and blocks until it has finished, so a later
    // request would be a send made after the sign-out.
    asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                   session::end(*client_core::testing::inner(*client), {}), asio::use_future)
        .get();
    std::vector<std::string> signed_out;
    // Reads on until 300 ms pass without an outcome, so an extra report would be caught too.
    while (auto outcome = next_outcome(300ms)) {
        ASSERT_TRUE(outcome->failed);
        EXPECT_EQ(outcome->failed->code(), 10009u);
        signed_out.push_back(outcome->nonce);
    }
    EXPECT_EQ(signed_out, (std::vector<std::string>{a1, a2}));
    EXPECT_EQ(client->discard_message(b1).error().code(), 40400u);
    EXPECT_EQ(server->requests("POST", "/v1/channels/*").size(), 2u);
}

TEST_F(OutboxSession, TheGatewaysEchoBeforeTheReplyAcknowledgesOnce) {
    ASSERT_TRUE(connected());
    const auto deadline = Clock::now() + 10s;
    // The client may report itself connected before the gateway counts the session, and an echo
    // sent before that would have no receiver.
    while (gateway->session_count() == 0 && Clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    ASSERT_EQ(gateway->session_count(), 1u);
    // The world stores the message (and the gateway echoes it); the late reply is unreadable, so
    // only the echo can acknowledge, and a reply that still counted would fail the message.
    server->once("POST", path_of(chan_a), [this](const RecordedRequest& r) {
        kestro::test::answer_rest(world, r);
        Reply late = Reply::json(200, "{}");
        // Shorter than the request time-out of 2 s, so the client really receives this reply and
        // does not give up on it.
        late.delay = 1500ms;
        return late;
    });
    const std::string nonce = send(chan_a, "yankı");
    auto outcome = next_outcome();
    ASSERT_TRUE(outcome);
    EXPECT_EQ(outcome->nonce, nonce);
    ASSERT_TRUE(outcome->acked);
    EXPECT_EQ(outcome->acked->content, "yankı");
    // Longer than the reply's delay of 1.5 s, so the late reply arrives within the watched time.
    expect_quiet(1800ms);
    EXPECT_EQ(server->requests("POST", path_of(chan_a)).size(), 1u);
}

}  // namespace
