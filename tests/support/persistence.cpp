/*
 * Saves the whole WorldState as JSON in one file and loads it again. The Record and Codec
 * specialisations give the JSON form of the state's types, and world_to_json and world_from_json
 * convert through them. load_world fills a World from the folder, and a WorldKeeper then writes it
 * back at intervals from its own thread and once more when destroyed. Load first and create the
 * keeper afterwards: otherwise it could save a changed world over the file that is still to be
 * read.
 */
#include "support/persistence.hpp"

#include <cstdio>
#include <fstream>
#include <set>
#include <system_error>
#include <tuple>
#include <vector>

#include "protocol/json/json.hpp"

template <>
struct protocol::json::Record<kestro::test::Account> {
  using S = kestro::test::Account;
  static constexpr std::string_view name = "Account";
  static constexpr auto fields = std::tuple{
      field("user", &S::user),
      field("email", &S::email),
      field("password", &S::password),
  };
};

template <>
struct protocol::json::Record<kestro::test::GuildState> {
  using S = kestro::test::GuildState;
  static constexpr std::string_view name = "GuildState";
  static constexpr auto fields = std::tuple{
      field("guild", &S::guild),
      field("channels", &S::channels),
      field("roles", &S::roles),
      field("members", &S::members),
  };
};

// A set goes to the file as its sorted sequence; reading takes any order and drops repeats.
// Only the saved world holds sets, so the codec lives here rather than in the wire layer.
template <class T, class Cmp, class Alloc>
struct protocol::json::Codec<std::set<T, Cmp, Alloc>> {
    using Set = std::set<T, Cmp, Alloc>;
    using Seq = Codec<std::vector<T>>;
    static std::string expected() { return Seq::expected(); }
    static Status read(Reader& r, Set& out) {
        std::vector<T> items;
        KESTRO_JSON_TRY(Seq::read(r, items));
        // Replaces what out held rather than adding to it. Reading [3,1,3] gives the set {1,3},
        // which is written back as [1,3].
        out = Set(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return Status::success();
    }
    static Status read(const Value& v, Mode m, Set& out) {
        std::vector<T> items;
        KESTRO_JSON_TRY(Seq::read(v, m, items));
        out = Set(std::make_move_iterator(items.begin()), std::make_move_iterator(items.end()));
        return Status::success();
    }
    static void write(Writer& w, const Set& v) {
        Seq::write(w, std::vector<T>(v.begin(), v.end()));
    }
};

template <>
struct protocol::json::Record<kestro::test::FriendTie> {
    using S = kestro::test::FriendTie;
    static constexpr std::string_view name = "FriendTie";
    static constexpr auto fields = std::tuple{
        field("from", &S::from),
        field("to", &S::to),
        field("accepted", &S::accepted),
        field("since", &S::since),
    };
};

template <>
struct protocol::json::Record<kestro::test::DmState> {
    using S = kestro::test::DmState;
    static constexpr std::string_view name = "DmState";
    static constexpr auto fields = std::tuple{
        field("channel", &S::channel),
        field("open", &S::open),
    };
};

template <>
struct protocol::json::Record<kestro::test::WorldState> {
  using S = kestro::test::WorldState;
  static constexpr std::string_view name = "WorldState";
  // The JSON keys are given as text, apart from the member names (sessionAgents for
  // session_agents). Changing a key changes the file format, even if the member keeps its name.
  static constexpr auto fields = std::tuple{
      field("accounts", &S::accounts),
      field("guilds", &S::guilds),
      field("messages", &S::messages),
      field("sessions", &S::sessions),
      field("sessionAgents", &S::session_agents, In::Defaulted),
      field("invites", &S::invites, In::Defaulted),
      field("bots", &S::bots, In::Defaulted),
      field("operators", &S::operators, In::Defaulted),
      field("attachments", &S::attachments, In::Defaulted),
      field("ties", &S::ties, In::Defaulted),
      field("dms", &S::dms, In::Defaulted),
  };
};

namespace kestro::test {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kFile = "world.json";

}  // namespace

std::string world_to_json(const WorldState& state) {
  return protocol::json::to_json(state);
}

std::optional<WorldState> world_from_json(std::string_view text) {
  auto state = protocol::json::from_bytes<WorldState>(text);
  if (!state) return std::nullopt;
  return std::move(*state);
}

// Returns false both when the file cannot be opened and when its text does not decode; in either
// case the world is left as it was. On success the loaded state replaces the old one entirely.
bool load_world(World& world, const fs::path& folder) {
  std::ifstream in(folder / kFile, std::ios::binary);
  if (!in) return false;
  const std::string text(std::istreambuf_iterator<char>(in), {});
  auto state = world_from_json(text);
  if (!state) return false;
  world.write([&](WorldState& s) { s = std::move(*state); });
  return true;
}

WorldKeeper::WorldKeeper(World& world, fs::path folder, std::chrono::milliseconds interval)
    : world_(world), folder_(std::move(folder)), interval_(interval) {
  fs::create_directories(folder_);
  // The baseline for save's comparison. It is set before the thread starts, so it needs no lock
  // here.
  last_written_ = world_.read([](const WorldState& s) { return world_to_json(s); });
  thread_ = std::thread([this] { run(); });
}

WorldKeeper::~WorldKeeper() {
  {
    // The lock is released before the join, because run must take m_ again to see stop_ and
    // finish. The last save comes after the join and catches changes made since the previous
    // interval.
    std::lock_guard l(m_);
    stop_ = true;
  }
  wake_.notify_all();
  thread_.join();
  save();
}

void WorldKeeper::save() {
  const std::string text = world_.read([](const WorldState& s) { return world_to_json(s); });
  std::lock_guard l(m_);
  // Unchanged text is not written again, unless the file is missing; so a new folder gets its file
  // even if the world never changes.
  if (text == last_written_ && fs::exists(folder_ / kFile)) return;
  const fs::path temporary = folder_ / (std::string(kFile) + ".part");
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    out << text;
    out.flush();
    // The flush above brings out errors still hidden in the buffer. On failure the old world.json
    // stays in place and last_written_ keeps its value, so the next save tries again; a failed
    // rename below works the same way.
    if (!out) return;
  }
  std::error_code ec;
  fs::rename(temporary, folder_ / kFile, ec);
  if (!ec) last_written_ = text;
}

void WorldKeeper::run() {
  std::unique_lock l(m_);
  while (!stop_) {
    // The wait ends early only for stop_, which is also tested before sleeping, so a stop
    // requested during a save is not missed. Otherwise it times out and a save is due.
    wake_.wait_for(l, interval_, [this] { return stop_; });
    if (stop_) break;
    // save locks m_ itself, so holding it across the call would deadlock.
    l.unlock();
    save();
    l.lock();
  }
}

}  // namespace kestro::test
