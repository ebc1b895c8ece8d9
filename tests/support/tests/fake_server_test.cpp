#include "support/fake_server.hpp"

#include <gtest/gtest.h>

TEST(FakeServer, Starts) {
  kestro::test::FakeServer server;
  EXPECT_NE(server.port(), 0);
}
