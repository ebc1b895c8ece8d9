#include "media_engine/rtc/log_sink.hpp"

#include <array>
#include <mutex>
#include <utility>

#include "media_engine/logger.hpp"
#include "media_engine/rtc/redact.hpp"
#include "rtc_base/logging.h"

namespace media_engine::rtc {

namespace {

constexpr auto kRepeatWindow = std::chrono::seconds(60);

// libwebrtc's warnings about what it does in normal operation: nobody can or need act on them.
constexpr std::array kRoutine = {
    // Video RED never names an associated payload type; only audio RED does.
    std::string_view("RED codec red is missing an associated payload type"),
    // An audio send stream is made with the local offer, before its codec is negotiated.
    std::string_view("Config is invalid: min_bitrate_bps=-1"),
    // The microphone's frames reach that stream before its codec is negotiated.
    std::string_view("Trying to call unset encoder"),
    // A server that lists its candidates in every bundled section of its answer: the bundle's
    // transport has them from the first.
    std::string_view("Not adding candidate because the JsepTransport doesn't exist"),
    // A STUN or TURN server of one address family, asked from a port of the other.
    std::string_view("STUN server address is incompatible"),
};

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' '))
        s.remove_suffix(1);
    return s;
}

class LogSink final : public ::rtc::LogSink {
  public:
    void OnLogMessage(const ::rtc::LogLineRef& line) override {
        std::string source(line.filename());
        source += ':';
        source += std::to_string(line.line());
        write(source, std::string_view(line.message().data(), line.message().size()),
              line.severity());
    }
    void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity,
                      const char*) override {
        OnLogMessage(message, severity);
    }
    void OnLogMessage(const std::string& message, ::rtc::LoggingSeverity severity) override {
        // "(file.cc:123): text": the parenthesis names the source.
        std::string_view text = message;
        std::string_view source = text;
        if (text.starts_with('(')) {
            if (auto end = text.find("): "); end != std::string_view::npos) {
                source = text.substr(1, end - 1);
                text.remove_prefix(end + 3);
            }
        }
        write(source, text, severity);
    }
    void OnLogMessage(const std::string& message) override {
        OnLogMessage(message, ::rtc::LS_WARNING);
    }

  private:
    void write(std::string_view source, std::string_view message, ::rtc::LoggingSeverity severity) {
        const auto log = logger("media_engine::rtc");
        const auto level = level_of_webrtc(severity, message);
        if (!log->should_log(level)) return;
        // Candidate dumps and some STUN and TURN lines carry ICE user names and passwords.
        std::string text = redact(trimmed(message));
        std::vector<RepeatCounter::Line> lines;
        {
            std::lock_guard lock(mutex_);
            lines =
                repeats_.offer(source, {std::move(text), level, 0}, RepeatCounter::Clock::now());
        }
        for (const auto& l : lines) {
            if (l.held == 0)
                log->log(l.level, "{}", l.text);
            else
                log->log(l.level, "{} ({} more like it in the last {} s)", l.text, l.held,
                         std::chrono::duration_cast<std::chrono::seconds>(kRepeatWindow).count());
        }
    }

    std::mutex mutex_;
    RepeatCounter repeats_{kRepeatWindow};
};

}  // namespace

std::vector<RepeatCounter::Line> RepeatCounter::offer(std::string_view source, Line line,
                                                      Clock::time_point now) {
    std::vector<Line> out;
    for (auto& [name, s] : sources_) {
        if (s.last.held == 0 || now - s.written < window_) continue;
        out.push_back(s.last);
        s.last.held = 0;
        s.written = now;
    }
    auto it = sources_.find(source);
    if (it == sources_.end()) {
        // A bound on what is kept: sources with nothing held back and a closed window go.
        if (sources_.size() >= 512)
            std::erase_if(sources_, [&](const auto& entry) {
                return entry.second.last.held == 0 && now - entry.second.written >= window_;
            });
        sources_.emplace(std::string(source), Source{now, line});
        out.push_back(std::move(line));
        return out;
    }
    auto& s = it->second;
    if (now - s.written >= window_) {
        s.written = now;
        s.last = line;
        out.push_back(std::move(line));
        return out;
    }
    const auto held = s.last.held + 1;
    s.last = std::move(line);
    s.last.held = held;
    return out;
}

spdlog::level::level_enum level_of_webrtc(int severity, std::string_view message) {
    switch (severity) {
        case ::rtc::LS_VERBOSE:
            return spdlog::level::trace;
        case ::rtc::LS_INFO:
            return spdlog::level::debug;
        case ::rtc::LS_WARNING:
            for (auto routine : kRoutine)
                if (message.find(routine) != std::string_view::npos) return spdlog::level::debug;
            return spdlog::level::warn;
        default:
            return spdlog::level::err;
    }
}

void route_webrtc_log() {
    static std::once_flag once;
    std::call_once(once, [] {
        static auto* sink = new LogSink;
        ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
        // libwebrtc formats every line at or above the sink's severity: its chatty ones only
        // when they would be written.
        const auto log = logger("media_engine::rtc");
        const auto least = log->should_log(spdlog::level::trace)   ? ::rtc::LS_VERBOSE
                           : log->should_log(spdlog::level::debug) ? ::rtc::LS_INFO
                                                                   : ::rtc::LS_WARNING;
        ::rtc::LogMessage::AddLogToStream(sink, least);
    });
}

}  // namespace media_engine::rtc
