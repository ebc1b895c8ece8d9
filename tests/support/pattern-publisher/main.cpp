// Publishes the fake media server's test pattern as a screen share through Kestro's own LiveKit
// client: the frames (I420, tightly packed, WIDTH x HEIGHT each) come on standard input, drawn by
// the server (lib/pattern.js), and go out as one VP8 track "screen". The server starts it in place
// of LiveKit's Node SDK where the machine may have loopback only: that SDK leaves loopback out of
// ICE gathering and cannot be told otherwise, so it finds no path to a server on 127.0.0.1.
//
//   kestro-pattern-publisher URL TOKEN WIDTH HEIGHT FPS
//
// Prints {"event":"published"} once the track is published, then leaves the room and exits 0
// when standard input ends; any failure is one line on stderr and exit status 1.
#include "media_engine/livekit/client.hpp"

#include <unistd.h>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <iostream>
#include <string>
#include <vector>

namespace {

namespace lk = media_engine::livekit;

// Reads exactly `size` bytes; false at the end of the input (or a read error).
bool read_frame(std::vector<std::uint8_t>& frame) {
    std::size_t got = 0;
    while (got < frame.size()) {
        const auto n = ::read(STDIN_FILENO, frame.data() + got, frame.size() - got);
        if (n == 0) return false;
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        got += static_cast<std::size_t>(n);
    }
    return true;
}

int fail(const std::string& what) {
    std::cerr << "kestro-pattern-publisher: " << what << "\n";
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 6) return fail("usage: kestro-pattern-publisher URL TOKEN WIDTH HEIGHT FPS");
    const std::string url = argv[1];
    const std::string token = argv[2];
    const auto number = [](const char* text) {
        char* end = nullptr;
        const auto value = std::strtoul(text, &end, 10);
        return *text != '\0' && *end == '\0' && value <= 4096 ? static_cast<std::uint32_t>(value)
                                                              : 0u;
    };
    const auto width = number(argv[3]);
    const auto height = number(argv[4]);
    const auto fps = number(argv[5]);
    if (width == 0 || height == 0 || width % 2 != 0 || height % 2 != 0 || fps == 0)
        return fail("WIDTH and HEIGHT must be even and FPS above 0");

    lk::LiveKitConnector connector({.allow_loopback = true});
    auto room = connector.connect(url, token, {});
    if (!room) return fail("connect: " + room.error().text());
    auto source = (*room)->create_video_source();
    lk::VideoPublishOptions options;
    options.source = lk::TrackSource::ScreenShare;
    options.width = width;
    options.height = height;
    options.max_bitrate = 2'500'000;
    options.max_framerate = fps;
    auto track = (*room)->publish_video("screen", source, options);
    if (!track) return fail("publish: " + track.error().text());
    std::cout << R"({"event":"published"})" << std::endl;

    std::vector<std::uint8_t> frame(std::size_t{width} * height * 3 / 2);
    const auto start = std::chrono::steady_clock::now();
    while (read_frame(frame)) {
        const auto now = std::chrono::steady_clock::now() - start;
        source->push(width, height, frame,
                     std::chrono::duration_cast<std::chrono::microseconds>(now).count());
    }
    (void)(*room)->close();
    return 0;
}
