// The development server's world across a restart: a session, the messages sent, an uploaded
// file and a new avatar are all there again for a server started on the same folder.
#include "support/persistence.hpp"

#include <filesystem>
#include <fstream>
#include <random>

#include <gtest/gtest.h>

#include "protocol/json/json.hpp"
#include "support/fake_server.hpp"
#include "support/files.hpp"
#include "support/rest_api.hpp"
#include "support/rest_people.hpp"

namespace {

namespace fs = std::filesystem;
using kestro::test::FakeServer;
using kestro::test::FileStore;
using kestro::test::RecordedRequest;
using kestro::test::World;
using kestro::test::WorldKeeper;

// A development server as main() puts it together, on a data folder.
struct DevServer {
  // The world is declared first, so it is built before the three objects that work over it and is
  // destroyed after them.
  World world;
  // These three are optional so that the constructor body can load or seed the world before any of
  // them is built.
  std::optional<FileStore> files;
  std::optional<WorldKeeper> keeper;
  std::optional<FakeServer> server;

  explicit DevServer(const fs::path& folder) {
      // A folder that holds a saved world skips the seeding. That is why a second DevServer on the
      // same folder shows the first one's state and not a fresh demo.
      if (!kestro::test::load_world(world, folder)) {
          kestro::test::seed_demo(world);
          kestro::test::seed_demo_people(world);
      }
    files.emplace(folder / "files");
    // The keeper comes after the load or the seeding, so it is handed a world that is already
    // complete.
    keeper.emplace(world, folder);
    server.emplace();
    kestro::test::serve_files(*server, world, *files);
  }
  ~DevServer() {
    // The server goes first, so no request can change the world while the keeper shuts down. The
    // tests make no save call of their own: whatever the next DevServer is to find must be on disk
    // once this destructor has run.
    server.reset();
    keeper.reset();
  }
};

// Only the name is made here, with a random number to keep runs apart; the folder itself is
// created by whoever writes to it.
struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("kestro-dev-world-" + std::to_string(std::random_device{}()));
  ~TempFolder() {
    // With an error code remove_all reports trouble instead of throwing, which a destructor must
    // not do. A folder that was never created counts as nothing to remove.
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(DevServerWorld, ARestartKeepsSessionsMessagesAndFiles) {
  // Declared before both servers, so the folder is deleted after the last of them has closed.
  TempFolder folder;
  // These four outlive the inner block: they are all the test carries from the first server to the
  // second.
  std::string token;
  protocol::Snowflake channel;
  protocol::Snowflake attachment;
  std::string avatar_hash;
  {
    // The block ends the first server's life before the second begins, so the two never hold the
    // folder at once.
    DevServer first(folder.path);
    auto signed_in = first.world.login("ada", "kestro-ada");
    if (!signed_in) {
      // Whatever the demo's first account is: sign it in with a token of its own.
      auto user = first.world.read([](const kestro::test::WorldState& s) { return s.accounts.begin()->first; });
      // Issued by user id, so this way in needs no password.
      token = first.world.issue_token(user);
    } else {
      token = signed_in->token.expose();
    }
    auto me = first.world.user_for_token(token);
    ASSERT_TRUE(me.has_value());
    // Takes the first text channel found in any guild; a world without one gives the null id, and
    // the upload below would then fail.
    channel = first.world.read([&](const kestro::test::WorldState& s) {
      for (const auto& [id, g] : s.guilds)
        for (const auto& c : g.channels)
          if (c.kind == protocol::model::ChannelKind::Text) return c.id;
      return protocol::Snowflake();
    });
    // Finds the guild that owns the channel and puts the user in it, whichever account was signed
    // in. The inner read returns the id by value and is finished before add_member starts.
    first.world.add_member(first.world.read([&](const kestro::test::WorldState& s) {
      for (const auto& [id, g] : s.guilds)
        for (const auto& c : g.channels)
          if (c.id == channel) return id;
      return protocol::Snowflake();
    }), me->id);
    // Uploaded through the route, as the client sends it.
    RecordedRequest up;
    up.method = "POST";
    up.path = "/v1/channels/" + protocol::to_string(channel) + "/attachments";
    // The header carries the file name percent-encoded: %C3%B6 is the two UTF-8 bytes of "ö". The
    // record must hold the decoded name, while its url has it encoded again, behind the host named
    // here.
    up.headers = {{"Authorization", "Bearer " + token}, {"Host", "127.0.0.1:8787"},
                  {"Content-Type", "text/plain"}, {"X-Filename", "n%C3%B6tes.txt"}};
    up.body = "hello";
    // Called directly, without a socket. The result is optional, so having a value is checked
    // before the status.
    auto uploaded = kestro::test::answer_files(first.world, *first.files, up);
    ASSERT_TRUE(uploaded.has_value());
    ASSERT_EQ(uploaded->status, 201) << uploaded->body;
    auto record = protocol::json::from_bytes<protocol::model::Attachment>(uploaded->body);
    ASSERT_TRUE(record.has_value()) << uploaded->body;
    attachment = record->id;
    EXPECT_EQ(record->filename, "n\xc3\xb6tes.txt");
    EXPECT_EQ(record->url, "http://127.0.0.1:8787/v1/attachments/" + protocol::to_string(attachment) +
                               "/n%C3%B6tes.txt");
    RecordedRequest avatar;
    avatar.method = "PUT";
    avatar.path = "/v1/users/@me/avatar";
    avatar.headers = {{"Authorization", "Bearer " + token}, {"Content-Type", "image/png"}};
    // Three letters are enough for a picture here: the route is expected to accept them under the
    // declared type.
    avatar.body = "PNG";
    auto set = kestro::test::answer_files(first.world, *first.files, avatar);
    ASSERT_TRUE(set.has_value());
    auto user = protocol::json::from_bytes<protocol::model::User>(set->body);
    ASSERT_TRUE(user.has_value() && user->avatar.has_value()) << set->body;
    avatar_hash = *user->avatar;
    protocol::rest::CreateMessageRequest send;
    send.content = "kept across the restart";
    // Ties the upload to the message, so that the restart has to bring back the link between them
    // as well as both parts.
    send.attachment_ids = {attachment};
    ASSERT_TRUE(first.world.post_message(channel, me->id, send).has_value());
  }
  DevServer second(folder.path);
  // No new sign-in: the token issued by the first server has to be known to the second.
  auto me = second.world.user_for_token(token);
  ASSERT_TRUE(me.has_value()) << "the session did not outlast the restart";
  auto page = second.world.messages(channel, me->id, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(page.has_value());
  ASSERT_FALSE(page->empty());
  // Pages run from older to newer, so back() is the message posted last.
  EXPECT_EQ(page->back().content, "kept across the restart");
  ASSERT_EQ(page->back().attachments.size(), 1u);
  EXPECT_EQ(page->back().attachments[0].id, attachment);
  // Sends no Authorization header: files and pictures are fetched without a token.
  const auto get = [&](std::string path) {
    RecordedRequest r;
    r.method = "GET";
    r.path = std::move(path);
    return kestro::test::answer_files(second.world, *second.files, r);
  };
  auto file = get("/v1/attachments/" + protocol::to_string(attachment) + "/n%C3%B6tes.txt");
  ASSERT_TRUE(file.has_value());
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, "hello");
  auto picture = get("/v1/media/avatars/" + protocol::to_string(me->id) + "/" + avatar_hash);
  ASSERT_TRUE(picture.has_value());
  EXPECT_EQ(picture->body, "PNG");
  // Dots in the place of the hash are answered 404 and not followed up the folder tree.
  EXPECT_EQ(get("/v1/media/avatars/" + protocol::to_string(me->id) + "/../x")->status, 404);
  EXPECT_EQ(get("/v1/attachments/1/x")->status, 404);
}

// Friend requests, friendships and direct-message channels, with who has left one, come back
// after a restart; a channel left by one side stays open for the other.
TEST(DevServerWorld, ARestartKeepsFriendsAndDirectMessages) {
    TempFolder folder;
    std::map<std::string, std::string> token;
    std::map<std::string, protocol::Snowflake> id;
    // Captures the token map by reference, so it can be defined here and used once the sign-ins
    // below have filled the map.
    const auto call = [&](World& world, const std::string& who, std::string method,
                          std::string path, std::string body = {}) {
        RecordedRequest r;
        r.method = std::move(method);
        r.path = std::move(path);
        r.body = std::move(body);
        r.headers = {{"Authorization", "Bearer " + token[who]}};
        return kestro::test::answer_rest(world, r);
    };
    // "other kind" per relationship of `who`, and the ids of `who`'s open channels, both sorted.
    const auto ties = [&](World& world, const std::string& who) {
        std::vector<std::string> out;
        // to_json gives the kind with its quotes, so an entry reads: grace "outgoing".
        for (const auto& r : kestro::test::relationships_of(world, id[who]))
            out.push_back(r.user.username + " " + protocol::json::to_json(r.kind));
        std::sort(out.begin(), out.end());
        return out;
    };
    const auto dms = [&](World& world, const std::string& who) {
        std::vector<protocol::Snowflake> out;
        for (const auto& d : kestro::test::dms_of(world, id[who])) out.push_back(d.id);
        std::sort(out.begin(), out.end());
        return out;
    };
    protocol::Snowflake dm;
    std::vector<std::string> ada_ties, grace_ties;
    std::vector<protocol::Snowflake> ada_dms, linus_dms;
    {
        DevServer first(folder.path);
        for (const char* name : {"ada", "grace", "linus", "margaret"}) {
            auto auth = first.world.login(name, std::string("kestro-") + name);
            ASSERT_TRUE(auth.has_value()) << name;
            token[name] = auth->token.expose();
            id[name] = auth->user.id;
        }
        // Grace does not answer the request, so it stays pending: outgoing for Ada, incoming for
        // Grace.
        ASSERT_EQ(call(first.world, "ada", "POST", "/v1/users/@me/relationships",
                       R"({"username":"grace"})")
                      .status,
                  200);
        auto opened = call(first.world, "ada", "POST", "/v1/users/@me/dms",
                           R"({"recipientIds":[")" + protocol::to_string(id["grace"]) + R"("]})");
        auto channel = protocol::json::from_bytes<protocol::model::DmChannel>(opened.body);
        ASSERT_TRUE(channel.has_value()) << opened.body;
        dm = channel->id;
        ASSERT_LT(call(first.world, "ada", "POST",
                       "/v1/channels/" + protocol::to_string(dm) + "/messages",
                       R"({"content":"kept in the channel"})")
                      .status,
                  300);
        // Ada leaves the channel she has had with Linus since the demo began.
        const auto with_linus = dms(first.world, "linus");
        // With exactly one channel, with_linus[0] must be the one he shares with Ada.
        ASSERT_EQ(with_linus.size(), 1u);
        ASSERT_EQ(call(first.world, "ada", "DELETE",
                       "/v1/users/@me/dms/" + protocol::to_string(with_linus[0]))
                      .status,
                  204);
        // Taken after the last change, so these lists are the state the second server has to show.
        ada_ties = ties(first.world, "ada");
        grace_ties = ties(first.world, "grace");
        ada_dms = dms(first.world, "ada");
        linus_dms = dms(first.world, "linus");
        // Grace's entry comes from the request above; Linus and Margaret were already tied to Ada
        // by the seeded people.
        EXPECT_EQ(ada_ties, (std::vector<std::string>{R"(grace "outgoing")", R"(linus "friend")",
                                                      R"(margaret "incoming")"}));
        EXPECT_EQ(ada_dms, std::vector{dm});
    }
    DevServer second(folder.path);
    // Looks people up by the ids noted before the restart, so the ids must have survived too.
    EXPECT_EQ(ties(second.world, "ada"), ada_ties);
    EXPECT_EQ(ties(second.world, "grace"), grace_ties);
    EXPECT_EQ(dms(second.world, "ada"), ada_dms);
    EXPECT_EQ(dms(second.world, "linus"), linus_dms) << "left by Ada, the channel stays Linus's";
    auto read =
        call(second.world, "grace", "GET", "/v1/channels/" + protocol::to_string(dm) + "/messages");
    EXPECT_NE(read.body.find("kept in the channel"), std::string::npos)
        << read.status << " " << read.body;
}

// The set of those still in a channel is written sorted and read back in any order.
TEST(DevServerWorld, OpenRecipientsAreSavedSorted) {
    kestro::test::WorldState state;
    kestro::test::DmState dm;
    dm.channel.id = protocol::Snowflake(7);
    dm.open = {protocol::Snowflake(30), protocol::Snowflake(4)};
    state.dms.emplace(dm.channel.id, dm);
    const std::string text = kestro::test::world_to_json(state);
    // The order is by number: as text, "30" would come before "4".
    EXPECT_NE(text.find(R"("open":["4","30"])"), std::string::npos) << text;
    std::string shuffled = text;
    // The 10 is the length of ["4","30"]. The replacement reverses the order and repeats 30, and
    // reading must still give the set of two.
    shuffled.replace(shuffled.find(R"(["4","30"])"), 10, R"(["30","4","30"])");
    auto back = kestro::test::world_from_json(shuffled);
    ASSERT_TRUE(back.has_value()) << shuffled;
    EXPECT_EQ(back->dms.at(protocol::Snowflake(7)).open, dm.open);
}

TEST(DevServerWorld, AFolderWithoutASavedWorldLoadsNothing) {
  TempFolder folder;
  // The folder has to exist for the stream below to create a file in it.
  fs::create_directories(folder.path);
  World world;
  EXPECT_FALSE(kestro::test::load_world(world, folder.path));
  // The temporary stream closes at the end of the statement, so the broken text is on disk before
  // the next load. Unreadable JSON counts as no saved world.
  std::ofstream(folder.path / "world.json") << "{not json";
  EXPECT_FALSE(kestro::test::load_world(world, folder.path));
}

}  // namespace
