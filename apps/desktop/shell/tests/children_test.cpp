// Ending this process's children before the program replaces itself: one that ends when asked,
// one that ignores the request and one that ended already are all gone and waited for.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <iterator>
#include <string>

#include "children.hpp"

namespace kestro_desktop::children {
namespace {

// A child that runs `setup`, tells its parent so through a pipe, then waits for a signal.
template <class Setup>
pid_t spawn_ready(Setup setup) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(ready[0]);
        setup();
        const char byte = 1;
        (void)!::write(ready[1], &byte, 1);
        for (;;) ::pause();
    }
    ::close(ready[1]);
    char byte = 0;
    (void)!::read(ready[0], &byte, 1);
    ::close(ready[0]);
    return child;
}

bool defunct_child_of_this_process() {
    for (const pid_t child : list()) {
        std::ifstream in("/proc/" + std::to_string(child) + "/stat");
        const std::string stat{std::istreambuf_iterator<char>(in), {}};
        const auto close = stat.rfind(')');
        if (close != std::string::npos && stat.substr(close + 2, 1) == "Z") return true;
    }
    return false;
}

TEST(Children, EndAllLeavesNoChildRunningOrDefunct) {
    // In a process of its own, which has no other children to lose.
    const pid_t parent = ::fork();
    ASSERT_GE(parent, 0);
    if (parent == 0) {
        const pid_t polite = spawn_ready([] {});
        const pid_t stubborn = spawn_ready([] { ::signal(SIGTERM, SIG_IGN); });
        const pid_t ended = ::fork();
        if (ended == 0) ::_exit(0);
        while (!defunct_child_of_this_process()) ::usleep(1000);  // `ended` is a zombie now
        int code = 0;
        if (polite < 0 || stubborn < 0 || list().size() != 3) code = 1;
        const auto start = std::chrono::steady_clock::now();
        end_all(std::chrono::milliseconds(200));
        // The stubborn one was killed once the grace was over.
        if (std::chrono::steady_clock::now() - start < std::chrono::milliseconds(200)) code = 2;
        if (!list().empty()) code = 3;
        if (::waitpid(-1, nullptr, WNOHANG) != -1 || errno != ECHILD) code = 4;
        ::_exit(code);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(parent, &status, 0), parent);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace kestro_desktop::children
