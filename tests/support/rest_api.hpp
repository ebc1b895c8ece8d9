// The REST routes of the chat server over a World: sign-in, the signed-in user, guild snapshots,
// message pages, sending, editing, deleting and typing. Bodies are the project's wire records, so
// this server and the client agree by construction; refusals carry the server's error body.
#pragma once

#include "support/fake_server.hpp"
#include "support/world.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/error.hpp"

namespace kestro::test {

// What other route files share with these routes: the path's segments, percent-decoding (a
// broken escape stays as it is) and the bearer token of a request. Replies: rest_reply.hpp.
std::vector<std::string_view> split_path(std::string_view path);
std::string percent_decode(std::string_view s);
// The first value of `key` in a raw query, percent-decoded; none when the key is absent.
std::optional<std::string> query_value(std::string_view query, std::string_view key);
std::optional<std::string> bearer(const RecordedRequest& req);

// Answers one request from the world; what it does not know is a 404 error body.
Reply answer_rest(World& world, const RecordedRequest& request);

// Makes the world's routes the server's default handler; routes a test scripts with on() and
// once() still come first. The world must outlive the server.
void serve_rest(FakeServer& server, World& world);

}  // namespace kestro::test
