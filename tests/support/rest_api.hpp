// The REST routes of the chat server over a World: sign-in, the signed-in user, guild snapshots,
// message pages, sending, editing, deleting and typing. Bodies are the project's wire records, so
// this server and the client agree by construction; refusals carry the server's error body.
#pragma once

#include "support/fake_server.hpp"
#include "support/world.hpp"

namespace kestro::test {

// Answers one request from the world; what it does not know is a 404 error body.
Reply answer_rest(World& world, const RecordedRequest& request);

// Makes the world's routes the server's default handler; routes a test scripts with on() and
// once() still come first. The world must outlive the server.
void serve_rest(FakeServer& server, World& world);

}  // namespace kestro::test
