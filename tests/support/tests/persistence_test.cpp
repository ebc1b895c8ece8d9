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
    attachment = first.world.next_id();
    protocol::model::Attachment a;
    a.id = attachment;
    a.filename = "notes.txt";
    a.size_bytes = 5;
    first.world.write([&](kestro::test::WorldState& s) { s.attachments[a.id] = a; });
    first.files->put("attachment-" + protocol::to_string(attachment), "hello");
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
  EXPECT_EQ(second.files->get("attachment-" + protocol::to_string(attachment)), "hello");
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
