// Mouth-to-ear latency through the WebRTC layer: a click pushed into one connection's audio
// track, found in the other factory's 10 ms pulls, both driven by one 10 ms clock as the
// engine does. Prints the median and worst delay for 10 ms and 20 ms Opus frames.
//
//   rtc_latency_bench [--clicks N]     (20 per frame length)
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "layer_alone.hpp"

int main(int argc, char** argv) {
    int clicks = 20;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--clicks") == 0) clicks = std::atoi(argv[i + 1]);
    int status = 0;
    for (int frame_ms : {10, 20}) {
        auto delays = layer_alone::measure(frame_ms, clicks);
        if (delays.size() != static_cast<std::size_t>(clicks)) {
            std::fprintf(stderr, "%d ms frames: %zu of %d clicks heard\n", frame_ms, delays.size(),
                         clicks);
            status = 1;
            if (delays.empty()) continue;
        }
        std::sort(delays.begin(), delays.end());
        std::printf("%2d ms Opus frames: mouth-to-ear median %.1f ms, worst %.1f ms (%zu clicks)\n",
                    frame_ms, delays[delays.size() / 2], delays.back(), delays.size());
    }
    return status;
}
