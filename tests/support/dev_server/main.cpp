// kestro-dev-server: the fake chat server with the demo world, for running Kestro by hand.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <pthread.h>

#include "support/fake_server.hpp"
#include "support/files.hpp"
#include "support/gateway.hpp"
#include "support/persistence.hpp"
#include "support/rest_api.hpp"
#include "support/rest_people.hpp"
#include "support/update_feed.hpp"
#include "support/world.hpp"

namespace {

constexpr std::string_view kUsage =
    "usage: kestro-dev-server [--listen ADDRESS:PORT] [--data FOLDER] [--offer-update]\n"
    "                         [--media-server URL --media-key KEY --media-secret-file FILE]\n"
    "                         [--crowd MEMBERS,CHANNELS [--mentions MESSAGES,EACH]]\n"
    "  --listen   where to listen (default 127.0.0.1:8787; port 0 picks a free one)\n"
    "  --data     keep the world (users, sessions, guilds, messages, files) in FOLDER, so that a\n"
    "             restart keeps them; without it the demo world starts afresh each time\n"
    "  --offer-update  offer the signed development release to each installation once\n"
    "  --media-server  the LiveKit server that voice joins go to (ws:// or wss://), with the\n"
    "             API key and a file holding its secret, which signs the room tokens\n"
    "  --crowd MEMBERS,CHANNELS  also a guild \"Crowd\" of that many members and text channels\n"
    "             with 100 messages of history each, owned by `crowd` (password kestro-crowd)\n"
    "  --mentions MESSAGES,EACH  also a channel \"mentions\" in Crowd whose history holds that many\n"
    "             messages of EACH member mentions, far beyond what the server itself would take,\n"
    "             as a hostile server could send them\n";

struct Listen {
  std::string address;
  std::uint16_t port = 0;
};

// "host:port" with a numeric IPv4 host or a bracketed IPv6 one.
std::optional<Listen> parse_listen(std::string_view text) {
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string host(text.substr(0, colon));
  if (host.size() > 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  auto digits = text.substr(colon + 1);
  if (digits.empty() || digits.size() > 5) return std::nullopt;
  unsigned port = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    port = port * 10 + static_cast<unsigned>(c - '0');
  }
  if (port > 65535) return std::nullopt;  // 0: any free port, named in the first output line
  return Listen{host, static_cast<std::uint16_t>(port)};
}

// The crowd's guild and people, for the channels seeded after it.
protocol::Snowflake crowd_guild{0};
std::vector<protocol::Snowflake> crowd_people;

// A large guild for measuring the app: `crowd` owns it, every member is an account of its own.
void seed_crowd(kestro::test::World& world, std::size_t members, std::size_t channels) {
    const auto owner = world.add_user("crowd", "kestro-crowd", "crowd@example.com", "Crowd Owner");
    const auto guild = world.add_guild("Crowd", owner);
    std::vector<protocol::Snowflake> people{owner};
    for (std::size_t i = 1; i < members; ++i) {
        const auto user =
            world.add_user(fmt::format("member{:05}", i), fmt::format("kestro-member{}", i));
        world.add_member(guild, user);
        people.push_back(user);
    }
    crowd_guild = guild;
    crowd_people = people;
    for (std::size_t c = 0; c < channels; ++c) {
        const auto channel = world.add_channel(guild, fmt::format("room-{:02}", c));
        for (std::size_t m = 0; m < 100; ++m)
            world.add_message(
                channel, people[(c * 131 + m * 17) % people.size()],
                fmt::format("message {} in room {}: a line of ordinary chat text", m, c));
    }
}

// A channel of messages no honest server stores (the message length bound would refuse them):
// each mentions `each` members, cycling through the crowd.
void seed_mentions(kestro::test::World& world, std::size_t messages, std::size_t each) {
    const auto channel = world.add_channel(crowd_guild, "mentions");
    std::size_t next = 0;
    for (std::size_t m = 0; m < messages; ++m) {
        std::string content;
        for (std::size_t i = 0; i < each; ++i, ++next) {
            if (i > 0) content += ' ';
            content += fmt::format("<@{}>", protocol::to_string(crowd_people[next % crowd_people.size()]));
        }
        world.add_message(channel, crowd_people[1 % crowd_people.size()], std::move(content));
    }
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_text = "127.0.0.1:8787";
  bool offer_update = false;
  std::optional<std::filesystem::path> data_folder;
  kestro::test::MediaServer media;
  std::optional<std::filesystem::path> media_secret_file;
  std::size_t crowd_members = 0, crowd_channels = 0, mention_messages = 0, mentions_each = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage.data(), stdout);
      return 0;
    }
    if (arg == "--offer-update") {
        offer_update = true;
    } else if (arg == "--listen" && i + 1 < argc) {
        listen_text = argv[++i];
    } else if (arg.starts_with("--listen=")) {
        listen_text = std::string(arg.substr(9));
    } else if (arg == "--media-server" && i + 1 < argc) {
        media.url = argv[++i];
    } else if (arg == "--media-key" && i + 1 < argc) {
        media.api_key = argv[++i];
    } else if (arg == "--media-secret-file" && i + 1 < argc) {
        media_secret_file = argv[++i];
    } else if (arg == "--crowd" && i + 1 < argc) {
        if (std::sscanf(argv[++i], "%zu,%zu", &crowd_members, &crowd_channels) != 2 ||
            crowd_members == 0 || crowd_channels == 0) {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
    } else if (arg == "--mentions" && i + 1 < argc) {
        if (std::sscanf(argv[++i], "%zu,%zu", &mention_messages, &mentions_each) != 2 || mention_messages == 0 ||
            mentions_each == 0) {
            std::fputs(kUsage.data(), stderr);
            return 2;
        }
    } else if (arg == "--data" && i + 1 < argc) {
        data_folder = argv[++i];
    } else if (arg.starts_with("--data=")) {
        data_folder = std::string(arg.substr(7));
    } else {
        std::fputs(kUsage.data(), stderr);
        return 2;
    }
  }
  // The secret comes from a file, so that it shows in no process list.
  if (!media.url.empty() || !media.api_key.empty() || media_secret_file) {
    std::ifstream in(media_secret_file.value_or(""), std::ios::binary);
    std::getline(in, media.api_secret);
    if (!(media.url.starts_with("ws://") || media.url.starts_with("wss://")) ||
        media.api_key.empty() || media.api_secret.empty()) {
      fmt::print(stderr,
                 "kestro-dev-server: --media-server needs a ws:// or wss:// address, "
                 "--media-key and a readable, non-empty --media-secret-file\n");
      return 2;
    }
  }
  auto listen = parse_listen(listen_text);
  if (!listen) {
    fmt::print(stderr, "kestro-dev-server: not an ADDRESS:PORT: {}\n", listen_text);
    return 2;
  }

  // A shell starts background jobs with SIGINT ignored, and an ignored signal never reaches
  // sigwait: take the default back so that Ctrl-C and `kill -INT` stop the server either way.
  std::signal(SIGINT, SIG_DFL);
  std::signal(SIGTERM, SIG_DFL);
  // Block the stop signals before any thread starts, so that only sigwait below receives them.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  kestro::test::World world;
  std::optional<kestro::test::FileStore> files;
  std::optional<kestro::test::WorldKeeper> keeper;
  try {
    if (data_folder && kestro::test::load_world(world, *data_folder)) {
      fmt::print("kestro-dev-server: the world saved in {} is back\n", data_folder->string());
    } else {
      kestro::test::seed_demo(world);
      kestro::test::seed_demo_people(world);
      if (crowd_members > 0) seed_crowd(world, crowd_members, crowd_channels);
      if (crowd_members > 0 && mention_messages > 0) seed_mentions(world, mention_messages, mentions_each);
    }
    files.emplace(data_folder ? std::optional(*data_folder / "files") : std::nullopt);
    if (data_folder) keeper.emplace(world, *data_folder);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestro-dev-server: cannot keep the world in {}: {}\n",
               data_folder ? data_folder->string() : std::string(), e.what());
    return 1;
  }
  // Read before the server listens: a request must not find the feed missing.
  // Only on request: a test's program must not be replaced under it.
  std::optional<kestro::test::UpdateRelease> release;
  if (offer_update) release = kestro::test::load_update_release(KESTRO_DEV_RELEASE_DIR);
  std::optional<kestro::test::FakeServer> server;
  try {
    server.emplace(listen->port, listen->address);
  } catch (const std::exception& e) {
    fmt::print(stderr, "kestro-dev-server: cannot listen on {}: {}\n", listen_text, e.what());
    return 1;
  }
  // Nothing here reads the record, and it would keep every upload's bytes as long as the server runs.
  server->keep_record(false);
  if (!media.url.empty()) world.set_media_server(media);
  kestro::test::serve_files(*server, world, *files);
  kestro::test::serve_updates(*server, std::move(release));
  kestro::test::Gateway gateway(world);
  gateway.attach(*server);
  fmt::print("kestro-dev-server listening on {}\n", server->url());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  fmt::print("kestro-dev-server stopping\n");
  server.reset();
  keeper.reset();  // the last write, once nothing changes the world any more
  return 0;
}
