// Keeps the development server's world in a folder, so that a restart keeps everyone signed in
// and every message, guild and uploaded file: the world is written as one JSON file whenever it
// changed (checked about once a second, and once more when the keeper stops), replaced
// atomically so that a crash leaves the last whole copy.
//
// Threads: the keeper runs one thread of its own, started by the constructor and joined by the
// destructor; it reads the world only through World::read.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "support/world.hpp"

namespace kestro::test {

// The world's state as written to its file, and read back; nullopt when the text is no saved
// world.
std::string world_to_json(const WorldState& state);
std::optional<WorldState> world_from_json(std::string_view text);

// Replaces the world's state with the one saved in `folder`; false when none is saved there
// (or it cannot be read), leaving the world as it is.
bool load_world(World& world, const std::filesystem::path& folder);

class WorldKeeper {
 public:
  WorldKeeper(World& world, std::filesystem::path folder,
              std::chrono::milliseconds interval = std::chrono::seconds(1));
  ~WorldKeeper();  // writes a last time
  WorldKeeper(const WorldKeeper&) = delete;
  WorldKeeper& operator=(const WorldKeeper&) = delete;

  // Writes now when the world changed since the last write.
  void save();

 private:
  void run();

  World& world_;
  std::filesystem::path folder_;
  std::chrono::milliseconds interval_;
  std::mutex m_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string last_written_;  // guarded by m_
  std::thread thread_;
};

}  // namespace kestro::test
