// libwebrtc's lines in Kestro's log: the levels, the counting of repeats, and the route from
// libwebrtc's own logging to the "media_engine::rtc" logger.
#include "media_engine/rtc/log_sink.hpp"

#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <sstream>

#include "media_engine/logger.hpp"
#include "media_engine/rtc/peer.hpp"
#include "rtc_base/logging.h"

// libwebrtc's macro names `rtc::` unqualified: outside of this layer's namespace.
namespace {
void log_webrtc_lines() {
    for (int i = 0; i < 3; ++i) RTC_LOG(LS_WARNING) << "kestro test line a=ice-pwd:s3cret";
    RTC_LOG(LS_WARNING) << "RED codec red is missing an associated payload type.";
    RTC_LOG(LS_ERROR) << "kestro test error";
}
}  // namespace

namespace media_engine::rtc {
namespace {

using namespace std::chrono_literals;
using Line = RepeatCounter::Line;

std::vector<std::string> texts(const std::vector<Line>& lines) {
    std::vector<std::string> out;
    for (const auto& l : lines)
        out.push_back(l.held == 0 ? l.text : l.text + " +" + std::to_string(l.held));
    return out;
}

TEST(RepeatCounter, WritesASourcesFirstLineAndCountsItsRepeatsUntilTheWindowEnds) {
    RepeatCounter counter(60s);
    const RepeatCounter::Clock::time_point t0{};
    const struct {
        std::chrono::seconds at;
        std::string_view source, text;
        std::vector<std::string> written;
    } steps[] = {
        {0s, "pacing.cc:1", "rate 1", {"rate 1"}},
        {1s, "pacing.cc:1", "rate 2", {}},
        {2s, "other.cc:9", "else", {"else"}},
        {30s, "pacing.cc:1", "rate 3", {}},
        // The window has passed: the count comes with the latest of the held lines, before the
        // line that made it due.
        {63s, "other.cc:9", "else again", {"rate 3 +2", "else again"}},
        // A source quiet for a whole window writes its next line at once.
        {200s, "pacing.cc:1", "rate 4", {"rate 4"}},
    };
    for (const auto& s : steps)
        EXPECT_EQ(texts(counter.offer(s.source, {std::string(s.text), spdlog::level::warn, 0},
                                      t0 + s.at)),
                  s.written)
            << s.at.count() << " s: " << s.text;
}

TEST(WebrtcLogLevel, FollowsLibwebrtcsSeverityAndLowersItsRoutineWarnings) {
    const struct {
        ::rtc::LoggingSeverity severity;
        std::string_view message;
        spdlog::level::level_enum level;
    } cases[] = {
        {::rtc::LS_VERBOSE, "bwe:pacer_updated", spdlog::level::trace},
        {::rtc::LS_INFO, "Blocking Close: total=6", spdlog::level::debug},
        {::rtc::LS_WARNING, "Elapsed time (4236 ms) longer than expected", spdlog::level::warn},
        {::rtc::LS_ERROR, "Failed to set remote description", spdlog::level::err},
        {::rtc::LS_WARNING, "RED codec red is missing an associated payload type.",
         spdlog::level::debug},
        {::rtc::LS_WARNING,
         "Config is invalid: min_bitrate_bps=-1; max_bitrate_bps=-1; both expected greater or "
         "equal to 0",
         spdlog::level::debug},
        {::rtc::LS_WARNING, "Trying to call unset encoder.", spdlog::level::debug},
        {::rtc::LS_WARNING,
         "Not adding candidate because the JsepTransport doesn't exist. Ignore it.",
         spdlog::level::debug},
        {::rtc::LS_WARNING, "STUN server address is incompatible.", spdlog::level::debug},
    };
    for (const auto& c : cases)
        EXPECT_EQ(level_of_webrtc(c.severity, c.message), c.level) << c.message;
}

// Once a factory exists, libwebrtc's lines reach the logger, redacted and at their level, a
// repeated one once; nothing goes to standard error by itself.
TEST(WebrtcLog, LinesReachTheLoggerRedactedAtTheirLevelAndRepeatsOnce) {
    auto factory = Factory::create();
    ASSERT_TRUE(factory);
    std::ostringstream text;
    const auto log = logger("media_engine::rtc");
    log->sinks().clear();
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(text);
    sink->set_pattern("%l %v");
    log->sinks().push_back(sink);
    log->set_level(spdlog::level::trace);

    log_webrtc_lines();
    log->flush();

    EXPECT_EQ(text.str(),
              "warning kestro test line a=ice-pwd:[redacted]\n"
              "debug RED codec red is missing an associated payload type.\n"
              "error kestro test error\n");
    EXPECT_EQ(::rtc::LogMessage::GetLogToDebug(), ::rtc::LS_NONE);
}

}  // namespace
}  // namespace media_engine::rtc
