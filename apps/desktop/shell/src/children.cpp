/*
 * Finds this process's children by scanning /proc for entries whose parent is its own pid, then
 * ends them in two rounds. end_all works on one snapshot from list, so a child started after that
 * is not covered.
 */
#include "children.hpp"

#include <dirent.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace kestro_desktop::children {

namespace {

// The parent named by /proc/PID/stat: the field after the state, which follows the name's ")".
std::optional<pid_t> parent_of(const char* pid) {
    std::ifstream in(std::string("/proc/") + pid + "/stat");
    const std::string stat{std::istreambuf_iterator<char>(in), {}};
    // The name may itself hold spaces and parentheses, so the last ")" is the one that counts. In
    // "42 (a) b) S 7" the parent 7 starts four characters after it.
    const auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) return std::nullopt;
    char* end = nullptr;
    const long parent = std::strtol(stat.c_str() + close + 4, &end, 10);
    if (end == stat.c_str() + close + 4) return std::nullopt;
    return static_cast<pid_t>(parent);
}

// True once the child is gone: waited for here, or by someone else already.
bool reaped(pid_t child) {
    for (;;) {
        const pid_t got = ::waitpid(child, nullptr, WNOHANG);
        if (got < 0 && errno == EINTR) continue;
        // A result of 0 means the child still runs; ECHILD means it is no longer ours to wait for.
        return got == child || (got < 0 && errno == ECHILD);
    }
}

}  // namespace

std::vector<pid_t> list() {
    std::vector<pid_t> out;
    const pid_t self = ::getpid();
    DIR* proc = ::opendir("/proc");
    if (!proc) return out;
    while (const dirent* entry = ::readdir(proc)) {
        const char* name = entry->d_name;
        if (*name < '1' || *name > '9') continue;
        // A process that ended since readdir has no readable stat, so it yields no parent and is
        // skipped.
        if (parent_of(name) == self) out.push_back(static_cast<pid_t>(std::atol(name)));
    }
    ::closedir(proc);
    return out;
}

void end_all(std::chrono::milliseconds grace) {
    auto left = list();
    for (const pid_t child : left) ::kill(child, SIGTERM);
    const auto until = std::chrono::steady_clock::now() + grace;
    for (;;) {
        std::erase_if(left, reaped);
        if (left.empty() || std::chrono::steady_clock::now() >= until) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (const pid_t child : left) {
        ::kill(child, SIGKILL);
        // Blocks until the killed child is collected, retrying when a signal interrupts the wait.
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

}  // namespace kestro_desktop::children
