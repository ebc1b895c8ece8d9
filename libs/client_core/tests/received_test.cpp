// Messages past the server's own length bound, as a hostile server sends them: cut at the bound
// before the core keeps them or hands them to the page, with the length they had.
#include "client_core/received.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "client_core/calls.hpp"
#include "client_core/client.hpp"
#include "client_core/inner.hpp"
#include "client_core/session.hpp"
#include "client_core/testing/access.hpp"
#include "client_core/testing/memory_storage.hpp"
#include "client_core/testing/test_config.hpp"
#include "protocol/json/json.hpp"
#include "signed_in_client.hpp"
#include "support/fake_server.hpp"
#include "support/gateway.hpp"
#include "support/rest_api.hpp"
#include "support/world.hpp"

namespace {

namespace asio = boost::asio;
namespace ev = protocol::gateway::event;
using namespace client_core;
using client_core::testing::MemoryStorage;
using protocol::model::Message;
using protocol::rest::Secret;

std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

Message with_content(std::string content) {
    Message m;
    m.content = std::move(content);
    return m;
}

struct CutCase {
    const char* name;
    std::string content;
    std::string kept;
    std::optional<std::uint32_t> full_length;
};

void expect_cuts(std::span<const CutCase> cases) {
    for (const CutCase& c : cases) {
        Message m = with_content(c.content);
        received::hold_to_bound(m);
        EXPECT_EQ(m.content, c.kept) << c.name;
        EXPECT_EQ(m.full_length, c.full_length) << c.name;
    }
}

TEST(Received, AMessageIsCutAtTheBoundBetweenCharacters) {
    const std::string a3999 = repeat("a", 3999);
    const CutCase cases[] = {
        {"under the bound", a3999, a3999, std::nullopt},
        {"at the bound", a3999 + "b", a3999 + "b", std::nullopt},
        {"one past the bound", a3999 + "bc", a3999 + "b", 4001},
        // 8,000 bytes, but 4,000 characters: the bound counts characters.
        {"two-byte characters at the bound", repeat("ğ", 4000), repeat("ğ", 4000), std::nullopt},
        {"a four-byte character that ends at the bound stays whole", a3999 + "😀😀", a3999 + "😀",
         4001},
        {"a three-byte character past the bound goes whole", a3999 + "ş€€", a3999 + "ş", 4002},
        // 173 whole mentions: the 174th would be split by the bound.
        {"10,000 mentions", repeat("<@12345678901234567890>", 10000),
         repeat("<@12345678901234567890>", 173), 230000},
    };
    expect_cuts(cases);
}

TEST(Received, TheCutFallsBeforeATokenTheBoundWouldSplit) {
    const std::string a3990 = repeat("a", 3990);
    const std::string a3999 = repeat("a", 3999);
    const CutCase cases[] = {
        {"user mention", a3990 + "<@30000000> x", a3990, 4003},
        {"user mention cut after its opening", a3999 + "<@30000000>", a3999, 4010},
        {"nickname mention", a3990 + "<@!30000000>", a3990, 4002},
        {"role mention", a3990 + "<@&30000000>", a3990, 4002},
        {"channel mention", a3990 + "<#30000000>", a3990, 4001},
        {"custom emoji", a3990 + "<:kestro:30000000>", a3990, 4008},
        {"animated emoji", a3990 + "<a:kestro:30000000>", a3990, 4009},
        {"link", a3990 + " https://example.com/a", a3990 + " ", 4012},
        {"link cut inside its scheme", repeat("a", 3998) + " http://x", repeat("a", 3998) + " ",
         4007},
        {"link after other characters of its word", a3990 + " (https://example.com)",
         a3990 + " (", 4012},
        {"link after a mention", a3990 + "<@1>https://e.com", a3990 + "<@1>", 4007},
        // A link that the bound splits but that ended before it, at a closing bracket or
        // parenthesis it did not open: the cut goes before the next link only.
        {"a link that a closing bracket ends",
         repeat("a", 3980) + " https://b.io](https://evil.invalid/x",
         repeat("a", 3980) + " https://b.io](", 4017},
        {"a link in parentheses with a pair of its own",
         repeat("a", 3970) + " (https://w.org/A_(b))https://x.io/abcdefghijklmnop",
         repeat("a", 3970) + " (https://w.org/A_(b))", 4021},
        // Its own pair stays inside the link, so the link goes on across the bound.
        {"a pair inside a link", repeat("a", 3980) + " https://w.org/A_(b)_cdefgh",
         repeat("a", 3980) + " ", 4007},
        // Cuts that split no token stay at the bound.
        {"mention that ends at the bound", repeat("a", 3989) + "<@30000000>x",
         repeat("a", 3989) + "<@30000000>", 4001},
        {"unclosed mention", a3990 + "<@30000000 x", a3990 + "<@30000000", 4002},
        {"mention without digits", a3990 + "<@abcdefgh>", a3990 + "<@abcdefgh", 4001},
        {"word without a link", a3990 + " httpsexample.com", a3990 + " httpsexam", 4007},
        {"link that a space ends before the bound",
         repeat("a", 3985) + " https://e x" + repeat("b", 9), repeat("a", 3985) + " https://e xbbb",
         4006},
    };
    expect_cuts(cases);
}

// Moved back to the start of a token that opens the text, the cut would show an empty message:
// it stays at the bound then, inside the token and between two characters.
TEST(Received, ACutNeverEmptiesATextThatHadContent) {
    const std::string e3992 = repeat("e", 3992);
    const CutCase cases[] = {
        {"one long link", "https://" + repeat("e", 4000), "https://" + e3992, 4008},
        {"one long link after white space", " \n https://" + repeat("e", 4000),
         " \n https://" + repeat("e", 3989), 4011},
        {"one long link of two-byte characters", "https://" + repeat("ğ", 4000),
         "https://" + repeat("ğ", 3992), 4008},
        {"a mention of endless digits", "<@" + repeat("1", 5000) + ">", "<@" + repeat("1", 3998),
         5003},
        // Anything before the token keeps the cut before it.
        {"a word before the long link", "a https://" + repeat("e", 4000), "a ", 4010},
    };
    expect_cuts(cases);
}

TEST(Received, ALengthTheServerClaimsForAMessageWithinTheBoundIsDropped) {
    Message m = with_content("kısa");
    m.full_length = 90000;
    received::hold_to_bound(m);
    EXPECT_EQ(m.full_length, std::nullopt);
    EXPECT_EQ(protocol::json::to_json(m).find("fullLength"), std::string::npos);
}

TEST(Received, ACutMessageTellsThePageItsLengthAndKeepsItsAttachments) {
    Message m = with_content(repeat("x", 5000));
    m.attachments.push_back({protocol::Snowflake(9), "a.png", std::nullopt, 3, std::nullopt,
                             std::nullopt, std::nullopt});
    received::hold_to_bound(m);
    const std::string json = protocol::json::to_json(m);
    EXPECT_NE(json.find(R"("fullLength":5000)"), std::string::npos) << json;
    ASSERT_EQ(m.attachments.size(), 1u);
    EXPECT_EQ(m.attachments[0].filename, "a.png");
}

// Signed in to the test world's REST routes and gateway as ayse, in whose channel bob's
// messages come.
struct SignedIn : client_core::testing::AyseAndBob {
    SignedIn() { serve(); }

    std::vector<Message> list() {
        auto page = asio::co_spawn(client_core::testing::runtime(*client)->executor(),
                                   calls::list_messages(*client, general, std::nullopt, 50),
                                   asio::use_future)
                        .get();
        EXPECT_TRUE(page);
        return page ? *page : std::vector<Message>{};
    }

    // The message events of `kind` the page was sent, in order.
    std::vector<Message> sent(ev::Kind kind) const {
        std::vector<Message> out;
        for (const auto& e : seen) {
            const auto* gateway = std::get_if<GatewayEvent>(&e.data);
            const ev::Event* event = gateway ? gateway->get<ev::Event>() : nullptr;
            if (!event || event->kind() != kind) continue;
            const Message* m = kind == ev::Kind::MessageCreate
                                   ? event->get_if<ev::Kind::MessageCreate>()
                                   : event->get_if<ev::Kind::MessageUpdate>();
            out.push_back(*m);
        }
        return out;
    }

    std::vector<Message> window() const {
        return inner->store.read([&](const store::Store& s) {
            std::vector<Message> out;
            if (const auto* w = s.window(general))
                out.assign(w->messages.begin(), w->messages.end());
            return out;
        });
    }
};

const std::string kLong = repeat("<@12345678901234567890> ", 10000);  // 240,000 characters
const std::string kLongKept = repeat("<@12345678901234567890> ", 166);  // the 167th would be split
const std::string kAtBound = repeat("ğ", 4000);

TEST(Received, AListOfMessagesComesCutAndStaysCutInTheWindow) {
    SignedIn w;
    w.world.add_message(w.general, w.bob, kLong);
    w.world.add_message(w.general, w.bob, kAtBound);
    ASSERT_NO_FATAL_FAILURE(w.connect());

    for (const char* read : {"from the server", "from the window"}) {
        const std::vector<Message> page = w.list();
        ASSERT_EQ(page.size(), 2u) << read;
        EXPECT_EQ(page[0].content, kLongKept) << read;
        EXPECT_EQ(page[0].full_length, 240000u) << read;
        EXPECT_EQ(page[1].content, kAtBound) << read;
        EXPECT_EQ(page[1].full_length, std::nullopt) << read;
        // 3,984 bytes of the first text, 8,000 of the second, and the rest of the two records.
        EXPECT_LT(protocol::json::to_json(page).size(), 13000u) << read;
    }
}

TEST(Received, GatewayMessagesComeCutToThePageAndTheWindow) {
    SignedIn w;
    ASSERT_NO_FATAL_FAILURE(w.connect());
    ASSERT_TRUE(w.list().empty());  // the window open, so that live messages go into it

    Message m = with_content(kLong);
    m.id = protocol::Snowflake(1'000'000'000'000'000'001ull);
    m.channel_id = w.general;
    m.author_id = w.bob;
    w.gateway.dispatch_to_user(w.ayse, ev::Event::of<ev::Kind::MessageCreate>(m));
    ASSERT_TRUE(w.wait_until([&] { return w.sent(ev::Kind::MessageCreate).size() == 1; }));
    EXPECT_EQ(w.sent(ev::Kind::MessageCreate)[0].content, kLongKept);
    EXPECT_EQ(w.sent(ev::Kind::MessageCreate)[0].full_length, 240000u);

    m.content = kLong + kLong;
    w.gateway.dispatch_to_user(w.ayse, ev::Event::of<ev::Kind::MessageUpdate>(m));
    ASSERT_TRUE(w.wait_until([&] { return w.sent(ev::Kind::MessageUpdate).size() == 1; }));
    EXPECT_EQ(w.sent(ev::Kind::MessageUpdate)[0].content, kLongKept);
    EXPECT_EQ(w.sent(ev::Kind::MessageUpdate)[0].full_length, 480000u);
    ASSERT_EQ(w.window().size(), 1u);
    EXPECT_EQ(w.window()[0].content, kLongKept);
    EXPECT_EQ(w.window()[0].full_length, 480000u);

    // Edited back within the bound, it loses its mark.
    m.content = kAtBound;
    w.gateway.dispatch_to_user(w.ayse, ev::Event::of<ev::Kind::MessageUpdate>(m));
    ASSERT_TRUE(w.wait_until([&] { return w.sent(ev::Kind::MessageUpdate).size() == 2; }));
    EXPECT_EQ(w.sent(ev::Kind::MessageUpdate)[1].full_length, std::nullopt);
    EXPECT_EQ(w.window()[0].content, kAtBound);
    EXPECT_EQ(w.window()[0].full_length, std::nullopt);
}

}  // namespace
