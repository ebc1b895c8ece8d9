#include <malloc.h>

#include "app.hpp"

// From Xlib, declared here so that its macros stay out of the shell's headers.
extern "C" int XInitThreads(void);

int main(int argc, char** argv) {
    // Before any thread: glibc gives each thread that allocates an arena of its own, and raises
    // its mmap threshold after each large free, so that the large buffers of a sign-in (a
    // crowded guild's member list, its JSON) are carved from those arenas and their pages stay
    // with the process once freed. Two arenas and a fixed threshold give such buffers back to
    // the system when they go; nothing here allocates often enough to feel the difference.
    mallopt(M_ARENA_MAX, 2);
    mallopt(M_MMAP_THRESHOLD, 128 * 1024);
    // Before any other X call: the screen share's capture thread, the push-to-talk reader and
    // the viewers talk to X beside GTK's thread.
    XInitThreads();
    kestro_desktop::run(argc, argv);
}
