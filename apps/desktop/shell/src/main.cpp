#include "app.hpp"

// From Xlib, declared here so that its macros stay out of the shell's headers.
extern "C" int XInitThreads(void);

int main(int argc, char** argv) {
    // Before any other X call: the screen share's capture thread, the push-to-talk reader and
    // the viewers talk to X beside GTK's thread.
    XInitThreads();
    kestro_desktop::run(argc, argv);
}
