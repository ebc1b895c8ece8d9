#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "media_engine/audio/loopback.hpp"

namespace {

using media_engine::audio::loopback::descends_from;

// "Kestro's own" is the process and what it started, whatever their names: a child counts, the
// parent and an unrelated process do not.
TEST(OwnProcess, AProcessAndWhatItStartedAreItsOwn) {
    const auto self = static_cast<std::uint32_t>(::getpid());
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::execl("/bin/sleep", "sleep", "30", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    const auto kid = static_cast<std::uint32_t>(child);
    EXPECT_TRUE(descends_from(self, self));
    EXPECT_TRUE(descends_from(kid, self));
    EXPECT_FALSE(descends_from(self, kid));
    EXPECT_FALSE(descends_from(static_cast<std::uint32_t>(::getppid()), self));
    EXPECT_FALSE(descends_from(1, self));
    ::kill(child, SIGKILL);
    ::waitpid(child, nullptr, 0);
}

}  // namespace
