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

namespace {

namespace fs = std::filesystem;
using kestro::test::FakeServer;
using kestro::test::FileStore;
using kestro::test::RecordedRequest;
using kestro::test::World;
using kestro::test::WorldKeeper;

// A development server as main() puts it together, on a data folder.
struct DevServer {
  World world;
  std::optional<FileStore> files;
  std::optional<WorldKeeper> keeper;
  std::optional<FakeServer> server;

  explicit DevServer(const fs::path& folder) {
    if (!kestro::test::load_world(world, folder)) kestro::test::seed_demo(world);
    files.emplace(folder / "files");
    keeper.emplace(world, folder);
    server.emplace();
    kestro::test::serve_files(*server, world, *files);
  }
  ~DevServer() {
    server.reset();
    keeper.reset();
  }
};

struct TempFolder {
  fs::path path = fs::temp_directory_path() / ("kestro-dev-world-" + std::to_string(std::random_device{}()));
  ~TempFolder() {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  }
};

TEST(DevServerWorld, ARestartKeepsSessionsMessagesAndFiles) {
  TempFolder folder;
  std::string token;
  protocol::Snowflake channel;
  protocol::Snowflake attachment;
  std::string avatar_hash;
  {
    DevServer first(folder.path);
    auto signed_in = first.world.login("ada", "kestro-ada");
    if (!signed_in) {
      // Whatever the demo's first account is: sign it in with a token of its own.
      auto user = first.world.read([](const kestro::test::WorldState& s) { return s.accounts.begin()->first; });
      token = first.world.issue_token(user);
    } else {
      token = signed_in->token.expose();
    }
    auto me = first.world.user_for_token(token);
    ASSERT_TRUE(me.has_value());
    channel = first.world.read([&](const kestro::test::WorldState& s) {
      for (const auto& [id, g] : s.guilds)
        for (const auto& c : g.channels)
          if (c.kind == protocol::model::ChannelKind::Text) return c.id;
      return protocol::Snowflake();
    });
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
    up.headers = {{"Authorization", "Bearer " + token}, {"Host", "127.0.0.1:8787"},
                  {"Content-Type", "text/plain"}, {"X-Filename", "n%C3%B6tes.txt"}};
    up.body = "hello";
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
    avatar.body = "PNG";
    auto set = kestro::test::answer_files(first.world, *first.files, avatar);
    ASSERT_TRUE(set.has_value());
    auto user = protocol::json::from_bytes<protocol::model::User>(set->body);
    ASSERT_TRUE(user.has_value() && user->avatar.has_value()) << set->body;
    avatar_hash = *user->avatar;
    protocol::rest::CreateMessageRequest send;
    send.content = "kept across the restart";
    send.attachment_ids = {attachment};
    ASSERT_TRUE(first.world.post_message(channel, me->id, send).has_value());
  }
  DevServer second(folder.path);
  auto me = second.world.user_for_token(token);
  ASSERT_TRUE(me.has_value()) << "the session did not outlast the restart";
  auto page = second.world.messages(channel, me->id, std::nullopt, std::nullopt, 50);
  ASSERT_TRUE(page.has_value());
  ASSERT_FALSE(page->empty());
  EXPECT_EQ(page->back().content, "kept across the restart");
  ASSERT_EQ(page->back().attachments.size(), 1u);
  EXPECT_EQ(page->back().attachments[0].id, attachment);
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
  EXPECT_EQ(get("/v1/media/avatars/" + protocol::to_string(me->id) + "/../x")->status, 404);
  EXPECT_EQ(get("/v1/attachments/1/x")->status, 404);
}

TEST(DevServerWorld, AFolderWithoutASavedWorldLoadsNothing) {
  TempFolder folder;
  fs::create_directories(folder.path);
  World world;
  EXPECT_FALSE(kestro::test::load_world(world, folder.path));
  std::ofstream(folder.path / "world.json") << "{not json";
  EXPECT_FALSE(kestro::test::load_world(world, folder.path));
}

}  // namespace
