// The processes this one started, ended and waited for before the program replaces itself: after
// an exec nothing would wait for them (the web view's processes among them), and each would stay
// a defunct entry until the new program ends.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <vector>

namespace kestro_desktop::children {

// The running children of this process, from /proc.
std::vector<pid_t> list();

// Asks every child to end, waits up to `grace` for them, kills those still there and waits for
// those too, so that none is left defunct. Children reaped elsewhere meanwhile are skipped.
void end_all(std::chrono::milliseconds grace);

}  // namespace kestro_desktop::children
