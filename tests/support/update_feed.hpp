// The update feed of the development server: it offers one release, signed at build time with
// the development key, to each installation once, so that a started Kestro shows the banner,
// installs it and, after its restart, is told that nothing newer waits.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "support/fake_server.hpp"

namespace kestro::test {

struct UpdateRelease {
    std::string version;
    std::string file;       // the program's bytes
    std::string signature;  // its minisign signature file, as text
};

// The release in `folder` ("version", "kestro", "kestro.minisig"); none when any is missing.
std::optional<UpdateRelease> load_update_release(const std::filesystem::path& folder);

// GET /v1/updates/{channel}/{target}/{arch}/{version}: the release's manifest the first time an
// install id (or, without one, anyone) asks with another version, else 204; no release: 204.
// GET /v1/updates/files/kestro: the release's file.
void serve_updates(FakeServer& server, std::optional<UpdateRelease> release);

// Standard Base64 with padding, as manifests carry signatures.
std::string base64_encode(std::string_view bytes);

}  // namespace kestro::test
