// kestro-dev-server: the fake chat server with the demo world, for running Kestro by hand.
#include <atomic>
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
    "             as a hostile server could send them\n"
    "  --crowd-avatars  gives every member of Crowd an avatar of their own (a 1-pixel PNG)\n"
    "  --hostile-images endless|huge|text  every user and guild gets an avatar or icon and a\n"
    "             banner, every channel with history a message with an image attachment, and\n"
    "             each such image is answered as a hostile server would: a PNG whose body never\n"
    "             ends, a PNG that declares 30000 by 30000 pixels, or a page of text called an image\n";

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

std::uint32_t crc32(std::string_view bytes) {
    std::uint32_t crc = 0xffffffffu;
    for (unsigned char c : bytes) {
        crc ^= c;
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xedb88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::string be32(std::uint32_t v) {
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
            static_cast<char>(v)};
}

// The signature and a valid header chunk of an RGBA PNG of that size.
std::string png_head(std::uint32_t width, std::uint32_t height) {
    const std::string body = "IHDR" + be32(width) + be32(height) + std::string("\x08\x06\0\0\0", 5);
    return std::string("\x89PNG\r\n\x1a\n", 8) + be32(13) + body + be32(crc32(body));
}

// A whole 1-by-1 PNG.
const std::string kPixelPng =
    png_head(1, 1) + std::string("\0\0\0\x0dIDAT\x78\x9c\x63\xf0\xea\xba\xf1\x1f\0\x05\x7a\x02\xac"
                                 "\x49\xe6\x82\xe2\0\0\0\0IEND\xae\x42\x60\x82",
                                 37);

void give_crowd_avatars(kestro::test::World& world, kestro::test::FileStore& files) {
    world.write([&](kestro::test::WorldState& s) {
        for (auto id : crowd_people) {
            const std::string hash = "c" + protocol::to_string(id);
            s.accounts.at(id).user.avatar = hash;
            const std::string key = fmt::format("media-avatars-{}-{}", protocol::to_string(id), hash);
            files.put(key, kPixelPng);
            files.put(key + ".type", "image/png");
        }
    });
}

// Every image the page shows is one hostile image.
void seed_hostile_images(kestro::test::World& world, const std::string& base) {
    // A new message in each channel with history, from its last author, with the picture.
    const auto channels = world.read([](const kestro::test::WorldState& s) {
        std::vector<std::pair<protocol::Snowflake, protocol::Snowflake>> out;
        for (const auto& [channel, messages] : s.messages)
            if (!messages.empty()) out.emplace_back(channel, messages.back().author_id);
        return out;
    });
    std::vector<protocol::Snowflake> added;
    for (const auto& [channel, author] : channels) added.push_back(world.add_message(channel, author, "a picture"));
    world.write([&](kestro::test::WorldState& s) {
        for (auto& [id, account] : s.accounts) {
            account.user.avatar = "hostile";
            account.user.banner = "hostile";
        }
        for (auto& [id, guild] : s.guilds) {
            guild.guild.icon = "hostile";
            guild.guild.banner = "hostile";
        }
        for (std::size_t i = 0; i < channels.size(); ++i) {
            auto& m = s.messages.at(channels[i].first).back();
            if (m.id != added[i]) continue;
            protocol::model::Attachment a;
            a.id = m.id;
            a.filename = "hostile.png";
            a.content_type = "image/png";
            a.size_bytes = 4096;
            a.width = 64;
            a.height = 64;
            a.url = base + "/v1/attachments/" + protocol::to_string(a.id) + "/hostile.png";
            m.attachments.push_back(a);
        }
    });
}

kestro::test::Reply hostile_image(std::string_view kind) {
    kestro::test::Reply reply;
    reply.headers.emplace_back("Content-Type", kind == "text" ? "text/html" : "image/png");
    if (kind == "endless") {
        reply.chunked = true;
        // After the header, one private ancillary chunk again and again: each is valid, so a
        // decoder skips it and waits for the image data, holding all it was sent.
        reply.body = png_head(64, 64);
        const std::string chunk = "prVt" + std::string(64 << 10, 'k');
        reply.endless = be32(64 << 10) + chunk + be32(crc32(chunk));
    } else if (kind == "huge") {
        reply.body = png_head(30000, 30000) + kPixelPng.substr(33);
    } else {
        reply.body = "<html><body>not a picture</body></html>";
    }
    return reply;
}

}  // namespace

int main(int argc, char** argv) {
  std::string listen_text = "127.0.0.1:8787";
  bool offer_update = false;
  std::optional<std::filesystem::path> data_folder;
  kestro::test::MediaServer media;
  std::optional<std::filesystem::path> media_secret_file;
  std::size_t crowd_members = 0, crowd_channels = 0, mention_messages = 0, mentions_each = 0;
  bool crowd_avatars = false;
  std::string hostile_images;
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
    } else if (arg == "--crowd-avatars") {
        crowd_avatars = true;
    } else if (arg == "--hostile-images" && i + 1 < argc &&
               (std::string_view(argv[i + 1]) == "endless" || std::string_view(argv[i + 1]) == "huge" ||
                std::string_view(argv[i + 1]) == "text")) {
        hostile_images = argv[++i];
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
  if (crowd_avatars) give_crowd_avatars(world, *files);
  if (!hostile_images.empty()) seed_hostile_images(world, server->url());
  // The file routes in front of the others, as serve_files puts them, with the image requests
  // counted (said when the server stops).
  std::atomic<std::uint64_t> image_requests{0};
  server->set_default([&world, &files, &image_requests, kind = hostile_images](const kestro::test::RecordedRequest& req) {
    const bool image =
        req.method == "GET" && (req.path.starts_with("/v1/media/") || req.path.starts_with("/v1/attachments/"));
    if (image) ++image_requests;
    if (image && !kind.empty()) return hostile_image(kind);
    if (auto reply = kestro::test::answer_files(world, *files, req)) return std::move(*reply);
    return kestro::test::answer_rest(world, req);
  });
  kestro::test::serve_updates(*server, std::move(release));
  kestro::test::Gateway gateway(world);
  gateway.attach(*server);
  fmt::print("kestro-dev-server listening on {}\n", server->url());
  std::fflush(stdout);

  int signal = 0;
  sigwait(&stop_signals, &signal);
  fmt::print("kestro-dev-server stopping ({} image requests)\n", image_requests.load());
  server.reset();
  keeper.reset();  // the last write, once nothing changes the world any more
  return 0;
}
