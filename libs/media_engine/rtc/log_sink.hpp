// libwebrtc's own log lines in Kestro's log ("media_engine::rtc"): redacted, at libwebrtc's
// severity (its warnings that ask nothing of anyone lowered to debug), and a line that repeats
// counted instead of written again.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <spdlog/common.h>

namespace media_engine::rtc {

// Holds back the lines of a source (a file and line of libwebrtc) that come again within
// `window` of the last one written, and counts them; once the window has passed, the count is
// written with the source's last line. Not thread-safe: the sink locks around it.
class RepeatCounter {
  public:
    using Clock = std::chrono::steady_clock;
    struct Line {
        std::string text;
        spdlog::level::level_enum level = spdlog::level::info;
        std::uint64_t held = 0;  // lines like it held back since the last one written
    };

    explicit RepeatCounter(Clock::duration window) : window_(window) {}

    // The lines to write now: the counts whose window has passed, then this line unless it is
    // held back.
    std::vector<Line> offer(std::string_view source, Line line, Clock::time_point now);

  private:
    struct Source {
        Clock::time_point written;
        Line last;
    };
    Clock::duration window_;
    std::map<std::string, Source, std::less<>> sources_;
};

// The level a line of libwebrtc's is written at: its own severity, except warnings about what
// normal operation does (listed in the source), which are debug.
spdlog::level::level_enum level_of_webrtc(int severity, std::string_view message);

// Sends libwebrtc's lines to the logger from now on (once per process) and turns its own
// standard-error output off.
void route_webrtc_log();

}  // namespace media_engine::rtc
