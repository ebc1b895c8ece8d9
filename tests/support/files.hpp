// The development server's files: attachments uploaded into channels and served back under the
// attachment base ("/v1/attachments/{id}/{name}"), and the media images ("/v1/media/{kind}/
// {id}/{hash}") that the own avatar and banner and a guild's icon and banner set. The bytes live
// in a folder when one is given (so that they outlast a restart), else in memory; their records
// are in the World.
//
// Threads: every member function is thread-safe.
#pragma once

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_server.hpp"
#include "support/world.hpp"

namespace kestro::test {

class FileStore {
 public:
  // Without a folder the bytes are kept in memory.
  explicit FileStore(std::optional<std::filesystem::path> folder = std::nullopt);

  void put(const std::string& key, std::string_view bytes);
  std::optional<std::string> get(const std::string& key) const;
  void remove(const std::string& key);

 private:
  std::optional<std::filesystem::path> path_of(const std::string& key) const;

  std::optional<std::filesystem::path> folder_;
  mutable std::mutex m_;
  std::map<std::string, std::string> memory_;
};

// Answers a file route; nullopt for any other request.
std::optional<Reply> answer_files(World& world, FileStore& files, const RecordedRequest& request);

// Puts the file routes in front of the world's other routes (answer_rest). World and store must
// outlive the server.
void serve_files(FakeServer& server, World& world, FileStore& files);

}  // namespace kestro::test
