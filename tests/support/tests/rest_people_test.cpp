// The routes about the signed-in user over the demo world: friend requests both ways with their
// events to each side, direct-message channels opened, reopened and left, and the profile patch.
#include "support/rest_people.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "protocol/json/json.hpp"
#include "protocol/rest/auth.hpp"
#include "support/files.hpp"
#include "support/rest_api.hpp"

namespace {

namespace json = protocol::json;
using kestro::test::RecordedRequest;
using kestro::test::Reply;
using kestro::test::UsersEvent;
using kestro::test::World;
using kestro::test::WorldChange;
using protocol::Snowflake;
using protocol::gateway::event::Kind;
using protocol::model::DmChannel;
using protocol::model::Relationship;
using protocol::model::RelationshipKind;

// Each test gets a freshly seeded world with four signed-in users, sends requests as one of them
// through call, and checks the reply with as or outcome. Published events pile up in events until
// taken reads and empties them, so a list compared with taken covers just what happened since the
// previous taken in that test.
class People : public ::testing::Test {
  protected:
    // The subscription comes after the logins, so nothing a login might publish can reach the
    // first taken of a test.
    People() {
        kestro::test::seed_demo(world);
        for (const char* name : {"ada", "grace", "linus", "margaret"}) {
            auto auth = world.login(name, std::string("kestro-") + name).value();
            token[name] = auth.token.expose();
            id[name] = auth.user.id;
        }
        world.subscribe([this](const WorldChange& change) {
            if (auto* e = std::get_if<UsersEvent>(&change)) {
                std::lock_guard l(m);
                // An event addressed to several users is stored once per recipient, in the order
                // of its address list. That is why one new channel shows up as both "ada dm 2" and
                // "grace dm 2".
                for (auto to : e->to) events.emplace_back(to, e->event);
            }
        });
    }

    // An empty who sends no Authorization header, which is how the 401 cases are made. Otherwise
    // who must be one of the four names, since token[who] would quietly add an empty token for any
    // other.
    Reply call(const std::string& who, std::string method, std::string path,
               std::string body = {}) {
        RecordedRequest r;
        r.method = std::move(method);
        // Splits "/v1/channels/7/messages?before=9" into the path "/v1/channels/7/messages" and
        // the query "before=9". The query has to be copied out before resize cuts it off the path.
        if (auto q = path.find('?'); q != std::string::npos) {
            r.query = path.substr(q + 1);
            path.resize(q);
        }
        r.path = std::move(path);
        r.body = std::move(body);
        if (!who.empty()) r.headers.emplace_back("Authorization", "Bearer " + token[who]);
        return kestro::test::answer_rest(world, r);
    }

    // For replies that should succeed. Both checks are non-fatal and show the body; if it does not
    // decode, a default T comes back, so the test runs on and its later comparisons fail too.
    template <class T>
    T as(const Reply& r) {
        EXPECT_LT(r.status, 300) << r.body;
        auto v = json::from_bytes<T>(r.body);
        EXPECT_TRUE(v) << r.body;
        return v ? std::move(*v) : T{};
    }

    // Puts a reply into one comparable string: "204" on success, "404 40400" for an error with its
    // code. If the error body does not decode, its raw text takes the place of the code and
    // appears in the failure message.
    static std::string outcome(const Reply& r) {
        if (r.status < 300) return std::to_string(r.status);
        auto body = json::from_bytes<protocol::ErrorBody>(r.body);
        return std::to_string(r.status) + " " + (body ? std::to_string(body->code) : r.body);
    }

    // The events since the last look, as "user kind other" lines.
    std::vector<std::string> taken() {
        std::lock_guard l(m);
        std::vector<std::string> out;
        // Searches the id map backwards from id to name. A user outside the four is shown as the
        // bare number.
        auto name_of = [&](Snowflake s) {
            for (const auto& [n, i] : id)
                if (i == s) return n;
            return to_string(s);
        };
        for (const auto& [to, e] : events) {
            std::string line = name_of(to) + " ";
            // An event of a kind not listed here still yields a line with just the recipient's
            // name and a space, so an unexpected event breaks the comparison instead of vanishing.
            if (auto* r = e.get_if<Kind::RelationshipAdd>())
                line += "add " + name_of(r->user.id) + " " +
                        protocol::model::debug_string(r->kind);
            else if (auto* r = e.get_if<Kind::RelationshipRemove>())
                line += "remove " + name_of(r->user_id);
            else if (auto* d = e.get_if<Kind::DmCreate>())
                line += "dm " + std::to_string(d->recipients.size());
            else if (e.get_if<Kind::DmDelete>())
                line += "dm gone";
            else if (auto* msg = e.get_if<Kind::MessageCreate>())
                line += "message " + msg->content;
            else if (e.get_if<Kind::TypingStart>())
                line += "typing";
            else if (auto* u = e.get_if<Kind::UserUpdate>())
                line += "user " + u->display_name.value_or("-");
            out.push_back(line);
        }
        events.clear();
        return out;
    }

    // Reads the world's state directly rather than through a route, so it checks what was stored
    // independently of what a reply claimed.
    std::string kind_for(const std::string& who, const std::string& other) {
        for (const auto& r : kestro::test::relationships_of(world, id[who]))
            if (r.user.id == id[other]) return protocol::model::debug_string(r.kind);
        return "none";
    }

    World world;
    std::map<std::string, std::string> token;
    // Read with operator[], so a misspelt name yields a default id instead of an error.
    std::map<std::string, Snowflake> id;
    // Guards events alone; token and id are filled in before the subscription starts.
    std::mutex m;
    std::vector<std::pair<Snowflake, protocol::gateway::event::Event>> events;
};

using Lines = std::vector<std::string>;

TEST_F(People, AFriendRequestIsAcceptedAndEachSideHearsOfIt) {
    auto sent = as<Relationship>(
        call("ada", "POST", "/v1/users/@me/relationships", R"({"username":"grace"})"));
    EXPECT_EQ(sent.user.id, id["grace"]);
    EXPECT_EQ(sent.kind, RelationshipKind::Outgoing);
    EXPECT_EQ(kind_for("grace", "ada"), debug_string(RelationshipKind::Incoming));
    // The asker's line comes first, and each side sees the other person with its own view of the
    // request.
    EXPECT_EQ(taken(), (Lines{"ada add grace Outgoing", "grace add ada Incoming"}));

    // Asking again changes nothing; the sender cannot accept their own request.
    EXPECT_EQ(as<Relationship>(call("ada", "POST", "/v1/users/@me/relationships",
                                    R"({"username":"grace"})"))
                  .kind,
              RelationshipKind::Outgoing);
    // Dropped unchecked, so whatever the repeated request may have published cannot mix with the
    // events of the acceptance below.
    taken();
    // PUT accepts an incoming request. Ada's side is outgoing, so she gets the same 404 as for an
    // id she has no relationship with.
    EXPECT_EQ(outcome(call("ada", "PUT", "/v1/users/@me/relationships/" + to_string(id["grace"]))),
              "404 40400");

    auto accepted =
        as<Relationship>(call("grace", "PUT", "/v1/users/@me/relationships/" + to_string(id["ada"])));
    EXPECT_EQ(accepted.user.id, id["ada"]);
    EXPECT_EQ(accepted.kind, RelationshipKind::Friend);
    EXPECT_EQ(kind_for("ada", "grace"), debug_string(RelationshipKind::Friend));
    // Ada's line still comes first although grace accepted: the order follows who asked, not who
    // acted.
    EXPECT_EQ(taken(), (Lines{"ada add grace Friend", "grace add ada Friend"}));

    // Either side ends it.
    EXPECT_EQ(outcome(call("grace", "DELETE", "/v1/users/@me/relationships/" + to_string(id["ada"]))),
              "204");
    // One DELETE by grace removes ada's side as well.
    EXPECT_EQ(kind_for("ada", "grace"), "none");
    // Here the one who acted is listed first.
    EXPECT_EQ(taken(), (Lines{"grace remove ada", "ada remove grace"}));
}

TEST_F(People, RequestsTheOtherWayAreAcceptedByAskingBackDeclinedOrWithdrawn) {
    call("grace", "POST", "/v1/users/@me/relationships", R"({"username":"ada"})");
    EXPECT_EQ(kind_for("ada", "grace"), debug_string(RelationshipKind::Incoming));
    taken();
    // Asking someone who asked you makes you friends.
    EXPECT_EQ(as<Relationship>(call("ada", "POST", "/v1/users/@me/relationships",
                                    R"({"username":"grace"})"))
                  .kind,
              RelationshipKind::Friend);
    // Grace asked first, so her line leads even though ada's POST made the friendship.
    EXPECT_EQ(taken(), (Lines{"grace add ada Friend", "ada add grace Friend"}));

    // Declined by the one asked, withdrawn by the one asking.
    call("linus", "POST", "/v1/users/@me/relationships", R"({"username":"grace"})");
    // Declining and withdrawing are the same DELETE; what differs is which side of the request
    // calls it.
    EXPECT_EQ(outcome(call("grace", "DELETE", "/v1/users/@me/relationships/" + to_string(id["linus"]))),
              "204");
    call("linus", "POST", "/v1/users/@me/relationships", R"({"username":"margaret"})");
    EXPECT_EQ(
        outcome(call("linus", "DELETE", "/v1/users/@me/relationships/" + to_string(id["margaret"]))),
        "204");
    // Linus was the asker in both requests, so his empty list shows that the declined and the
    // withdrawn one are both gone.
    EXPECT_EQ(kestro::test::relationships_of(world, id["linus"]).size(), 0u);
}

TEST_F(People, RefusedRequestsChangeNothing) {
    // An empty who means not signed in, and expected is written in the form that outcome returns.
    struct Case {
        std::string who, method, path, body, expected;
    };
    // An unknown name or id gives 404, and so does helper-bot. A body that cannot be acted on
    // gives 400: asking yourself, an empty or missing username, no recipients, or a number as
    // display name.
    const Case cases[] = {
        {"ada", "POST", "/v1/users/@me/relationships", R"({"username":"nobody"})", "404 40400"},
        {"ada", "POST", "/v1/users/@me/relationships", R"({"username":"helper-bot"})", "404 40400"},
        {"ada", "POST", "/v1/users/@me/relationships", R"({"username":"ada"})", "400 40000"},
        {"ada", "POST", "/v1/users/@me/relationships", R"({"username":""})", "400 40000"},
        {"ada", "POST", "/v1/users/@me/relationships", R"({"name":"grace"})", "400 40000"},
        {"ada", "PUT", "/v1/users/@me/relationships/12345", "", "404 40400"},
        {"ada", "DELETE", "/v1/users/@me/relationships/12345", "", "404 40400"},
        {"ada", "POST", "/v1/users/@me/dms", R"({"recipientIds":["12345"]})", "404 40400"},
        {"ada", "POST", "/v1/users/@me/dms", R"({"recipientIds":[]})", "400 40000"},
        {"ada", "DELETE", "/v1/users/@me/dms/12345", "", "404 40400"},
        {"ada", "PATCH", "/v1/users/@me", R"({"displayName":5})", "400 40000"},
        {"", "POST", "/v1/users/@me/relationships", R"({"username":"grace"})", "401 40100"},
        {"", "PATCH", "/v1/users/@me", "{}", "401 40100"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method + " " + c.path + " " + c.body);
        EXPECT_EQ(outcome(call(c.who, c.method, c.path, c.body)), c.expected);
    }
    // Checked once after the whole table, so a refused row that published or stored something is
    // caught here. Every signed-in row acts as ada, so her lists are the ones to look at.
    EXPECT_TRUE(taken().empty());
    EXPECT_TRUE(kestro::test::relationships_of(world, id["ada"]).empty());
    EXPECT_TRUE(kestro::test::dms_of(world, id["ada"]).empty());
}

TEST_F(People, AOneToOneChannelIsReopenedAndLeftPerUser) {
    const std::string to_grace = R"({"recipientIds":[")" + to_string(id["grace"]) + R"("]})";
    auto dm = as<DmChannel>(call("ada", "POST", "/v1/users/@me/dms", to_grace));
    // The request names grace alone; the caller is counted among the recipients too.
    EXPECT_EQ(dm.recipients.size(), 2u);
    EXPECT_EQ(taken(), (Lines{"ada dm 2", "grace dm 2"}));
    // Opened again by either side, it is the same channel and nobody is told anew.
    EXPECT_EQ(as<DmChannel>(call("ada", "POST", "/v1/users/@me/dms", to_grace)).id, dm.id);
    // Grace names ada twice. The repeated id counts once, so this is still the one-to-one channel
    // and not a group of three.
    EXPECT_EQ(as<DmChannel>(call("grace", "POST", "/v1/users/@me/dms",
                                 R"({"recipientIds":[")" + to_string(id["ada"]) + R"(",")" +
                                     to_string(id["ada"]) + R"("]})"))
                  .id,
              dm.id);
    EXPECT_TRUE(taken().empty());

    // Leaving closes the channel for grace only: ada keeps it and is not told. A second leave is a
    // 404 because grace no longer has it open.
    EXPECT_EQ(outcome(call("grace", "DELETE", "/v1/users/@me/dms/" + to_string(dm.id))), "204");
    EXPECT_EQ(taken(), (Lines{"grace dm gone"}));
    EXPECT_TRUE(kestro::test::dms_of(world, id["grace"]).empty());
    EXPECT_EQ(kestro::test::dms_of(world, id["ada"]).size(), 1u);
    EXPECT_EQ(outcome(call("grace", "DELETE", "/v1/users/@me/dms/" + to_string(dm.id))), "404 40400");

    // Back for her alone.
    EXPECT_EQ(as<DmChannel>(call("grace", "POST", "/v1/users/@me/dms",
                                 R"({"recipientIds":[")" + to_string(id["ada"]) + R"("]})"))
                  .id,
              dm.id);
    EXPECT_EQ(taken(), (Lines{"grace dm 2"}));

    // A named group is a new channel each time, owned by its maker.
    const std::string group = R"({"recipientIds":[")" + to_string(id["grace"]) + R"(",")" +
                              to_string(id["linus"]) + R"("],"name":"ekip"})";
    auto g1 = as<DmChannel>(call("ada", "POST", "/v1/users/@me/dms", group));
    auto g2 = as<DmChannel>(call("ada", "POST", "/v1/users/@me/dms", group));
    EXPECT_NE(g1.id, g2.id);
    EXPECT_EQ(g1.owner_id, id["ada"]);
    EXPECT_EQ(g1.name, "ekip");
    // Linus was named in both groups, so g2, made last, leads his list.
    EXPECT_EQ(kestro::test::dms_of(world, id["linus"]).front().id, g2.id);  // newest first
}

TEST_F(People, MessagesInAOneToOneChannelReachBothAndBringItBack) {
    auto dm = as<DmChannel>(call("ada", "POST", "/v1/users/@me/dms",
                                 R"({"recipientIds":[")" + to_string(id["grace"]) + R"("]})"));
    const std::string messages = "/v1/channels/" + to_string(dm.id) + "/messages";
    // Grace leaves first, so that ada's message has a closed channel to bring back.
    call("grace", "DELETE", "/v1/users/@me/dms/" + to_string(dm.id));
    taken();

    auto sent = as<protocol::model::Message>(
        call("ada", "POST", messages, R"({"content":"hello","nonce":"n1"})"));
    EXPECT_EQ(sent.author_id, id["ada"]);
    // Grace is told of the channel before the message, so a client that handles events in order
    // already knows where the message belongs.
    EXPECT_EQ(taken(), (Lines{"grace dm 2", "ada message hello", "grace message hello"}));
    // A retried nonce is the same message, told to nobody.
    EXPECT_EQ(as<protocol::model::Message>(
                  call("ada", "POST", messages, R"({"content":"hello","nonce":"n1"})"))
                  .id,
              sent.id);
    call("grace", "POST", messages, R"({"content":"hi"})");
    EXPECT_EQ(outcome(call("grace", "POST", "/v1/channels/" + to_string(dm.id) + "/typing")), "204");
    // Messages go to their sender as well, typing only to the other side. Nothing was taken since
    // the first message, so the retried nonce would show here as another "hello" line had it been
    // published.
    EXPECT_EQ(taken(), (Lines{"ada message hi", "grace message hi", "ada typing"}));

    auto page = as<std::vector<protocol::model::Message>>(call("grace", "GET", messages));
    // Two messages, not three: the retry was not stored again either. Fatal, because the lines
    // below index into the page.
    ASSERT_EQ(page.size(), 2u);
    // Pages run oldest first. The before bound leaves out the message it names, so asking before
    // "hi" returns only "hello" although the limit allows five.
    EXPECT_EQ(page[0].content, "hello");
    EXPECT_EQ(page[1].content, "hi");
    EXPECT_EQ(as<std::vector<protocol::model::Message>>(
                  call("grace", "GET", messages + "?before=" + to_string(page[1].id) + "&limit=5"))
                  .size(),
              1u);

    // Outsiders and bad texts are refused.
    EXPECT_EQ(outcome(call("linus", "GET", messages)), "404 40400");
    EXPECT_EQ(outcome(call("linus", "POST", messages, R"({"content":"me too"})")), "404 40400");
    EXPECT_EQ(outcome(call("ada", "POST", messages, R"({"content":""})")), "400 40000");
}

// A file goes up into a direct-message channel for its recipients, as into a guild channel for
// those who see it, and a message there carries it with a text or without one.
TEST_F(People, FilesGoUpIntoAOneToOneChannelAndNeedNoText) {
    auto dm = as<DmChannel>(call("ada", "POST", "/v1/users/@me/dms",
                                 R"({"recipientIds":[")" + to_string(id["grace"]) + R"("]})"));
    const std::string channel = "/v1/channels/" + to_string(dm.id);
    kestro::test::FileStore files;
    // Built by hand because call cannot set the type and file name headers and goes to
    // answer_rest, while uploads are answered by answer_files.
    const auto upload = [&](const std::string& who) {
        RecordedRequest r;
        r.method = "POST";
        r.path = channel + "/attachments";
        r.headers = {{"Authorization", "Bearer " + token[who]},
                     {"Content-Type", "text/plain"},
                     {"X-Filename", "not.txt"}};
        r.body = "hello";
        // If answer_files does not take the request, the 599 stands in as the reply, so the test
        // fails with a readable outcome.
        return kestro::test::answer_files(world, files, r).value_or(Reply::text(599, "no file route"));
    };
    EXPECT_EQ(outcome(upload("linus")), "404 40400");
    const auto file = as<protocol::model::Attachment>(upload("ada"));
    EXPECT_EQ(file.filename, "not.txt");
    EXPECT_EQ(outcome(upload("grace")), "201");

    // For a file with id 7 this gives {"content":"a caption","attachmentIds":["7"]}. The text is
    // pasted in unescaped, so it must not contain quotes or backslashes.
    const auto with = [](std::string_view content, Snowflake attachment) {
        return R"({"content":")" + std::string(content) + R"(","attachmentIds":[")" +
               to_string(attachment) + R"("]})";
    };
    // The same file is sent three times, so an attachment can be used by more than one message.
    // The two spaces must come back as they were, not trimmed.
    for (const std::string_view text : {"", "  ", "a caption"}) {
        SCOPED_TRACE(text);
        auto sent = as<protocol::model::Message>(call("ada", "POST", channel + "/messages", with(text, file.id)));
        EXPECT_EQ(sent.content, text);
        ASSERT_EQ(sent.attachments.size(), 1u);
        EXPECT_EQ(sent.attachments[0].id, file.id);
        auto page = as<std::vector<protocol::model::Message>>(call("grace", "GET", channel + "/messages"));
        ASSERT_FALSE(page.empty());
        // The newest message is at the back of the page, so this one is last on every pass of the
        // loop.
        EXPECT_EQ(page.back().id, sent.id);
        ASSERT_EQ(page.back().attachments.size(), 1u);
        EXPECT_EQ(page.back().attachments[0].filename, "not.txt");
    }
    // An attachment id that matches no upload fails the request. The next line shows that empty
    // text is refused when no file comes with it, though the loop above sent it with one.
    EXPECT_EQ(outcome(call("ada", "POST", channel + "/messages", with("", Snowflake(1)))), "400 40000");
    EXPECT_EQ(outcome(call("ada", "POST", channel + "/messages", R"({"content":""})")), "400 40000");
    // Knowing a valid file id does not help linus: he is not in the channel and gets the 404.
    EXPECT_EQ(outcome(call("linus", "POST", channel + "/messages", with("", file.id))), "404 40400");
}

TEST_F(People, TheProfilePatchSetsClearsAndKeeps) {
    auto me = as<protocol::model::User>(
        call("ada", "PATCH", "/v1/users/@me", R"({"displayName":"Countess","bio":"notes"})"));
    EXPECT_EQ(me.display_name, "Countess");
    // A null clears the bio, while the display name, absent from this body, keeps its value.
    me = as<protocol::model::User>(call("ada", "PATCH", "/v1/users/@me", R"({"bio":null})"));
    EXPECT_EQ(me.display_name, "Countess");
    EXPECT_EQ(me.bio, std::nullopt);
    EXPECT_EQ(as<protocol::model::User>(call("ada", "GET", "/v1/users/@me")).display_name, "Countess");
    // One event per patch, even though the second left the display name as it was; the GET adds
    // none.
    EXPECT_EQ(taken(), (Lines{"ada user Countess", "ada user Countess"}));
}

// Does not use the fixture, because seed_demo_people adds relationships and a channel that the
// tests above expect ada not to have. It runs after seed_demo, which creates the accounts it
// links.
TEST(DemoPeople, AdaHasAFriendARequestAndAConversation) {
    World world;
    kestro::test::seed_demo(world);
    kestro::test::seed_demo_people(world);
    auto ada = world.login("ada", "kestro-ada").value().user.id;
    std::vector<std::string> seen;
    for (const auto& r : kestro::test::relationships_of(world, ada))
        seen.push_back(r.user.username + " " + protocol::model::debug_string(r.kind));
    // Compared as a list, so the order of the relationships is checked too.
    EXPECT_EQ(seen, (std::vector<std::string>{"linus Friend", "margaret Incoming"}));
    auto dms = kestro::test::dms_of(world, ada);
    ASSERT_EQ(dms.size(), 1u);
    EXPECT_EQ(dms[0].recipients.size(), 2u);
    // The lambda returns by value, so history is a copy that can be used after read has ended.
    auto history = world.read([&](const kestro::test::WorldState& s) { return s.messages.at(dms[0].id); });
    EXPECT_EQ(history.size(), 2u);
    // Messages are stored oldest first, so the channel's last message id must match the one at the
    // back.
    EXPECT_EQ(dms[0].last_message_id, history.back().id);
}

}  // namespace
