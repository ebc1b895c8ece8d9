// The outbox under random faults: the fake server answers every send at random with success,
// bodiless 5xx, internal errors, time-outs, resets (before or after storing the message) and
// refusals, while the gateway's echo comes, comes first or is lost to a dropped connection.
// Every message must end acknowledged exactly once or failed, none may be stored twice, and each
// channel's messages must be stored in the order they were queued.
#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/outbox.hpp"
#include "client_core/outbox_worker.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rest/message.hpp"
#include "support/fake_server.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
namespace json = protocol::json;
using namespace client_core;
using namespace std::chrono_literals;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using protocol::Snowflake;
using protocol::model::Message;

#if defined(__SANITIZE_ADDRESS__)
// Read in one place, the deadline for settling all messages: 170 s with AddressSanitizer, whose
// checks slow the program down, and 120 s without.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The environment variable overrides the default of 10000. It is read in base 10, and text that
// does not start with a number gives 0.
std::size_t message_count() {
    if (const char* n = std::getenv("KESTRO_OUTBOX_SOAK_MESSAGES"))
        return std::strtoul(n, nullptr, 10);
    return 10000;
}

// The order is tied to kAnswerNames below, because the closing report uses an enumerator's value
// as its index there. "Before" and "After" say whether the client's failure comes without the
// world having stored the message or in spite of it.
enum class Answer {
    Success,
    Bodiless503,
    Internal,
    ResetBefore,
    ResetAfter,
    TimeoutBefore,
    TimeoutAfter,
    Refused
};
constexpr const char* kAnswerNames[] = {
    "success",           "bodiless 503",   "internal",      "reset before store",
    "reset after store", "timeout before", "timeout after", "refused 403"};

// Several threads meet here: the test thread queues messages and counts events, the server's
// handler draws the faults, the client's runtime runs the worker, and one thread plays the
// gateway's drops.
TEST(OutboxSoak, EveryMessageEndsOnceInOrderUnderRandomFaults) {
    const std::size_t total = message_count();
    constexpr std::size_t channels = 100;
    // Short, so that the time-out answers cost little. They are delayed by three times this, 450
    // ms, which leaves the client no chance to read them in time.
    constexpr auto request_timeout = 150ms;

    kestro::test::World world;
    const Snowflake me = world.add_user("ayse", "pw");
    const Snowflake guild = world.add_guild("g", me);
    std::vector<Snowflake> channel_ids;
    for (std::size_t i = 0; i < channels; ++i)
        channel_ids.push_back(world.add_channel(guild, "c" + std::to_string(i)));

    std::mutex mutex;  // guards the server side's records and random generator
    // The fixed seed repeats the sequence of rolls but not which message gets which roll, since
    // that depends on the order in which the requests arrive.
    std::mt19937_64 rng(20261215);
    std::map<Answer, std::size_t> answers;
    std::set<std::string> refused;
    std::set<std::string> stored_nonces;
    std::atomic<bool> gateway_up{true};
    std::atomic<std::size_t> echoes{0};
    std::atomic<std::size_t> lost_echoes{0};
    std::shared_ptr<Inner> inner;  // set before the first send

    kestro::test::FakeServer server;
    kestro::test::serve_rest(server, world);
    // The fault is drawn before the world sees the request. The kinds that must not store return
    // from the switch; Success, ResetAfter and TimeoutAfter go on to answer_rest, which lets the
    // world handle the message.
    server.on("POST", "/v1/channels/*", [&](const RecordedRequest& r) {
        auto body = json::from_bytes<protocol::rest::CreateMessageRequest>(r.body);
        const std::string nonce = body && body->nonce ? *body->nonce : "";
        Answer answer = Answer::Success;
        {
            std::lock_guard lock(mutex);
            // True when an earlier attempt was stored but its reply was lost. Such a message must
            // not be refused now, or it would end as failed although the channel holds it.
            const bool stored = stored_nonces.contains(nonce);
            const auto roll = rng() % 100;
            // The limits are cumulative: 4 % bodiless 503, 2 % each for internal error and the two
            // resets, 1 % each for the two time-outs and the refusal, and 87 % success. A roll of
            // 12 for a nonce already stored matches no branch and stays a success.
            if (roll < 4)
                answer = Answer::Bodiless503;
            else if (roll < 6)
                answer = Answer::Internal;
            else if (roll < 8)
                answer = Answer::ResetBefore;
            else if (roll < 10)
                answer = Answer::ResetAfter;
            else if (roll < 11)
                answer = Answer::TimeoutBefore;
            else if (roll < 12)
                answer = Answer::TimeoutAfter;
            else if (roll < 13 && !stored)
                answer = Answer::Refused;
            ++answers[answer];
            // Kept so that each failure the client reports can be traced to a refusal given here.
            if (answer == Answer::Refused) refused.insert(nonce);
        }
        switch (answer) {
            case Answer::Bodiless503:
                return Reply::text(503, "");
            case Answer::Internal:
                return Reply::json(500, R"({"code":50000,"message":"internal error"})");
            case Answer::ResetBefore:
                return Reply::reset();
            case Answer::TimeoutBefore: {
                Reply late = Reply::json(503, "");
                late.delay = request_timeout * 3;
                return late;
            }
            case Answer::Refused:
                return Reply::empty(403);
            default:
                break;
        }
        // The mutex has been released by now. The subscriber below locks it as well, and it is not
        // recursive, so storing under the lock could block the handler on itself.
        Reply reply = kestro::test::answer_rest(world, r);
        if (answer == Answer::ResetAfter) {
            // The message is stored but the client sees a broken connection, so it repeats the
            // send under a nonce the server already has.
            reply.fault = kestro::test::Fault::Reset;
            reply.fault_after_body_bytes = std::nullopt;
        } else if (answer == Answer::TimeoutAfter) {
            reply.delay = request_timeout * 3;
        }
        return reply;
    });
    // The gateway's echo of every stored message, unless the connection is down.
    world.subscribe([&](const kestro::test::WorldChange& change) {
        const auto* created = std::get_if<kestro::test::MessageCreated>(&change);
        if (!created) return;
        {
            std::lock_guard lock(mutex);
            // Recorded before the look at gateway_up, because a message whose echo is lost is
            // stored all the same.
            stored_nonces.insert(created->message.nonce.value_or(""));
        }
        if (!inner) return;
        if (!gateway_up.load()) {
            ++lost_echoes;
            return;
        }
        ++echoes;
        // Plays the gateway's part directly. It can come before the reply to the same send, or
        // after an earlier reply already settled the message.
        outbox_worker::settle(*inner, created->message);
    });

    auto config =
        client_core::testing::test_config(std::make_shared<client_core::testing::MemoryStorage>());
    config.request_timeout = request_timeout;
    config.connect_timeout = 1s;
    // Tiny back-offs let a message go through several failures in well under a second, so
    // thousands of them fit into the deadline.
    config.outbox_backoff_min = 5ms;
    config.outbox_backoff_max = 40ms;
    auto client = Client::create(std::move(config));
    ASSERT_TRUE(client);
    inner = client_core::testing::inner(*client);
    auto events = client->subscribe();
    // Nothing reads gateway_rx; the binding keeps the receiving end alive until the test ends.
    auto [session, gateway_rx] =
        session::begin(*inner, server.url(), protocol::rest::Secret(world.issue_token(me)));
    protocol::model::User user;
    user.id = me;
    user.username = "ayse";
    // An echo settles a message only when its author is the signed-in user. No gateway task fills
    // that user in here, so the test writes it before the first send.
    inner->store.write(session->generation, [&](store::Store& s) { s.me = user; });
    asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                   outbox_worker::run(inner, session->generation, session->stop_signal),
                   asio::detached);

    // Gateway drops: down for a while, then a fresh connection makes every waiting entry due.
    std::atomic<bool> done{false};
    std::atomic<std::size_t> reconnects{0};
    // Each round is 100 to 299 ms up and 20 to 79 ms down. The generator is the thread's own, so
    // it needs no lock.
    std::thread gateway([&] {
        std::mt19937 local(7);
        while (!done.load()) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100 + local() % 200));
            gateway_up = false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20 + local() % 60));
            gateway_up = true;
            {
                // The entries are made due before the wake below; a worker woken first could find
                // nothing due and go back to waiting.
                inner->outbox.write([&](Outbox& o) { o.make_due(Clock::now()); });
            }
            inner->outbox.wake.notify();
            ++reconnects;
        }
    });

    // Counts instead of sets, so that a second acknowledgement or failure of one nonce shows up in
    // the final check.
    std::unordered_map<std::string, std::size_t> acks, fails;
    std::unordered_map<std::string, Message> acked_message;
    std::map<Snowflake, std::vector<std::string>> queued;  // per channel, in queue order
    std::unordered_map<std::string, std::string> content_of;
    std::size_t settled = 0;
    // Empties the event stream without blocking. The first outcome of a nonce raises settled and
    // later ones raise just its own counter: an ack followed by a failure leaves settled at 1 for
    // that nonce but gives a + f = 2 below.
    auto collect = [&] {
        while (auto event = events.try_recv()) {
            if (auto* ack = std::get_if<MessageAck>(&event->data)) {
                if (acks[ack->nonce]++ == 0 && !fails.contains(ack->nonce)) ++settled;
                acked_message[ack->nonce] = ack->message;
            } else if (auto* failed = std::get_if<MessageFailed>(&event->data)) {
                // The one fault that may end a message is the bodiless 403, which the client
                // reports as 40300. Another code here means a passing fault was not retried.
                EXPECT_EQ(failed->error.code(), 40300u);
                if (fails[failed->nonce]++ == 0 && !acks.contains(failed->nonce)) ++settled;
            }
        }
    };

    const auto started = Clock::now();
    std::mt19937 pick(11);
    for (std::size_t i = 0; i < total; ++i) {
        const Snowflake channel = channel_ids[pick() % channels];
        std::string content = "m" + std::to_string(i);
        auto pending = client->send_message_with(channel, content, {});
        ASSERT_TRUE(pending);
        queued[channel].push_back(pending->nonce);
        content_of[pending->nonce] = content;
        // After every 200th message (i = 199, 399 and so on) the events are drained and the
        // sending pauses.
        if (i % 200 == 199) {
            collect();
            std::this_thread::sleep_for(5ms);  // let sends interleave with queueing
        }
    }
    const auto deadline = Clock::now() + (kSanitized ? 170s : 120s);
    while (settled < total && Clock::now() < deadline) {
        collect();
        std::this_thread::sleep_for(10ms);
    }
    // The gateway thread uses this function's locals by reference, so it is joined before anything
    // else ends; its current round may take up to 378 ms more. Then the worker is stopped, and the
    // short sleep lets last events arrive for the final collect.
    done = true;
    gateway.join();
    session->stop_signal->set(true);
    std::this_thread::sleep_for(50ms);
    collect();
    const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - started);

    // Exactly one ending per message.
    std::size_t acked = 0, failed = 0;
    for (const auto& [channel, list] : queued) {
        for (const auto& nonce : list) {
            const auto a = acks.contains(nonce) ? acks[nonce] : 0;
            const auto f = fails.contains(nonce) ? fails[nonce] : 0;
            EXPECT_EQ(a + f, 1u) << nonce << " acked " << a << " failed " << f;
            // The comparison adds 1 or 0. A message with two endings counts on neither side and so
            // also breaks the sum checked at the end.
            acked += a == 1 && f == 0;
            failed += f == 1 && a == 0;
            if (f == 1) {
                EXPECT_TRUE(refused.contains(nonce)) << nonce;
            }
            if (a == 1) {
                EXPECT_EQ(acked_message[nonce].content, content_of[nonce]);
            }
        }
    }
    // Stored at most once per nonce, acknowledged ones exactly once, refused ones never, and in
    // queue order per channel.
    std::size_t stored_total = 0;
    world.read([&](const kestro::test::WorldState& s) {
        std::unordered_map<std::string, std::size_t> stored;
        for (const auto& [channel, list] : s.messages) {
            std::vector<std::string> order;
            for (const auto& m : list) {
                // A failed ASSERT leaves just this lambda, so the checks after world.read still
                // run.
                ASSERT_TRUE(m.nonce);
                ++stored[*m.nonce];
                order.push_back(*m.nonce);
            }
            stored_total += list.size();
            // The queue order cut down to what was stored, so a refused message leaves no gap:
            // with m1, m2, m3 queued and m2 refused, both lists must be m1, m3. Finding m3 before
            // m1 in the channel would fail the comparison.
            std::vector<std::string> expected;
            for (const auto& nonce : queued[channel])
                if (std::ranges::find(order, nonce) != order.end()) expected.push_back(nonce);
            EXPECT_EQ(order, expected) << "channel " << protocol::to_string(channel);
        }
        for (const auto& [nonce, n] : stored) EXPECT_EQ(n, 1u) << nonce;
        for (const auto& [nonce, n] : acks) EXPECT_EQ(stored.contains(nonce), true) << nonce;
        for (const auto& [nonce, n] : fails) EXPECT_FALSE(stored.contains(nonce)) << nonce;
    });
    {
        inner->outbox.write([&](Outbox& o) { EXPECT_TRUE(o.queue().empty()); });
    }

    std::printf(
        "outbox soak: %zu messages over %zu channels in %lld ms: %zu acknowledged, %zu failed, "
        "%zu stored, %zu POSTs, %zu echoes (%zu lost), %zu reconnects\n",
        total, channels, static_cast<long long>(took.count()), acked, failed, stored_total,
        server.requests("POST", "/v1/channels/*").size(), echoes.load(), lost_echoes.load(),
        reconnects.load());
    for (const auto& [answer, n] : answers)
        std::printf("  %-20s %zu\n", kAnswerNames[static_cast<int>(answer)], n);
    EXPECT_EQ(acked + failed, total);
}

}  // namespace
