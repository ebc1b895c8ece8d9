// The event forwarder, the page's event queue and its two routes on the bridge.
#include <gtest/gtest.h>

#include "core.hpp"
#include "event_bus.hpp"
#include "event_routes.hpp"
#include "events.hpp"
#include "inline_view.hpp"
#include "local_core.hpp"
#include "support.hpp"
#include "tray.hpp"
#include "viewer/fake_inline.hpp"
#include "viewers.hpp"
#include "watching.hpp"

namespace kestro_desktop {
namespace {

using testing::eventually;
using testing::Harness;
using testing::LocalCore;
using testing::RecordingTray;

TEST(Forwarder, EveryEventReachesThePageInOrderAndVoiceSetsTheTray) {
    Harness h;
    auto core = std::make_shared<LocalCore>();
    auto tray = std::make_shared<RecordingTray>();
    h.state.manage<Core>(core);
    h.state.manage<Tray>(tray);
    events::forward(h.app, *core);

    client_core::VoiceStatus deaf;
    deaf.self_mute = true;
    deaf.self_deaf = true;
    core->hub().emit({client_core::ConnectionStatus{}});
    core->hub().emit({deaf});
    core->hub().emit({client_core::Watching{protocol::Snowflake(9), true}});
    core->hub().emit({client_core::StreamLive{protocol::Snowflake(9), true}});

    ASSERT_TRUE(eventually([&] { return h.desktop.emitted_seen().size() == 4; }));
    const auto emitted = h.desktop.emitted_seen();
    for (const auto& [event, payload] : emitted) EXPECT_EQ(event, "client://event");
    // With the core's numbers, which the page weighs a snapshot against.
    EXPECT_EQ(emitted[0].second,
              R"({"type":"connection","data":{"state":"offline","pingMs":null},"seq":1})");
    EXPECT_EQ(
        emitted[1].second,
        R"({"type":"voice","data":{"state":"idle","guildId":null,"channelId":null,"selfMute":true,"selfDeaf":true},"seq":2})");
    EXPECT_EQ(emitted[2].second,
              R"({"type":"watching","data":{"userId":"9","watching":true},"seq":3})");
    EXPECT_EQ(emitted[3].second, R"({"type":"stream","data":{"userId":"9","live":true},"seq":4})");
    EXPECT_EQ(tray->seen(), (std::vector<tray::Checks>{{false, true}}));
}

TEST(Forwarder, StoppedWatchClosesThatViewerAndHidesTheViewOnlyForThatUser) {
    Harness h;
    auto core = std::make_shared<LocalCore>();
    auto viewers = std::make_shared<Viewers>();
    std::vector<std::string> closed;
    std::mutex m;
    for (std::uint64_t user : {7, 8})
        viewers->add(protocol::Snowflake(user), [&, user] {
            std::lock_guard lock(m);
            closed.push_back(std::to_string(user));
        });
    h.state.manage<Core>(core);
    h.state.manage(viewers);
    auto view = std::make_shared<Inline>(1280, 800);
    view->set_host(std::make_shared<viewer::testing::FakeInlineHost>());
    ASSERT_TRUE(
        view->show(protocol::Snowflake(7), std::make_shared<media_engine::video::FrameSlot>()));
    h.state.manage(view);
    events::forward(h.app, *core);
    core->hub().emit({client_core::Watching{protocol::Snowflake(7), true}});
    core->hub().emit({client_core::Watching{protocol::Snowflake(8), false}});
    ASSERT_TRUE(eventually([&] { return h.desktop.emitted_seen().size() == 2; }));
    {
        std::lock_guard lock(m);
        EXPECT_EQ(closed, std::vector<std::string>{"8"});
    }
    EXPECT_EQ(viewers->open_count(), 1u);
    EXPECT_EQ(view->current_user(), protocol::Snowflake(7));  // shows another user: stays

    core->hub().emit({client_core::Watching{protocol::Snowflake(7), false}});
    ASSERT_TRUE(eventually([&] { return h.desktop.emitted_seen().size() == 3; }));
    EXPECT_EQ(view->current_user(), std::nullopt);
    EXPECT_EQ(viewers->open_count(), 0u);
}

TEST(Forwarder, AResyncOfTheCoreTellsThePagesToReadAfreshAndSetsTheTrayFromTheCore) {
    Harness h;
    auto core = std::make_shared<LocalCore>();
    auto tray = std::make_shared<RecordingTray>();
    h.state.manage<Core>(core);
    h.state.manage<Tray>(tray);
    events::forward(h.app, *core);
    core->hub().emit({client_core::Resync{}});
    core->hub().emit({client_core::ConnectionStatus{}});
    ASSERT_TRUE(eventually([&] { return h.desktop.emitted_seen().size() == 1; }));
    EXPECT_EQ(h.desktop.actions_seen(), std::vector<std::string>{"resync"});
    EXPECT_EQ(h.desktop.emitted_seen()[0].second,
              R"({"type":"connection","data":{"state":"offline","pingMs":null},"seq":2})");
    // A voice status may have been among the lost events: the tray shows the core's.
    EXPECT_EQ(tray->seen(), (std::vector<tray::Checks>{{false, false}}));
}

// Watched streams as a list the test sets; nothing else is asked of it here.
class ListedWatching final : public Watching {
  public:
    explicit ListedWatching(std::vector<protocol::Snowflake> users) : users_(std::move(users)) {}
    boost::asio::awaitable<std::expected<void, client_core::ClientError>> watch(
        protocol::Snowflake) override {
        co_return std::expected<void, client_core::ClientError>{};
    }
    boost::asio::awaitable<void> stop_watching(protocol::Snowflake) override { co_return; }
    std::shared_ptr<media_engine::video::FrameSlot> stream_frames(protocol::Snowflake) override {
        return nullptr;
    }
    std::vector<protocol::Snowflake> watched_users() override { return users_; }

  private:
    std::vector<protocol::Snowflake> users_;
};

// The end of a watch was among the lost events: after the resync only the streams the core
// still watches keep their viewer window or the inline view.
TEST(Forwarder, AResyncClosesTheViewersOfStreamsThatEndedDuringTheGap) {
    for (bool inline_still_watched : {false, true}) {
        SCOPED_TRACE(inline_still_watched ? "the inline stream is still watched" : "it ended");
        Harness h;
        auto core = std::make_shared<LocalCore>();
        auto viewers = std::make_shared<Viewers>();
        std::atomic<int> closed_8{0}, closed_9{0};
        viewers->add(protocol::Snowflake(8), [&] { closed_8.fetch_add(1); });
        viewers->add(protocol::Snowflake(9), [&] { closed_9.fetch_add(1); });
        auto view = std::make_shared<Inline>(1280, 800);
        view->set_host(std::make_shared<viewer::testing::FakeInlineHost>());
        ASSERT_TRUE(
            view->show(protocol::Snowflake(7), std::make_shared<media_engine::video::FrameSlot>()));
        std::vector<protocol::Snowflake> watched{protocol::Snowflake(9)};
        if (inline_still_watched) watched.push_back(protocol::Snowflake(7));
        h.state.manage<Core>(core);
        h.state.manage(viewers);
        h.state.manage(view);
        h.state.manage<Watching>(std::make_shared<ListedWatching>(watched));
        events::forward(h.app, *core);
        core->hub().emit({client_core::Resync{}});
        ASSERT_TRUE(eventually([&] { return !h.desktop.actions_seen().empty(); }));
        EXPECT_EQ(closed_8.load(), 1);
        EXPECT_EQ(closed_9.load(), 0);
        EXPECT_EQ(viewers->open_count(), 1u);
        EXPECT_EQ(view->current_user(),
                  inline_still_watched ? std::optional(protocol::Snowflake(7)) : std::nullopt);
        EXPECT_EQ(h.desktop.actions_seen(), std::vector<std::string>{"resync"});
    }
}

TEST(EventBus, NothingIsLostBetweenPollsAndOrderHolds) {
    EventBus bus;
    EXPECT_FALSE(bus.publish("client://event", "0"));  // before any page subscribed: dropped
    const auto sub = bus.subscribe();
    EXPECT_EQ(sub.cursor, 0u);
    EXPECT_TRUE(bus.publish("client://event", "1"));
    bus.publish("update://status", "\"u\"");
    std::vector<std::string> batches;
    auto collect = [&](std::string prefix) {
        return [&batches, prefix](std::string b) { batches.push_back(prefix + b); };
    };
    bus.poll(sub.id, sub.cursor, collect(""));
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(
        batches[0],
        R"([{"seq":1,"event":"client://event","payload":1},{"seq":2,"event":"update://status","payload":"u"}])");

    // A poll that does not acknowledge the batch gets it again; one that does is held.
    bus.poll(sub.id, sub.cursor, collect(""));
    ASSERT_EQ(batches.size(), 2u);
    EXPECT_EQ(batches[1], batches[0]);
    bus.poll(sub.id, 2, collect(""));
    EXPECT_EQ(batches.size(), 2u);
    bus.publish("client://event", "{\"a\":\"</script>\"}");
    ASSERT_EQ(batches.size(), 3u);
    EXPECT_EQ(batches[2], R"([{"seq":3,"event":"client://event","payload":{"a":"</script>"}}])");

    // A newer poll of the same subscription answers the held one with nothing.
    bus.poll(sub.id, 3, collect("first:"));
    bus.poll(sub.id, 3, collect("second:"));
    EXPECT_EQ(batches.back(), "first:[]");
    EXPECT_EQ(bus.queued(), 0u);
    bus.poll(999, 0, collect("unknown:"));
    EXPECT_EQ(batches.back(), "unknown:[]");
}

TEST(EventBus, TwoSubscriptionsKeepTheirOwnPlace) {
    EventBus bus;
    const auto a = bus.subscribe();
    bus.publish("e", "1");
    const auto b = bus.subscribe();  // sees only what comes after it
    bus.publish("e", "2");
    std::vector<std::string> got_a, got_b;
    bus.poll(b.id, b.cursor, [&](std::string s) { got_b.push_back(s); });
    EXPECT_EQ(got_b, std::vector<std::string>{R"([{"seq":2,"event":"e","payload":2}])"});
    bus.poll(b.id, 2, [&](std::string s) { got_b.push_back(s); });  // held
    // b's acknowledgement does not drop what a has not seen.
    bus.poll(a.id, a.cursor, [&](std::string s) { got_a.push_back(s); });
    EXPECT_EQ(got_a,
              std::vector<std::string>{
                  R"([{"seq":1,"event":"e","payload":1},{"seq":2,"event":"e","payload":2}])"});
    bus.poll(a.id, 2, [&](std::string s) { got_a.push_back(s); });  // held as well
    EXPECT_EQ(bus.queued(), 0u);
    bus.publish("e", "3");  // releases both held polls, neither steals the other's
    EXPECT_EQ(got_a.back(), R"([{"seq":3,"event":"e","payload":3}])");
    EXPECT_EQ(got_b.back(), R"([{"seq":3,"event":"e","payload":3}])");
}

TEST(EventBus, OldestSubscriptionGoesWhenPagesReload) {
    EventBus bus;
    const auto first = bus.subscribe();
    std::vector<std::string> got;
    bus.poll(first.id, first.cursor, [&](std::string s) { got.push_back(s); });  // held
    for (std::size_t i = 0; i < EventBus::kMaxSubscriptions; ++i) bus.subscribe();
    EXPECT_EQ(got, std::vector<std::string>{"[]"});  // its held poll is answered
    bus.publish("e", "1");
    bus.poll(first.id, 0, [&](std::string s) { got.push_back(s); });
    EXPECT_EQ(got.back(), "[]");  // no longer subscribed
}

// Polls and keeps each answer.
struct Polls {
    explicit Polls(EventBus& polled) : bus(polled) {}
    EventBus& bus;
    std::vector<std::string> got;
    void operator()(std::uint64_t id, std::uint64_t after) {
        bus.poll(id, after, [this](std::string batch) { got.push_back(std::move(batch)); });
    }
};

TEST(EventBus, APageTooFarBehindLosesItsBacklogToOneResync) {
    // Each of these events counts 42 bytes: its name, a one-digit payload and the keys.
    struct Case {
        const char* what;
        EventBusLimits limits;
    };
    EventBusLimits by_count;
    by_count.backlog_count = 2;
    EventBusLimits by_bytes;
    by_bytes.backlog_bytes = 100;
    for (const auto& c : {Case{"by count", by_count}, Case{"by size", by_bytes}}) {
        SCOPED_TRACE(c.what);
        EventBus bus(c.limits);
        const auto sub = bus.subscribe();
        for (int n = 1; n <= 5; ++n) {
            bus.publish("e", std::to_string(n));
            EXPECT_LE(bus.queued(), 2u);
        }
        // 3 was one too many: the backlog up to it went, 4 and 5 came after.
        const std::string behind =
            R"([{"seq":3,"event":"events://resync","payload":null},)"
            R"({"seq":4,"event":"e","payload":4},{"seq":5,"event":"e","payload":5}])";
        Polls poll{bus};
        poll(sub.id, 0);
        poll(sub.id, 0);  // its answer lost on the way: the page is told again
        EXPECT_EQ(poll.got, (std::vector<std::string>{behind, behind}));
        poll(sub.id, 5);  // seen: held until the next
        bus.publish("e", "6");
        EXPECT_EQ(poll.got.back(), R"([{"seq":6,"event":"e","payload":6}])");
    }
}

TEST(EventBus, AnEventOverTheByteBoundStillReachesAPageThatKeepsUp) {
    EventBusLimits limits;
    limits.backlog_bytes = 100;
    limits.batch_bytes = 10;
    EventBus bus(limits);
    const auto sub = bus.subscribe();
    const std::string big = "\"" + std::string(200, 'x') + "\"";
    bus.publish("e", big);
    Polls poll{bus};
    poll(sub.id, 0);
    EXPECT_EQ(poll.got, std::vector<std::string>{R"([{"seq":1,"event":"e","payload":)" + big + "}]"});
}

TEST(EventBus, ABatchHoldsALimitedShareAndTheRestComesWithTheNextPoll) {
    EventBusLimits by_count;
    by_count.batch_count = 2;
    EventBusLimits by_bytes;
    by_bytes.batch_bytes = 60;  // one delivery is 33 bytes: the second goes over
    for (const auto& limits : {by_count, by_bytes}) {
        EventBus bus(limits);
        const auto sub = bus.subscribe();
        for (int n = 1; n <= 5; ++n) bus.publish("e", std::to_string(n));
        Polls poll{bus};
        poll(sub.id, 0);
        poll(sub.id, 2);
        poll(sub.id, 4);
        EXPECT_EQ(poll.got, (std::vector<std::string>{
                                R"([{"seq":1,"event":"e","payload":1},{"seq":2,"event":"e","payload":2}])",
                                R"([{"seq":3,"event":"e","payload":3},{"seq":4,"event":"e","payload":4}])",
                                R"([{"seq":5,"event":"e","payload":5}])"}));
    }
}

// A reloaded page's old subscription stops polling: once it has been quiet for the idle time,
// it keeps nothing back for the page that lives on, whose poll may wait longer than that.
TEST(EventBus, ASubscriptionThatStoppedPollingPinsNothing) {
    EventBus::Clock::time_point now{};
    EventBusLimits limits;
    limits.idle = std::chrono::seconds(30);
    EventBus bus(limits, [&] { return now; });
    const auto old = bus.subscribe();
    const auto live = bus.subscribe();
    Polls poll{bus};
    poll(live.id, live.cursor);
    bus.publish("e", "1");
    poll(live.id, 1);
    EXPECT_EQ(bus.queued(), 1u);  // the old one has not seen it yet

    now += std::chrono::seconds(31);  // the live page's poll was held all along
    bus.publish("e", "2");
    bus.publish("e", "3");  // while the live page is busy with 2
    EXPECT_EQ(bus.queued(), 2u);  // both for the live page, which has not seen 2 yet
    poll(live.id, 2);
    EXPECT_EQ(poll.got, (std::vector<std::string>{R"([{"seq":1,"event":"e","payload":1}])",
                                                  R"([{"seq":2,"event":"e","payload":2}])",
                                                  R"([{"seq":3,"event":"e","payload":3}])"}));
    poll(live.id, 3);
    EXPECT_EQ(bus.queued(), 0u);
    // Were it only slow, it learns what it missed when it comes back.
    Polls late{bus};
    late(old.id, 0);
    EXPECT_EQ(late.got, std::vector<std::string>{
                            R"([{"seq":3,"event":"events://resync","payload":null}])"});
}

// Events lost before the bus: every page is told, also one that has read all the bus held.
TEST(EventBus, ResyncAllTellsEveryPageAtOnce) {
    EventBus bus;
    const auto waiting = bus.subscribe();
    const auto behind = bus.subscribe();
    const auto busy = bus.subscribe();
    bus.publish("e", "1");
    Polls poll{bus};
    poll(waiting.id, 1);  // held
    poll(busy.id, 0);     // it has 1 and is busy with it when the events are lost
    bus.resync_all();
    poll(behind.id, 0);
    poll(busy.id, 1);
    const std::string resync = R"([{"seq":2,"event":"events://resync","payload":null}])";
    EXPECT_EQ(poll.got, (std::vector<std::string>{R"([{"seq":1,"event":"e","payload":1}])",
                                                  resync, resync, resync}));
    EXPECT_EQ(bus.queued(), 1u);  // the backlog went; only the resync waits to be seen
}

struct EventRoutes : ::testing::Test {
    EventBus bus;
    std::vector<commands::Reply> replies;
    commands::Resolver answer = [this](commands::Reply r) { replies.push_back(std::move(r)); };
};

TEST_F(EventRoutes, SubscribeAnswersTheIdAndCursorAndThePollTheBatch) {
    EXPECT_EQ(bridge::subscribe_events(bus), commands::Reply::ok(R"({"id":1,"cursor":0})"));
    ASSERT_TRUE(bus.publish("e", R"({"n":1})"));
    EXPECT_EQ(bridge::subscribe_events(bus), commands::Reply::ok(R"({"id":2,"cursor":1})"));
    bridge::poll_events(bus, R"({"id":1,"after":0})", answer);
    EXPECT_EQ(replies, std::vector<commands::Reply>{
                           commands::Reply::ok(R"([{"seq":1,"event":"e","payload":{"n":1}}])")});
}

// A poll the page cannot have meant is refused: read as 0, it would acknowledge nothing and
// hand every kept event out again.
TEST_F(EventRoutes, AMalformedPollIsRefusedAndAcknowledgesNothing) {
    ASSERT_EQ(bus.subscribe().id, 1u);  // the id the bodies below name
    ASSERT_TRUE(bus.publish("e", "1"));
    ASSERT_TRUE(bus.publish("e", "2"));
    bridge::poll_events(bus, R"({"id":1,"after":1})", answer);  // the page has seen the first
    replies.clear();
    struct Case {
        const char* body;
        const char* text;
    };
    const Case cases[] = {
        {"", "invalid event poll: EOF while parsing a value at line 1 column 0"},
        {"{\"id\":1}", "invalid event poll: missing field `after` at line 1 column 8"},
        {R"({"after":1})", "invalid event poll: missing field `id` at line 1 column 11"},
        {R"({"id":1,"after":"2"})",
         "invalid event poll: invalid type: string \"2\", expected u64 at line 1 column 19"},
        {R"({"id":1,"after":-1})",
         "invalid event poll: invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"id":1,"after":1.5})",
         "invalid event poll: invalid type: floating point `1.5`, expected u64 at line 1 column "
         "19"},
        {R"({"id":1,"after":null})",
         "invalid event poll: invalid type: null, expected u64 at line 1 column 20"},
        {R"({"id":1,"after":1)",
         "invalid event poll: EOF while parsing an object at line 1 column 17"},
    };
    for (const auto& c : cases) {
        replies.clear();
        bridge::poll_events(bus, c.body, answer);
        ASSERT_EQ(replies.size(), 1u) << c.body;
        EXPECT_EQ(replies[0], commands::Reply::text(c.text)) << c.body;
    }
    // The first stays acknowledged and the second is still due.
    replies.clear();
    bridge::poll_events(bus, R"({"id":1,"after":1})", answer);
    EXPECT_EQ(replies, std::vector<commands::Reply>{
                           commands::Reply::ok(R"([{"seq":2,"event":"e","payload":2}])")});
}

}  // namespace
}  // namespace kestro_desktop
