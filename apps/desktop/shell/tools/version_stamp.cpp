// kestro-version-stamp PROGRAM VERSION: sets the version a built program carries, in place.
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "version_stamp.hpp"

// Reads the whole program into memory, has `stamp` work on that copy, and only then writes the
// result back over the same path. Exits with 2 on wrong usage, 1 when a step fails.
int main(int argc, char** argv) {
    if (argc != 3) {
        std::fputs("usage: kestro-version-stamp PROGRAM VERSION\n", stderr);
        return 2;
    }
    std::ifstream in(argv[1], std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    if (!in) {
        std::fprintf(stderr, "kestro-version-stamp: cannot read %s\n", argv[1]);
        return 1;
    }
    // Must come before the output is opened, as that truncates the file: a refused stamp leaves
    // the program on disk untouched.
    auto stamped = kestro_desktop::version_stamp::stamp(std::move(bytes).str(), argv[2]);
    if (!stamped) {
        std::fprintf(stderr, "kestro-version-stamp: %s: %s\n", argv[1], stamped.error().c_str());
        return 1;
    }
    // Rewriting the existing file rather than replacing it keeps its permission bits, so it stays
    // executable.
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out.write(stamped->data(), static_cast<std::streamsize>(stamped->size()));
    // Closing flushes what is still buffered, so a late write error, such as a full disk, shows in
    // the check below.
    out.close();
    if (!out) {
        std::fprintf(stderr, "kestro-version-stamp: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
