/*
 * Tests how a Store keeps a bounded window of each guild channel's newest messages, and when that
 * window may answer a page request instead of the server. Small builders make messages and a store
 * with known channels, and the ids helpers reduce windows and pages to plain numbers for
 * comparison. The table and step tests pin down one rule at a time: inserting, trimming, merging
 * pages, answering from memory and choosing where a catch-up starts. At the end, random traffic
 * runs against both the store and a simple model server, and each window is compared with the
 * model after every step.
 */
#include "client_core/store.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <vector>

#include <fmt/format.h>

namespace {

using client_core::store::ChannelCache;
using client_core::store::Position;
using client_core::store::search;
using client_core::store::Store;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;
using protocol::model::Message;
using protocol::rest::GuildSnapshot;

// An empty content becomes "m" plus the id, so message 12 reads "m12". A test that passes its own
// text can therefore tell which of two copies with the same id survived.
Message window_message(std::uint64_t mid, std::uint64_t cid, std::string content = "") {
    Message m;
    m.id = Snowflake(mid);
    m.channel_id = Snowflake(cid);
    m.content = content.empty() ? fmt::format("m{}", mid) : std::move(content);
    return m;
}

// Both ends are included, so 81 to 100 gives 20 messages, in ascending order. A start above the
// end gives an empty list.
std::vector<Message> window_messages(std::uint64_t cid, std::uint64_t from, std::uint64_t to) {
    std::vector<Message> out;
    for (auto i = from; i <= to; ++i) out.push_back(window_message(i, cid));
    return out;
}

// A store with one guild holding channels 1, 2 and 3, and a DM channel 9 beside it.
Store store_with_channels(std::size_t window_size) {
    Store store(window_size);
    GuildSnapshot s;
    s.guild.id = Snowflake(50);
    for (std::uint64_t c : {1, 2, 3}) {
        protocol::model::Channel ch;
        ch.id = Snowflake(c);
        ch.guild_id = Snowflake(50);
        s.channels.push_back(ch);
    }
    // The guild's channels become known to the store here; the DM channel below goes only into the
    // separate dms list, which is why it can never get a window.
    store.upsert_guild(std::move(s));
    protocol::model::DmChannel dm;
    dm.id = Snowflake(9);
    store.dms.push_back(dm);
    return store;
}

// A null cache gives an empty list, just as an empty window does. Tests that must tell the two
// apart compare window() with nullptr instead.
std::vector<std::uint64_t> ids(const ChannelCache* cache) {
    std::vector<std::uint64_t> out;
    if (cache)
        for (const auto& m : cache->messages) out.push_back(m.id.value());
    return out;
}

// Unlike the overload for windows, this keeps "no answer" (nullopt) apart from "an answer with no
// messages" (an empty list), because the cached page cases depend on that difference.
std::optional<std::vector<std::uint64_t>> ids(const std::optional<std::vector<Message>>& page) {
    if (!page) return std::nullopt;
    std::vector<std::uint64_t> out;
    for (const auto& m : *page) out.push_back(m.id.value());
    return out;
}

std::vector<std::uint64_t> range(std::uint64_t from, std::uint64_t to) {
    std::vector<std::uint64_t> out;
    for (auto i = from; i <= to; ++i) out.push_back(i);
    return out;
}

// The result is an index and whether the id was found there. When it was not, the index is where
// the id would have to go to keep the run ascending.
TEST(MessageWindows, PositionSearchFindsTheIdOrItsInsertionPoint) {
    std::deque<Message> run;
    for (std::uint64_t i : {10, 20, 30, 40}) run.push_back(window_message(i, 1));
    struct Case {
        std::uint64_t sought;
        Position expected;
    };
    // 15 falls between 10 and 20, so it gives index 1 and false. 41 and the largest 64-bit value
    // both lie past the end and give 4, the size of the run.
    const Case cases[] = {{5, {0, false}},  {10, {0, true}}, {15, {1, false}}, {20, {1, true}},
                          {35, {3, false}}, {40, {3, true}}, {41, {4, false}}, {~0ull, {4, false}}};
    for (const auto& c : cases) EXPECT_EQ(search(run, Snowflake(c.sought)), c.expected) << c.sought;
    EXPECT_EQ(search({}, Snowflake(7)), (Position{0, false}));
    std::deque<Message> one{window_message(10, 1)};
    EXPECT_EQ(search(one, Snowflake(3)), (Position{0, false}));
    EXPECT_EQ(search(one, Snowflake(11)), (Position{1, false}));
}

TEST(MessageWindows, LiveMessagesNeedAWindowAndAreStoredOnce) {
    Store store = store_with_channels(200);
    // Without an open window a live message is refused, and the attempt must not create a window
    // as a side effect.
    EXPECT_FALSE(store.insert_live_message(window_message(5, 1)));
    EXPECT_EQ(store.window(Snowflake(1)), nullptr);

    store.open_window(Snowflake(1));
    EXPECT_TRUE(store.insert_live_message(window_message(5, 1, "from the gateway")));
    // False means that the id was already cached, not that nothing changed: the later copy still
    // replaces the content, as the check on back() shows.
    EXPECT_FALSE(store.insert_live_message(window_message(5, 1, "from the outbox")));
    // Arrives after 5 but has a smaller id, so it must be placed before it: order follows the id,
    // not the arrival.
    EXPECT_TRUE(store.insert_live_message(window_message(3, 1)));
    ASSERT_EQ(ids(store.window(Snowflake(1))), (std::vector<std::uint64_t>{3, 5}));
    EXPECT_EQ(store.window(Snowflake(1))->messages.back().content, "from the outbox");

    // Opening again keeps what is there.
    store.open_window(Snowflake(1));
    EXPECT_EQ(ids(store.window(Snowflake(1))).size(), 2u);
}

TEST(MessageWindows, AFullWindowDropsItsOldestAndIsNoLongerComplete) {
    Store store = store_with_channels(200);
    const auto page = window_messages(1, 1, 200);
    // The limit of 201 is one more than the 200 messages returned, so the page is short and proves
    // that the channel has nothing older.
    store.merge_page(Snowflake(1), std::nullopt, 201, page);
    ASSERT_TRUE(store.window(Snowflake(1))->complete);

    // Message 201 pushes out message 1. The channel still has that message, so the window can no
    // longer claim to hold everything.
    EXPECT_TRUE(store.insert_live_message(window_message(201, 1)));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(2, 201));
    EXPECT_FALSE(store.window(Snowflake(1))->complete);

    // Older than everything kept: it counts as new but is trimmed at once.
    EXPECT_TRUE(store.insert_live_message(window_message(1, 1)));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(2, 201));
}

// A size of zero behaves like a size of one: the second message replaces the first instead of
// leaving the window empty.
TEST(MessageWindows, WindowSizeZeroKeepsOneMessage) {
    Store store = store_with_channels(0);
    store.open_window(Snowflake(2));
    store.insert_live_message(window_message(1, 2));
    store.insert_live_message(window_message(2, 2));
    EXPECT_EQ(ids(store.window(Snowflake(2))), (std::vector<std::uint64_t>{2}));
}

TEST(MessageWindows, CachedPagesAnswerOnlyWhatTheWindowKnows) {
    struct Case {
        const char* name;
        std::vector<std::uint64_t> cached;  // ids 1..n are all the channel has when complete
        bool complete;
        std::optional<std::uint64_t> before;
        std::size_t limit;
        // nullopt means that the window cannot tell and the server must be asked; an empty list is
        // a definite answer that there are no messages.
        std::optional<std::vector<std::uint64_t>> expected;
    };
    // With 11 to 40 cached, ten messages before 31 are 21 to 30, all present. Ten before 15 would
    // need ids below 11, so an incomplete window gives no answer. A complete window may answer
    // short: before 5 it gives 1 to 4. The before id need not be cached, so 1000 simply means the
    // newest five, 36 to 40.
    const std::vector<Case> cases = {
        {"newest page the window holds", range(11, 40), false, {}, 20, range(21, 40)},
        {"newest page longer than an incomplete window", range(11, 40), false, {}, 50, {}},
        {"newest page longer than a complete window", range(1, 30), true, {}, 50, range(1, 30)},
        {"limit 0 on a window", range(11, 40), false, {}, 0, std::vector<std::uint64_t>{}},
        {"limit 0 on an empty window", {}, false, {}, 0, std::vector<std::uint64_t>{}},
        {"empty incomplete window", {}, false, {}, 5, {}},
        {"empty complete window", {}, true, {}, 5, std::vector<std::uint64_t>{}},
        {"older page inside the window", range(11, 40), false, 31, 10, range(21, 30)},
        {"older page between cached ids", range(11, 40), false, 1000, 5, range(36, 40)},
        {"older page reaching past an incomplete window", range(11, 40), false, 15, 10, {}},
        {"older page reaching past a complete window", range(1, 40), true, 5, 10, range(1, 4)},
        {"before the oldest of an incomplete window", range(11, 40), false, 11, 10, {}},
        {"before the oldest of a complete window", range(1, 40), true, 1, 10,
         std::vector<std::uint64_t>{}},
        {"before below a complete window", range(5, 40), true, 3, 10, std::vector<std::uint64_t>{}},
        {"before on an empty incomplete window", {}, false, 10, 10, {}},
        {"before on an empty complete window", {}, true, 10, 10, std::vector<std::uint64_t>{}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Store store = store_with_channels(200);
        std::vector<Message> page;
        for (auto i : c.cached) page.push_back(window_message(i, 1));
        // A newest page with a larger limit than its length marks the window complete.
        store.merge_page(Snowflake(1), std::nullopt, c.complete ? page.size() + 1 : page.size(),
                         page);
        // Makes sure the merge produced the state the case asks for; otherwise the expectation
        // below would test a different situation.
        ASSERT_EQ(store.window(Snowflake(1))->complete, c.complete);
        const auto before = c.before ? std::optional(Snowflake(*c.before)) : std::nullopt;
        EXPECT_EQ(ids(store.cached_page(Snowflake(1), before, c.limit)), c.expected);
    }
    Store store = store_with_channels(200);
    // Limit 0 gets an empty answer from any open window, even an empty one, but a channel without
    // a window gives no answer at all.
    EXPECT_EQ(store.cached_page(Snowflake(1), std::nullopt, 0), std::nullopt) << "no window";
}

TEST(MessageWindows, OlderPagesJoinOnlyAWindowTheyBorderAndFit) {
    Store store = store_with_channels(50);
    // Twenty messages for a limit of twenty is a full page, so older ones may exist and the window
    // stays incomplete.
    store.merge_page(Snowflake(1), std::nullopt, 20, window_messages(1, 81, 100));
    ASSERT_FALSE(store.window(Snowflake(1))->complete);

    // Fetched below the window's oldest message: a gap would open, so it is left out.
    store.merge_page(Snowflake(1), Snowflake(60), 20, window_messages(1, 40, 59));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(81, 100));

    // Would push the window past its size: left out whole.
    store.merge_page(Snowflake(1), Snowflake(81), 31, window_messages(1, 50, 80));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(81, 100));

    // The 20 cached messages and these 30 make exactly 50, which still fits, while the 31 above
    // made 51. The page is as long as its limit, so it does not prove that the channel's start was
    // reached.
    store.merge_page(Snowflake(1), Snowflake(81), 30, window_messages(1, 51, 80));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(51, 100));
    EXPECT_FALSE(store.window(Snowflake(1))->complete);

    // A short older page reaches the channel's start; it fits because deleted ids left room.
    store.apply(Event::of<Kind::MessageDelete>({Snowflake(100), Snowflake(1)}));
    // The delete left 49 messages, so one more fits. One message for a limit of 30 is a short
    // page, which marks the window complete.
    store.merge_page(Snowflake(1), Snowflake(51), 30, window_messages(1, 50, 50));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(50, 99));
    EXPECT_TRUE(store.window(Snowflake(1))->complete);

    // An older page never opens a window.
    store.merge_page(Snowflake(2), Snowflake(10), 5, window_messages(2, 1, 3));
    EXPECT_EQ(store.window(Snowflake(2)), nullptr);
    // An open but empty window has no oldest message for the older page to border, so the page is
    // left out here as well.
    store.open_window(Snowflake(2));
    store.merge_page(Snowflake(2), Snowflake(10), 5, window_messages(2, 1, 3));
    EXPECT_EQ(ids(store.window(Snowflake(2))), std::vector<std::uint64_t>{}) << "empty window";
}

TEST(MessageWindows, NewestPagesMergeWithLiveMessagesAndTrim) {
    Store store = store_with_channels(15);
    store.open_window(Snowflake(1));
    EXPECT_TRUE(store.insert_live_message(window_message(12, 1, "live")));
    // Ten page messages and the live 12 make 11, under the size of 15, so nothing is trimmed. The
    // page is shorter than its limit, and that makes the window complete even though 12 was not in
    // it.
    store.merge_page(Snowflake(1), std::nullopt, 50, window_messages(1, 1, 10));
    EXPECT_EQ(ids(store.window(Snowflake(1))),
              (std::vector<std::uint64_t>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 12}));
    EXPECT_TRUE(store.window(Snowflake(1))->complete);

    // The same message from the page and from the gateway ends up once, the page's copy last.
    store.merge_page(Snowflake(1), std::nullopt, 50, window_messages(1, 11, 12));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(1, 12));
    EXPECT_EQ(store.window(Snowflake(1))->messages.back().content, "m12");
    EXPECT_TRUE(store.window(Snowflake(1))->complete);

    // Twelve cached messages and five new ones make 17, two over the size, so 1 and 2 are dropped.
    // Losing them also clears the complete mark that the earlier pages had set.
    store.merge_page(Snowflake(1), std::nullopt, 5, window_messages(1, 13, 17));
    EXPECT_EQ(ids(store.window(Snowflake(1))), range(3, 17));
    EXPECT_FALSE(store.window(Snowflake(1))->complete);

    // A newest page opens its window; one longer than the window keeps its newest part.
    store.merge_page(Snowflake(2), std::nullopt, 20, window_messages(2, 1, 20));
    // Only 15 of the 20 fit, so 6 to 20 remain.
    EXPECT_EQ(ids(store.window(Snowflake(2))), range(6, 20));
    EXPECT_FALSE(store.window(Snowflake(2))->complete);
}

TEST(MessageWindows, ChannelsOutsideTheIndexNeverGetWindows) {
    Store store = store_with_channels(20);
    for (std::uint64_t c : {9, 77}) {  // a DM channel, an unknown channel
        // Each way in is tried in turn, opening, merging a newest page and inserting a live
        // message, and none may create a window for such a channel.
        store.open_window(Snowflake(c));
        store.merge_page(Snowflake(c), std::nullopt, 50, window_messages(c, 1, 3));
        EXPECT_FALSE(store.insert_live_message(window_message(4, c)));
        EXPECT_EQ(store.window(Snowflake(c)), nullptr) << c;
    }
    EXPECT_TRUE(store.windows().empty());
}

TEST(MessageWindows, CatchUpSeesEveryWindowAndInvalidateForgetsOne) {
    Store store = store_with_channels(20);
    store.open_window(Snowflake(1));
    store.merge_page(Snowflake(2), std::nullopt, 2, window_messages(2, 5, 6));
    auto channels = store.cached_channels();
    // Sorted so that the comparison does not depend on the order in which cached_channels lists
    // the windows.
    std::sort(channels.begin(), channels.end());
    // An open window with nothing received is still listed, with no id to start from, so a
    // catch-up does not miss the channel.
    EXPECT_EQ(channels, (std::vector<std::pair<Snowflake, std::optional<Snowflake>>>{
                            {Snowflake(1), std::nullopt}, {Snowflake(2), Snowflake(6)}}));

    store.invalidate_channel(Snowflake(2));
    // Channel 3 has no window, so this must change nothing; the count at the end shows that
    // channel 1 is still there.
    store.invalidate_channel(Snowflake(3));
    EXPECT_EQ(store.window(Snowflake(2)), nullptr);
    EXPECT_EQ(store.cached_page(Snowflake(2), std::nullopt, 1), std::nullopt);
    EXPECT_EQ(store.cached_channels().size(), 1u);
}

// Where a catch-up starts: the newest id received from the gateway or a fetch, never one of the
// outbox's own messages, which may sit above messages the gateway never delivered.
TEST(MessageWindows, CatchUpStartsAfterTheNewestReceivedMessage) {
    struct Case {
        const char* name;
        std::function<void(Store&)> steps;  // on a store whose channel 1 has an empty window
        std::optional<std::uint64_t> start;
    };
    const std::vector<Case> cases = {
        {"live messages, then an own message above a gap",
         [](Store& s) {
             // Message 9 is cached above 5, but ids 6 to 8 may have been missed. Starting after 9
             // would skip them for good, so the start stays at 5.
             for (auto& m : window_messages(1, 1, 5)) s.insert_live_message(m);
             s.insert_sent_message(window_message(9, 1));
         },
         5},
        {"an own message that the gateway echoes later",
         [](Store& s) {
             // The echo of 9 is already cached, yet it must still move the start to 9, because the
             // gateway has now delivered it.
             s.insert_live_message(window_message(3, 1));
             s.insert_sent_message(window_message(9, 1));
             s.insert_live_message(window_message(9, 1));
         },
         9},
        {"only own messages", [](Store& s) { s.insert_sent_message(window_message(9, 1)); }, {}},
        {"a fetched newest page, then an older one",
         [](Store& s) {
             // The newest page sets the start to 22. The older page must not lower it to 19, and
             // the own message 30 must not raise it.
             s.merge_page(Snowflake(1), std::nullopt, 3, window_messages(1, 20, 22));
             s.merge_page(Snowflake(1), Snowflake(20), 3, window_messages(1, 17, 19));
             s.insert_sent_message(window_message(30, 1));
         },
         22},
        {"the newest received message deleted",
         [](Store& s) {
             // The start is remembered apart from the cached messages: 4 is the newest one left,
             // but the catch-up still begins after 5.
             for (auto& m : window_messages(1, 1, 5)) s.insert_live_message(m);
             s.apply(Event::of<Kind::MessageDelete>({Snowflake(5), Snowflake(1)}));
         },
         5},
        {"a window opened again after being forgotten",
         [](Store& s) {
             // Forgetting the window also forgets the 7 it had received, so the reopened window
             // has no start, and the own message does not supply one.
             s.insert_live_message(window_message(7, 1));
             s.invalidate_channel(Snowflake(1));
             s.open_window(Snowflake(1));
             s.insert_sent_message(window_message(9, 1));
         },
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Store store = store_with_channels(20);
        store.open_window(Snowflake(1));
        c.steps(store);
        const auto channels = store.cached_channels();
        ASSERT_EQ(channels.size(), 1u);
        EXPECT_EQ(channels[0].second, c.start ? std::optional(Snowflake(*c.start)) : std::nullopt);
    }
}

// What the server holds for one channel, and the page it answers.
struct ServerChannel {
    std::vector<Message> messages;  // ascending

    // Returns up to limit messages just below before, or the newest ones without it, in ascending
    // order. With ids 10, 20, 30 and 40, before 30 and limit 1, the search stops at 30, two
    // messages lie below it, and the page is 20 alone. The before id itself is excluded and need
    // not exist.
    std::vector<Message> page(std::optional<Snowflake> before, std::size_t limit) const {
        auto end = before ? std::lower_bound(messages.begin(), messages.end(), *before,
                                             [](const Message& m, Snowflake b) { return m.id < b; })
                          : messages.end();
        const auto n = static_cast<std::size_t>(end - messages.begin());
        // Taking the smaller of the two counts keeps the start from moving in front of the first
        // message when the limit is larger than what is there.
        return {end - static_cast<std::ptrdiff_t>(std::min(n, limit)), end};
    }
};

// Random traffic against one store and a model server: live messages (with echoes of cached
// ones), newest and older page requests answered from the window or fetched and merged, deletes
// and invalidations. After every step each window is ascending, unique, within its size and a
// run of the channel's newest messages; a complete window is the whole channel; every answer from
// memory is the server's answer.
void run_traffic(std::size_t window_size, std::size_t max_limit, std::uint64_t seed, int steps) {
    std::mt19937_64 random(seed);
    // Gives a number from 0 to n - 1. n must not be zero, since n - 1 would wrap around to the
    // largest value; callers that pick from a list check that it is not empty first.
    const auto pick = [&](std::uint64_t n) {
        return std::uniform_int_distribution<std::uint64_t>(0, n - 1)(random);
    };
    Store store = store_with_channels(window_size);
    std::map<std::uint64_t, ServerChannel> server = {{1, {}}, {2, {}}, {3, {}}};
    // Shared by the three channels and only ever raised, so adding at the back keeps each
    // channel's list ascending.
    std::uint64_t next_id = 1000;
    int answered_from_memory = 0;

    const auto create = [&](std::uint64_t c) {
        // Ids advance by 1 to 3, which leaves gaps, so code that assumes consecutive ids would be
        // caught.
        next_id += 1 + pick(3);
        Message m = window_message(next_id, c);
        server[c].messages.push_back(m);
        store.insert_live_message(std::move(m));
    };
    // Acts as a client asking for one page: it uses the window's answer if there is one, which
    // must match the model, and otherwise plays out a fetch and merges the result.
    const auto request = [&](std::uint64_t c, std::optional<Snowflake> before, std::size_t limit) {
        const auto expected = server[c].page(before, limit);
        if (auto cached = store.cached_page(Snowflake(c), before, limit)) {
            ASSERT_EQ(ids(cached), ids(std::optional(expected)));
            ++answered_from_memory;
            return;
        }
        // The window has to be open before the live messages below arrive, or they would be
        // refused and missing after a merge of a page answered earlier. Requests for older pages
        // do not open one.
        if (!before) store.open_window(Snowflake(c));
        // Live messages may arrive while the page is on its way, before or after the server
        // answered.
        const bool answered_first = pick(2) == 0;
        auto page = expected;
        for (auto n = pick(3); n > 0; --n) create(c);
        // A late answer to a newest page request includes the messages just created, so they reach
        // the store twice. An older page is the same either way, because new ids are never below
        // before.
        if (!answered_first) page = server[c].page(before, limit);
        // Measured after the live messages arrived and before the merge, so that the check below
        // can tell whether a trim was possible.
        const std::size_t size_before =
            store.window(Snowflake(c)) ? store.window(Snowflake(c))->messages.size() : 0;
        store.merge_page(Snowflake(c), before, limit, page);
        const ChannelCache* w = store.window(Snowflake(c));
        // A short page that was merged without a trim marks the window complete.
        if (!before && page.size() < limit && size_before + page.size() <= window_size) {
            ASSERT_TRUE(w->complete);
        }
    };

    for (int step = 0; step < steps; ++step) {
        const std::uint64_t c = 1 + pick(3);
        auto& held = server[c].messages;
        const ChannelCache* w = store.window(Snowflake(c));
        // One request in eight has limit 0, and the others run from 1 to max_limit.
        const std::size_t limit = pick(8) == 0 ? 0 : 1 + pick(max_limit);
        // Out of ten equally likely outcomes, three create a message, two ask for the newest page,
        // two ask for an older one, and one each goes to an echo, a delete and a possible
        // invalidation.
        switch (pick(10)) {
            case 0:
            case 1:
            case 2: {
                // Saved now because w points at the store's own window, whose size may change
                // during create.
                const std::size_t size_before = w ? w->messages.size() : 0;
                create(c);
                // The new id is above all others, so a full window has to drop its oldest message,
                // which the server still holds.
                if (w && size_before == window_size) {
                    ASSERT_FALSE(w->complete) << "trimmed";
                }
                break;
            }
            case 3:  // the outbox's acknowledgement of a message the gateway already brought
                if (w && !w->messages.empty()) {
                    const auto at = pick(w->messages.size());
                    ASSERT_FALSE(store.insert_live_message(w->messages[at]));
                }
                break;
            case 4:
            case 5:
                request(c, std::nullopt, limit);
                break;
            case 6:
            case 7: {
                std::optional<Snowflake> before;
                // Half the time the request starts at the window's oldest message, the border
                // where an older page can join. Otherwise it starts at a random message of the
                // server, or, in an empty channel, above every id handed out so far.
                if (w && !w->messages.empty() && pick(2) == 0)
                    before = w->messages.front().id;
                else if (!held.empty())
                    before = held[pick(held.size())].id;
                else
                    before = Snowflake(next_id + 1);
                request(c, before, limit);
                break;
            }
            case 8:
                if (!held.empty()) {
                    const auto at = pick(held.size());
                    // Copied before the erase, since afterwards that position holds the next
                    // message or lies past the end.
                    const Snowflake gone = held[at].id;
                    held.erase(held.begin() + static_cast<std::ptrdiff_t>(at));
                    // The deleted message may be outside the window, or the channel may have no
                    // window, so the store must accept deletes for ids it does not hold.
                    store.apply(Event::of<Kind::MessageDelete>({gone, Snowflake(c)}));
                }
                break;
            case 9:
                if (pick(5) == 0) store.invalidate_channel(Snowflake(c));
                break;
        }
        // A failed ASSERT inside create or request leaves only that lambda, so the run has to be
        // stopped here.
        if (::testing::Test::HasFatalFailure()) return;

        // All three channels are checked, not just the one this step used, so a change that spills
        // into another window is noticed at once.
        for (const auto& [cid, ch] : server) {
            const ChannelCache* window = store.window(Snowflake(cid));
            if (!window) continue;
            const auto& ms = window->messages;
            ASSERT_LE(ms.size(), window_size) << "step " << step;
            for (std::size_t i = 1; i < ms.size(); ++i)
                ASSERT_LT(ms[i - 1].id, ms[i].id) << "step " << step;
            // Has to come before the next line, which would otherwise step back past the start of
            // the server's list.
            ASSERT_LE(ms.size(), ch.messages.size());
            // If the server holds five messages and the window three, this points at the third,
            // and the window must equal the last three with no gap.
            const auto tail = ch.messages.end() - static_cast<std::ptrdiff_t>(ms.size());
            ASSERT_TRUE(std::equal(ms.begin(), ms.end(), tail))
                << "not the newest run, step " << step;
            if (window->complete) {
                // The window already equals the end of the server's list, so equal sizes mean that
                // it is the whole channel.
                ASSERT_EQ(ms.size(), ch.messages.size()) << "step " << step;
            }
        }
    }
    // Guards against a run that passes because the window hardly ever answers: with 3000 steps,
    // more than 150 requests must be served from memory.
    EXPECT_GT(answered_from_memory, steps / 20) << "the traffic should reach the cached paths";
}

TEST(MessageWindows, RandomTrafficKeepsWindowsSoundAt200) {
    for (std::uint64_t seed : {1, 2, 3}) {
        SCOPED_TRACE(seed);
        run_traffic(200, 100, seed, 3000);
        // A fatal failure in run_traffic returns only from that function, so without this check
        // the remaining seeds would still run.
        if (HasFatalFailure()) return;
    }
}

TEST(MessageWindows, RandomTrafficKeepsSmallWindowsSound) {
    for (std::uint64_t seed : {11, 12, 13}) {
        SCOPED_TRACE(seed);
        // Limits go up to 9 with a window of 7, so a single page can be longer than the whole
        // window, and trims and refused older pages come up far sooner than at 200.
        run_traffic(7, 9, seed, 3000);
        if (HasFatalFailure()) return;
    }
}

}  // namespace
