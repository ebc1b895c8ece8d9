/*
 * Stores uploaded bytes under string keys and answers the HTTP routes that write and read them.
 * serve_files gives a request to answer_files, which picks a handler from the path segments; a
 * request that matches no file route goes on to answer_rest. The handlers split what they keep:
 * bytes go to the FileStore, while attachment records and current image hashes go into the World.
 * The two halves meet through the key, which upload and set_image build and which download and
 * media rebuild from the URL.
 */
#include "support/files.hpp"

#include <algorithm>
#include <fstream>
#include <random>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "protocol/json/json.hpp"
#include "server_core/permissions.hpp"
#include "support/rest_api.hpp"
#include "support/rest_reply.hpp"

namespace kestro::test {

namespace fs = std::filesystem;
using protocol::ApiError;
using protocol::Permissions;
using protocol::Snowflake;
using protocol::gateway::event::Event;
using protocol::gateway::event::Kind;
using protocol::model::Attachment;
using rest_reply::error_reply;

// An existing folder is fine; one that cannot be created makes the constructor throw.
FileStore::FileStore(std::optional<fs::path> folder) : folder_(std::move(folder)) {
  if (folder_) fs::create_directories(*folder_);
}

// Keys are made by this file only (digits, letters and "-"), never from a client's text.
std::optional<fs::path> FileStore::path_of(const std::string& key) const {
  if (!folder_) return std::nullopt;
  return *folder_ / key;
}

// From a view: written to a file, the bytes are never copied (an upload may be large).
void FileStore::put(const std::string& key, std::string_view bytes) {
  std::lock_guard l(m_);
  if (auto path = path_of(key)) {
    // The bytes go to a ".part" file first and get their real name by the rename, so a file
    // already at the key's path is replaced in one step rather than refilled in place. The inner
    // scope closes the stream, and so flushes it, before the rename.
    const fs::path temporary = path->string() + ".part";
    {
      std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    }
    std::error_code ignored;
    fs::rename(temporary, *path, ignored);
    return;
  }
  memory_[key] = std::string(bytes);
}

// Returns the whole content as a copy, or nullopt when the key has no file or no memory entry. The
// lock keeps a read from overlapping a put or remove on the same store.
std::optional<std::string> FileStore::get(const std::string& key) const {
  std::lock_guard l(m_);
  if (auto path = path_of(key)) {
    std::ifstream in(*path, std::ios::binary);
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  auto it = memory_.find(key);
  if (it == memory_.end()) return std::nullopt;
  return it->second;
}

// An unknown key is not an error, in the folder or in memory.
void FileStore::remove(const std::string& key) {
  std::lock_guard l(m_);
  if (auto path = path_of(key)) {
    std::error_code ignored;
    fs::remove(*path, ignored);
    return;
  }
  memory_.erase(key);
}

namespace {

// The kinds the media route accepts. They must match the strings answer_files passes to set_image:
// a kind missing here could be stored but would be answered with NotFound.
constexpr std::string_view kMediaKinds[] = {"avatars", "banners", "icons", "guild-banners"};

// Keeps the unreserved URL characters and writes any other byte as "%" and two hex digits: "a
// b.txt" becomes "a%20b.txt". The loop variable is unsigned so that a byte above 127, such as
// 0xC3, formats as "%C3" and not as a negative number.
std::string percent_encode(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

// A request without a token and one whose token the world does not know both give nullopt, which
// the callers answer with Unauthorized.
std::optional<protocol::model::User> signed_in(World& world, const RecordedRequest& req) {
  auto token = bearer(req);
  return token ? world.user_for_token(*token) : std::nullopt;
}

// The base the client used, so that the attachment's address lies under its own server address.
std::string base_of(const RecordedRequest& req) {
  return "http://" + req.header("Host").value_or("127.0.0.1");
}

// The value is random, not computed from the image, so setting the same picture twice gives two
// different hashes and thus two addresses. It is padded to 16 hex digits: 255 would become
// "00000000000000ff". The mutex is needed because the generator is shared by all callers.
std::string new_hash() {
  static std::mt19937_64 random{std::random_device{}()};
  static std::mutex m;
  std::lock_guard l(m);
  return fmt::format("{:016x}", random());
}

Reply bytes_reply(std::string bytes, std::string type) {
  Reply r;
  r.status = 200;
  r.body = std::move(bytes);
  r.headers.push_back({"Content-Type", std::move(type)});
  return r;
}

// The id is drawn first because both the store key and the address contain it. The bytes are
// stored before the record, so a download that finds the record does not come too early for them.
// A channel the user cannot view is answered like a missing one.
Reply upload(World& world, FileStore& files, const RecordedRequest& req, Snowflake channel) {
  auto me = signed_in(world, req);
  if (!me) return error_reply(ApiError::Unauthorized{});
  if (!world.can_view(channel, me->id)) return error_reply(ApiError::NotFound{});
  Attachment a;
  a.id = world.next_id();
  a.filename = percent_decode(req.header("X-Filename").value_or("file"));
  // Covers a header that is present but empty; value_or covers only an absent one.
  if (a.filename.empty()) a.filename = "file";
  a.content_type = req.header("Content-Type");
  a.size_bytes = req.body.size();
  // The name is encoded again because it was decoded from the header. It only decorates the
  // address: download finds the attachment by id alone.
  a.url = base_of(req) + "/v1/attachments/" + protocol::to_string(a.id) + "/" + percent_encode(a.filename);
  files.put("attachment-" + protocol::to_string(a.id), req.body);
  world.write([&](WorldState& s) { s.attachments[a.id] = a; });
  return Reply::json(201, protocol::json::to_json(a));
}

Reply download(World& world, FileStore& files, Snowflake id) {
  // The record is copied out, since a reference into the map must not be used after the read has
  // ended.
  auto record = world.read([&](const WorldState& s) -> std::optional<Attachment> {
    auto it = s.attachments.find(id);
    if (it == s.attachments.end()) return std::nullopt;
    return it->second;
  });
  auto bytes = files.get("attachment-" + protocol::to_string(id));
  if (!record || !bytes) return error_reply(ApiError::NotFound{});
  return bytes_reply(std::move(*bytes), record->content_type.value_or("application/octet-stream"));
}

// PUT sets, DELETE removes the image; the user or guild with its new hash.
Reply set_image(World& world, FileStore& files, const RecordedRequest& req, std::string_view kind,
                std::optional<Snowflake> guild) {
  auto me = signed_in(world, req);
  if (!me) return error_reply(ApiError::Unauthorized{});
  std::optional<std::string> hash;
  // On DELETE the hash stays empty, and assigning that empty value below clears the image field.
  if (req.method == "PUT") hash = new_hash();
  const Snowflake owner = guild.value_or(me->id);
  // For an avatar of user 42 the full key reads "media-avatars-42-" plus the hash. The parts and
  // their order must match the key that media builds.
  std::string key_base = fmt::format("media-{}-{}-", kind, protocol::to_string(owner));
  if (hash) {
    files.put(key_base + *hash, req.body);
    // Images have no record in the World that could hold their content type, so it is stored as a
    // second entry next to the bytes.
    files.put(key_base + *hash + ".type", req.header("Content-Type").value_or("application/octet-stream"));
  }
  if (!guild) {
    auto user = world.write([&](WorldState& s) -> std::optional<protocol::model::User> {
      auto it = s.accounts.find(me->id);
      if (it == s.accounts.end()) return std::nullopt;
      (kind == "avatars" ? it->second.user.avatar : it->second.user.banner) = hash;
      return it->second.user;
    });
    if (!user) return error_reply(ApiError::NotFound{});
    // The own sessions learn of the new picture as of any other profile change.
    world.announce(UsersEvent{{me->id}, Event::of<Kind::UserUpdate>(*user)});
    return Reply::json(200, protocol::json::to_json(*user));
  }
  // A guild's pictures are changed with MANAGE_GUILD, as its name is; its members hear of it.
  auto changed = world.write([&](WorldState& s) -> World::Result<protocol::model::Guild> {
    // The membership and rights checks run in the same write as the change, so neither can be
    // altered in between. A non-member gets the same NotFound as for an unknown guild; a member
    // without the right gets Forbidden.
    auto it = s.guilds.find(*guild);
    if (it == s.guilds.end()) return std::unexpected(ApiError::NotFound{});
    GuildState& g = it->second;
    auto member = std::ranges::find_if(g.members, [&](const auto& m) { return m.user_id == me->id; });
    if (member == g.members.end()) return std::unexpected(ApiError::NotFound{});
    const auto rights = server_core::PermissionResolver(g.guild, g.roles).base_permissions(*member);
    if (g.guild.owner_id != me->id && !rights.contains(Permissions::ADMINISTRATOR) &&
        !rights.contains(Permissions::MANAGE_GUILD))
      return std::unexpected(ApiError::Forbidden{});
    (kind == "icons" ? g.guild.icon : g.guild.banner) = hash;
    return g.guild;
  });
  if (!changed) return error_reply(changed.error());
  // The empty last list addresses nobody by name, which the gateway takes as every session whose
  // user can get a snapshot of the guild.
  world.announce(GuildChanged{*guild, Event::of<Kind::GuildUpdate>(*changed), {}});
  return Reply::json(200, protocol::json::to_json(*changed));
}

Reply media(FileStore& files, std::string_view kind, std::string_view owner, std::string_view hash) {
  const std::string key = fmt::format("media-{}-{}-{}", kind, owner, hash);
  auto bytes = files.get(key);
  if (!bytes) return error_reply(ApiError::NotFound{});
  // Only missing bytes make the image NotFound; a missing type entry falls back to the generic
  // type.
  return bytes_reply(std::move(*bytes), files.get(key + ".type").value_or("application/octet-stream"));
}

// Filters the URL segments that media puts into a store key, which may become a file name. Decimal
// ids and 16-digit hashes pass, while "/", "." and "-" do not, so a segment can neither name
// another folder nor shift the parts of the key.
bool plain_word(std::string_view s) {
  if (s.empty() || s.size() > 40) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z'))) return false;
  return true;
}

}  // namespace

std::optional<Reply> answer_files(World& world, FileStore& files, const RecordedRequest& req) {
  const auto seg = split_path(req.path);
  const auto& m = req.method;
  // Must stay first, because the tests below index seg[1] and seg[2] without checking the size
  // again.
  if (seg.size() < 3 || seg[0] != "v1") return std::nullopt;
  if (seg.size() == 4 && seg[1] == "channels" && seg[3] == "attachments" && m == "POST") {
    auto channel = Snowflake::parse(seg[2]);
    if (!channel) return error_reply(ApiError::NotFound{});
    return upload(world, files, req, *channel);
  }
  // The file name may be left out or differ: "/v1/attachments/42" and "/v1/attachments/42/a.png"
  // give the same bytes.
  if (seg.size() >= 3 && seg[1] == "attachments" && m == "GET") {
    auto id = Snowflake::parse(seg[2]);
    if (!id) return error_reply(ApiError::NotFound{});
    return download(world, files, *id);
  }
  if (seg.size() == 4 && seg[1] == "users" && seg[2] == "@me" && (seg[3] == "avatar" || seg[3] == "banner") &&
      (m == "PUT" || m == "DELETE")) {
    return set_image(world, files, req, seg[3] == "avatar" ? "avatars" : "banners", std::nullopt);
  }
  if (seg.size() == 4 && seg[1] == "guilds" && (seg[3] == "icon" || seg[3] == "banner") &&
      (m == "PUT" || m == "DELETE")) {
    auto guild = Snowflake::parse(seg[2]);
    if (!guild) return error_reply(ApiError::NotFound{});
    return set_image(world, files, req, seg[3] == "icon" ? "icons" : "guild-banners", *guild);
  }
  // A GET under "media" is always answered here, with NotFound when its shape is wrong, and never
  // passed on to the other routes.
  if (seg[1] == "media" && m == "GET") {
    const bool known = std::ranges::find(kMediaKinds, seg[2]) != std::end(kMediaKinds);
    if (seg.size() != 5 || !known || !plain_word(seg[3]) || !plain_word(seg[4]))
      return error_reply(ApiError::NotFound{});
    return media(files, seg[2], seg[3], seg[4]);
  }
  return std::nullopt;
}

void serve_files(FakeServer& server, World& world, FileStore& files) {
  server.set_default([&world, &files](const RecordedRequest& req) {
    if (auto reply = answer_files(world, files, req)) return std::move(*reply);
    return answer_rest(world, req);
  });
}

}  // namespace kestro::test
